// felsview as a whole process: its command line, the page on standard output, and inputs that
// are not recordings (an endless device, a FIFO, a directory, the output itself).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "format/recording.h"
#include "server/game/game.h"
#include "tests/support/scratch_dir.h"

namespace fels::view {
namespace {

namespace fs = std::filesystem;

// How long a run of felsview may take before the test gives up on it (a failure, not a pace).
constexpr int kGiveUpMs = 20000;
// The address space felsview gets for inputs that must not be read whole (bytes). Sanitizer
// builds reserve far more address space than this for their own bookkeeping, so they run
// without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr rlim_t kMemoryLimitBytes = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr rlim_t kMemoryLimitBytes = 0;
#else
constexpr rlim_t kMemoryLimitBytes = rlim_t{256} << 20;
#endif
#else
constexpr rlim_t kMemoryLimitBytes = rlim_t{256} << 20;
#endif

using test::readFile;

struct Outcome {
    bool finished = false;  // within kGiveUpMs
    bool exited = false;
    int status = -1;  // exit status, or the signal
    std::string out, err;
};

class Felsview : public test::ScratchDirTest {
  protected:
    // A recording of `frames` frames of a real game.
    fs::path recording(const std::string& name, int frames = 120) {
        const fs::path path = file(name);
        RecordingWriter w;
        std::string error;
        EXPECT_TRUE(w.open(path.string(), error)) << error;
        w.header(RecordingHeader{});
        Game game(5, GameOptions{});
        FrameDatagram d{};
        for (int n = 0; n < frames; ++n) {
            DisplayList l;
            game.writeDisplayList(l);
            std::copy(l.begin(), l.end(), d.begin());
            d[kRecordedListBytes] = static_cast<uint8_t>(n);
            w.frameSent(d);
            w.keysReceived(0x52, static_cast<uint8_t>(n));
            game.step(0x52);
        }
        w.end(static_cast<uint32_t>(frames), EndReason::FrameLimit);
        EXPECT_TRUE(w.finish(error)) << error;
        return path;
    }

