// felsarena's command line from outside: bad input gives one clear line on standard error and
// the documented status; the modes that read files work on what a run wrote.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
    // felsarena with `args`, its output and errors caught in files.
    Outcome run(std::vector<std::string> args) {
        args.insert(args.begin(), FELSARENA_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = dir_ / "out", err = dir_ / "err";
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
        r.out = readFile(out);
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

}  // namespace
