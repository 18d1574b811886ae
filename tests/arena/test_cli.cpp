// felsarena's command line from outside: bad input gives one clear line on standard error and
// the documented status; the modes that read files work on what a run wrote.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

using fels::test::readFile;

class Cli : public fels::test::ScratchDirTest {
  protected:
    // felsarena with `args`, its output (or into `stdoutPath`) and errors caught in files.
    Outcome run(std::vector<std::string> args, const std::string& stdoutPath = "") {
        args.insert(args.begin(), FELSARENA_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = stdoutPath.empty() ? dir_ / "out" : fs::path(stdoutPath);
        const fs::path err = dir_ / "err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        Outcome r;
        if (posix_spawn(&pid, FELSARENA_PATH, &fa, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        r.out = stdoutPath.empty() ? readFile(out) : "";
        r.err = readFile(err);
        return r;
    }
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name) << text;
        return (dir_ / name).string();
    }
};

TEST_F(Cli, BadInputIsOneClearLine) {
    const std::string empty = write("empty.jsonl", "");
    const std::string broken = write("broken.jsonl", "{\"seed\": 3,\n");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string error;
    } cases[] = {
        {{"--seeds", "9-2"},
         2,
         "felsarena: bad seed range '9-2': the first seed is after the last"},
        {{"--seeds", "many"}, 2, "felsarena: bad seed range 'many': expected N or FIRST-LAST"},
        {{"--dup", "0.1"}, 2, "felsarena: --dup is not modelled in process"},
        {{"--swap", "0.1"}, 2, "felsarena: --swap is not modelled in process"},
        {{"--record", "x.rec", "--seeds", "1-2"}, 2, "felsarena: --record needs a single seed"},
        {{"--summary"}, 2, "felsarena: --summary needs at least one FILE"},
        {{"--compare", empty}, 2, "felsarena: --compare needs two FILEs"},
        {{"--frames", "0"}, 2, "felsarena: "},
        {{"--jitter", "-1"}, 2, "felsarena: "},
        {{"--delay", "ms"}, 2, "felsarena: "},
        {{"--output", empty, "--html", empty}, 2, "felsarena: two outputs go to " + empty},
        // --out is the old name of --output, still taken.
        {{"--out", (dir_ / "none" / "x.jsonl").string()}, 1, "felsarena: cannot write "},
        {{"--summary", empty}, 1, "felsarena: " + empty + ": no matches in it"},
        {{"--summary", broken}, 1, "felsarena: " + broken + ":1: not valid JSON"},
        {{"--compare", broken, empty}, 1, "felsarena: " + broken + ":1: not valid JSON"},
        {{"--summary", (dir_ / "none.jsonl").string()}, 1, "felsarena: cannot read "},
        // Every line is kept for the summary: a range beyond the limit is refused at once.
        {{"--seeds", "1-100000000", "--frames", "1"}, 2, "felsarena: a run takes at most 1000000"},
        {{"--summary", "/dev/zero"}, 1, "felsarena: /dev/zero:1: a line longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        // A bad command line adds the hint to --help on a second line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.status == 2 ? 2 : 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Any of the link's options plays real time over it; a direction's own delay wins over --delay.
TEST_F(Cli, ATimedLinkTakesItsDelaysInFractionsOfAMillisecond) {
    const std::string out = (dir_ / "t.jsonl").string();
    const Outcome r = run({"--frames", "600", "--delay", "8.25", "--delay-down", "7", "--jitter",
                           "0.5", "--quiet", "--output", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = readFile(out);
    for (const char* field : {"\"answers_overwritten\":", "\"delay_up_ms\":8.25,",
                              "\"delay_down_ms\":7.0,", "\"jitter_ms\":0.5,", "\"step_ms\":0.1}"})
        EXPECT_NE(line.find(field), std::string::npos) << field << line;
    const Outcome help = run({"--help"});
    EXPECT_NE(help.out.find("drawn uniformly from base - MS to"), std::string::npos) << help.out;
}

TEST_F(Cli, PlaysSummarizesAndCompares) {
    const std::string a = (dir_ / "a.jsonl").string();
    Outcome r = run({"--seeds", "3-6", "--frames", "1200", "--jobs", "2", "-o", a});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("matches        4 (seeds 3-6)"), std::string::npos) << r.out;
    const std::string played = r.out;
    r = run({"--summary", a});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, played);
    // Lines on standard output, the summary on standard error.
    r = run({"--seeds", "3-6", "--frames", "1200"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, readFile(a));
    EXPECT_EQ(r.err, played);
    r = run({"--summary", "-"});  // standard input is empty here
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "felsarena: standard input: no matches in it\n");
    r = run({"--compare", a, a, "--html", (dir_ / "c.html").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("B wins            0, loses 0, ties 4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no difference shown"), std::string::npos) << r.out;
    EXPECT_NE(readFile(dir_ / "c.html").find("<tr id=\"seed-6\""), std::string::npos);
}

// --sequential plays batches until the interval of the mean difference excludes zero, or until
// the seeds are used up, and says which. The base here is felsarena itself, once as it is and
// once behind a script that takes 400 points off every score.
TEST_F(Cli, SequentialStopsWhenTheDifferenceShows) {
    const std::string weaker =
        write("weaker.py", std::string("#!/usr/bin/env python3\n") +
                               "import json, subprocess, sys\n"
                               "args = sys.argv[1:]\n"
                               "out = args[args.index('--out') + 1]\n"
                               "subprocess.run(['" FELSARENA_PATH
                               "'] + args, check=True, stdout=subprocess.DEVNULL)\n"
                               "lines = [json.loads(t) for t in open(out)]\n"
                               "with open(out, 'w') as f:\n"
                               "    for l in lines:\n"
                               "        l['score'] -= 400\n"
                               "        l['player_version'] = 'weaker'\n"
                               "        f.write(json.dumps(l) + '\\n')\n");
    fs::permissions(weaker, fs::perms::owner_all);
    Outcome r = run({"--sequential", weaker, "--seeds", "1-40", "--batch", "5", "--frames", "600",
                     "--jobs", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("seeds 1-5: B - A mean 400.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped: the interval of the mean difference excludes zero after 5 "
                         "seeds"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("B scores higher"), std::string::npos) << r.out;

    r = run({"--sequential", FELSARENA_PATH, "--seeds", "1-6", "--batch", "4", "--frames", "600",
             "--jobs", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("seeds 1-4: B - A mean 0.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("seeds 1-6: B - A mean 0.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped: the seed budget of 6 seeds is spent"), std::string::npos)
        << r.out;

    r = run({"--sequential", (dir_ / "none").string(), "--seeds", "1-4", "--frames", "600"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("felsarena: cannot start"), std::string::npos) << r.err;
}

// A write that fails, standard output included, is status 1 with the reason.
TEST_F(Cli, AFailedWriteIsStatusOne) {
    const std::string lines = (dir_ / "l.jsonl").string();
    ASSERT_EQ(run({"--seeds", "1-2", "--frames", "300", "-q", "-o", lines}).status, 0);
    const std::vector<std::vector<std::string>> cases = {
        {"--seeds", "1-2", "--frames", "300", "-q"},                // the lines
        {"--seeds", "1-2", "--frames", "300", "-o", lines + ".2"},  // the summary
        {"--summary", lines},
        {"--compare", lines, lines},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const Outcome r = run(args, "/dev/full");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
}

// A felsarena started with `args`, its standard output a pipe that the test reads.
struct Running {
    pid_t pid = -1;
    int out = -1;
    Running(std::vector<std::string> args, const fs::path& err) {
        args.insert(args.begin(), FELSARENA_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid, FELSARENA_PATH, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        out = p[0];
    }
    ~Running() {
        if (out >= 0) close(out);
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Reads until `lines` whole lines came (or the end); what was read.
    std::string readLines(size_t lines, std::string text = "") const {
        char buf[4096];
        while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }
    int wait() const {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// A stop signal in the middle of a run into a pipe: every line written is whole (they read back
// as a summary), the summary says how far the run came, and the status is 130.
TEST_F(Cli, AStopSignalLeavesWholeLinesAndAnHonestSummary) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Running arena({"--seeds", "1-100000", "--frames", "18000", "--jobs", "2", "-o", "-"},
                      dir_ / "err");
        ASSERT_GT(arena.pid, 0);
        std::string text = arena.readLines(3);
        kill(arena.pid, sig);
        text = arena.readLines(SIZE_MAX, text);
        EXPECT_EQ(arena.wait(), 130);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "a line cut short";
        const size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        const std::string err = readFile(dir_ / "err");
        EXPECT_EQ(err.rfind("interrupted after " + std::to_string(n) + " of 100000 seeds\n", 0), 0u)
            << err;
        EXPECT_NE(err.find("matches        " + std::to_string(n) + " (seeds 1-"), std::string::npos)
            << err;
        const Outcome summary = run({"--summary", write("cut.jsonl", text)});
        EXPECT_EQ(summary.status, 0) << summary.err;
    }
}

// --sequential stopped by a signal ends the other build's felsarena it runs and removes the
// file that one writes its lines to.
TEST_F(Cli, SequentialStoppedEndsItsChildAndLeavesNoFile) {
    Running arena({"--sequential", FELSARENA_PATH, "--seeds", "1-100000", "--batch", "100000",
                   "--frames", "18000", "--jobs", "2"},
                  dir_ / "err");
    ASSERT_GT(arena.pid, 0);
    // The child and the file it writes, from /proc: the value after its --out.
    pid_t child = -1;
    std::string file;
    for (int i = 0; i < 1000 && child < 0; ++i) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string stat = readFile(e.path() / "stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int parent = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 ||
                parent != arena.pid)
                continue;
            std::string cmdline = readFile(e.path() / "cmdline");
            std::vector<std::string> words;
            for (size_t at = 0; at < cmdline.size();) {
                const size_t end = cmdline.find('\0', at);
                words.push_back(cmdline.substr(at, end - at));
                at = end == std::string::npos ? cmdline.size() : end + 1;
            }
            const auto out = std::find(words.begin(), words.end(), "--out");
            if (out == words.end() || out + 1 == words.end()) continue;
            child = std::stoi(e.path().filename().string());
            file = *(out + 1);
        }
        if (child < 0) usleep(10'000);
    }
    ASSERT_GT(child, 0) << "no child felsarena";
    usleep(200'000);  // well into its matches
    kill(arena.pid, SIGTERM);
    EXPECT_EQ(arena.wait(), 130);
    EXPECT_NE(readFile(dir_ / "err").find("was ended"), std::string::npos)
        << readFile(dir_ / "err");
    EXPECT_NE(kill(child, 0), 0) << "the child still runs";
    if (kill(child, 0) == 0) kill(child, SIGKILL);
    EXPECT_FALSE(fs::exists(file)) << file;
}

}  // namespace