    // Runs felsview with `args`, standard output into the file `stdoutPath` (opened for
    // appending when `append`), standard error into a file of its own. `stuck` is called once
    // when the run has not ended in time, to let it go; it is then killed if it still runs.
    Outcome run(const std::vector<std::string>& args, const fs::path& stdoutPath = {},
                bool append = false, const std::function<void()>& stuck = {}) {
        const fs::path out = stdoutPath.empty() ? file("stdout") : stdoutPath;
        const fs::path err = file("stderr");
        std::vector<std::string> store = {FELSVIEW_PATH};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : store) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int outFd = ::open(
            out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(outFd, 0);
        EXPECT_GE(errFd, 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(outFd, STDOUT_FILENO);
            ::dup2(errFd, STDERR_FILENO);
            if (fileSizeLimit_ > 0) {
                // A write past it fails with EFBIG, as on a full disk.
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{fileSizeLimit_, fileSizeLimit_};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (kMemoryLimitBytes > 0) {
                const rlimit limit{kMemoryLimitBytes, kMemoryLimitBytes};
                ::setrlimit(RLIMIT_AS, &limit);
            }
            ::execv(FELSVIEW_PATH, argv.data());
            ::_exit(127);
        }
        ::close(outFd);
        ::close(errFd);
        Outcome o;
        const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        EXPECT_GE(pidFd, 0);
        pollfd p{pidFd, POLLIN, 0};
        o.finished = ::poll(&p, 1, kGiveUpMs) == 1;
        if (!o.finished && stuck) {
            stuck();
            ::poll(&p, 1, kGiveUpMs);
        }
        ::close(pidFd);
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        o.exited = WIFEXITED(status);
        o.status = o.exited ? WEXITSTATUS(status) : WTERMSIG(status);
        o.out = stdoutPath.empty() ? readFile(out) : "";
        o.err = readFile(err);
        return o;
    }

    rlim_t fileSizeLimit_ = 0;  // bytes felsview may write to a file; 0: no limit
};

TEST_F(Felsview, CommandLine) {
    const std::string rec = recording("m.rec").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // expected in standard output
        const char* err;  // expected in standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: felsview MATCH.rec -o MATCH.html", ""},
        {{"-h"}, 0, "--output FILE", ""},
        {{"--version"}, 0, "felsview ", ""},
        {{}, 2, "", "no MATCH.rec given"},
        {{rec}, 2, "", "no output file given"},
        {{rec, "-o"}, 2, "", "--output needs a value"},
        {{rec, "--frames", "3", "-o", "x.html"}, 2, "", "unknown option '--frames'"},
        {{rec, rec, "-o", "x.html"}, 2, "", "more than one MATCH.rec given"},
        {{rec, "-o", file("x.html").string()}, 0, "120 frames", ""},
        {{rec, "--output=" + file("y.html").string()}, 0, "bytes written to", ""},
        {{file("missing.rec").string(), "-o", file("z.html").string()}, 1, "", "missing.rec"},
        {{"-", "-o", file("z.html").string()}, 2, "", "cannot be read from standard input"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        SCOPED_TRACE("felsview" + shown);
        const Outcome o = run(c.args);
        ASSERT_TRUE(o.finished);
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        if (c.status == 2) {
            EXPECT_NE(o.err.find("Try 'felsview --help'"), std::string::npos);
        }
        if (c.status != 0) {
            EXPECT_TRUE(o.out.empty()) << o.out;
        }
    }
    EXPECT_FALSE(fs::exists(file("z.html")));
}

TEST_F(Felsview, ThePageOnStandardOutputAloneAndWhatWasWrittenOnStandardError) {
    const std::string rec = recording("m.rec").string();
    const Outcome toFile = run({rec, "-o", file("page.html").string()});
    ASSERT_EQ(toFile.status, 0) << toFile.err;
    const Outcome toStdout = run({rec, "-o", "-"});
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, readFile(file("page.html")));
    EXPECT_EQ(toStdout.out.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(toStdout.err.find("120 frames"), std::string::npos) << toStdout.err;
    EXPECT_NE(toStdout.err.find("standard output"), std::string::npos) << toStdout.err;
}

TEST_F(Felsview, InputsThatAreNoRecordingAreRefusedAtOnceWithAReason) {
    const fs::path fifo = file("fifo.rec");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zeros = file("zeros.rec");
    {
        // A gigabyte of zeros, sparse: no room on disk, but far more than the limit above.
        const int fd = ::open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
        ::close(fd);
    }
    struct Case {
        std::string input;
        const char* reason;
    };
    const Case cases[] = {
        {"/dev/zero", "not a regular file"},
        {zeros.string(), "not a match recording"},
        {fifo.string(), "FIFO"},
        {dir_.string(), "directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // A reader that opens the FIFO waits for a writer: one comes, and goes, if it is stuck.
        const Outcome o = run({c.input, "-o", file("x.html").string()}, {}, false, [&] {
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        });
        EXPECT_TRUE(o.finished) << "felsview did not end";
        EXPECT_TRUE(o.exited) << "ended by signal " << o.status;
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.input), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(file("x.html")));
    }
}

TEST_F(Felsview, TheRecordingIsNeverItsOwnOutput) {
    const fs::path rec = recording("m.rec");
    const std::string before = readFile(rec);
    fs::create_hard_link(rec, file("hard.rec"));
    fs::create_symlink(rec, file("soft.rec"));
    struct Case {
        std::vector<std::string> args;
        bool appendToRecording;  // standard output appends to the recording
    };
    const Case cases[] = {
        {{rec.string(), "-o", rec.string()}, false},
        {{rec.string(), "-o", (dir_ / "." / "m.rec").string()}, false},
        {{rec.string(), "-o", file("hard.rec").string()}, false},
        {{file("soft.rec").string(), "-o", rec.string()}, false},
        {{rec.string(), "-o", "-"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome o = c.appendToRecording ? run(c.args, rec, true) : run(c.args);
        ASSERT_TRUE(o.finished);
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("is the recording"), std::string::npos) << o.err;
        EXPECT_EQ(readFile(rec), before);
    }
}

TEST_F(Felsview, AFailedRunLeavesTheOldPageAsItWas) {
    const fs::path rec = recording("m.rec");
    const std::string bytes = readFile(rec);
    const fs::path cut = file("cut.rec");
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, 10);  // within the header
    struct Case {
        const char* what;
        fs::path input;
        rlim_t fileSizeLimit;
        const char* reason;
    };
    const Case cases[] = {
        {"a recording cut in its header", cut, 0, "cut.rec"},
        {"a full disk", rec, 4096, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file("page.html")) << "the old page";
        fileSizeLimit_ = c.fileSizeLimit;
        const Outcome o = run({c.input.string(), "-o", file("page.html").string()});
        fileSizeLimit_ = 0;
        ASSERT_TRUE(o.finished);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        EXPECT_EQ(readFile(file("page.html")), "the old page");
        // Nothing left beside it: only the files the test made.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names,
                  (std::vector<std::string>{"cut.rec", "m.rec", "page.html", "stderr", "stdout"}));
    }
}

// A recording that is not whole gets the page of the frames it holds, says why it ends there,
// and status 1: a stray record kind after frame 10, a file of only the header, a cut file.
TEST_F(Felsview, ARecordingThatIsNotWholeGivesItsPageAndStatusOne) {
    const std::string ten = readFile(recording("ten.rec", 10));
    const std::string none = readFile(recording("none.rec", 0));
    const std::string full = readFile(recording("full.rec"));
    {
        RecordingWriter w;
        std::string error;
        ASSERT_TRUE(w.open(file("header.rec").string(), error)) << error;
        w.header(RecordingHeader{});
        ASSERT_TRUE(w.finish(error)) << error;
    }
    const std::string header = readFile(file("header.rec"));
    const size_t endRecord = none.size() - header.size();
    const size_t afterTen = ten.size() - endRecord;
    std::ofstream(file("stray.rec"), std::ios::binary)
        << ten.substr(0, afterTen) << '\0' << ten.substr(afterTen);
    std::ofstream(file("cut.rec"), std::ios::binary) << full.substr(0, full.size() - 500);
    struct Case {
        const char* input;
        const char* frames;
        std::string reason;
    };
    const Case cases[] = {
        {"stray.rec", "10 frames", "unknown record kind 0 at byte " + std::to_string(afterTen)},
        {"header.rec", "0 frames", "cut off before its end record"},
        {"cut.rec", " frames, ", "cut.rec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Outcome o = run({file(c.input).string(), "-o", file("page.html").string()});
        ASSERT_TRUE(o.finished);
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.out.find(c.frames), std::string::npos) << o.out;
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("the page ends there"), std::string::npos) << o.err;
        EXPECT_EQ(readFile(file("page.html")).rfind("<!doctype html>", 0), 0u);
        fs::remove(file("page.html"));
    }
}

}  // namespace
}  // namespace fels::view
