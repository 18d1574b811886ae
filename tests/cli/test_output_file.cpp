// Outputs: a file is replaced only by a complete new one, a device or a pipe is only written,
// and every failure says why.
#include "cli/output_file.h"
#include "tests/support/scratch_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace cli {
namespace {

namespace fs = std::filesystem;

using fels::test::readFile;

// Drives OutputFile, writeOutput, sameOutput and outputIsInput against real files in a scratch
// folder. The usual path is open() on a name, bytes through a duplicated descriptor or through
// stream(), then commit() to put them in place; leaving the scope without commit() must change
// nothing. The tests compare both the content under the target's name and the list of names in the
// folder, so a leftover file is caught as well as a damaged target. Where the writer has to die or
// run under a limit, it runs in a forked child and the parent judges what is left.
bool writeThrough(const OutputFile& out, const std::string& text) {
    const int fd = out.duplicate();
    const bool ok =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Closes only the duplicate, so the output keeps its own descriptor and can still be
    // committed. A short write counts as failure, while an empty text succeeds with 0 bytes
    // written.
    if (fd >= 0) close(fd);
    return ok;
}

class Output : public fels::test::ScratchDirTest {
  protected:
    // The names in the folder, sorted: no new file may stay behind.
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir_)) n.push_back(e.path().filename());
        // directory_iterator gives entries in no fixed order; without the sort, comparisons with
        // lists of several names would depend on the file system.
        std::sort(n.begin(), n.end());
        return n;
    }
};

TEST_F(Output, AFileIsReplacedOnlyWhenTheNewOneIsComplete) {
    std::ofstream(file("a")) << "old";
    // 0604 differs from the 0644 that a fresh file gets under the common umask 022, so the check
    // after the commit can tell a mode carried over from a default one.
    fs::permissions(file("a"), fs::perms(0604));
    std::string error;
    {
        OutputFile out;
        ASSERT_TRUE(out.open(file("a"), error)) << error;
        EXPECT_FALSE(out.straight());
        ASSERT_TRUE(writeThrough(out, "half of a new"));
        EXPECT_EQ(readFile(file("a")), "old");
    }  // dropped without commit
    EXPECT_EQ(readFile(file("a")), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"a"});

    OutputFile out;
    ASSERT_TRUE(out.open(file("a"), error)) << error;
    ASSERT_TRUE(writeThrough(out, "new"));
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_EQ(readFile(file("a")), "new");
    EXPECT_EQ(fs::status(file("a")).permissions(), fs::perms(0604));
    EXPECT_EQ(names(), std::vector<std::string>{"a"});
}

TEST_F(Output, ANewFileAppearsOnlyOnCommit) {
    std::string error;
    {
        OutputFile out;
        ASSERT_TRUE(out.open(file("n"), error)) << error;
        ASSERT_TRUE(writeThrough(out, "x"));
        // No name at all may show while the output is open, not even a temporary one.
        EXPECT_TRUE(names().empty());
    }
    EXPECT_TRUE(names().empty());
    OutputFile out;
    ASSERT_TRUE(out.open(file("n"), error)) << error;
    ASSERT_TRUE(writeThrough(out, "x"));
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_EQ(readFile(file("n")), "x");
    // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 the new file must have 0666 & ~022 = 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(file("n")).permissions()), 0666 & ~mask);
}

TEST_F(Output, AKilledWriterLeavesTheOldFileAndNothingElse) {
    std::ofstream(file("a")) << "old";
    const pid_t child = fork();
    if (child == 0) {
        OutputFile out;
        std::string error;
        if (!out.open(file("a"), error) || !writeThrough(out, "half")) _exit(1);
        // SIGKILL cannot be caught, so no destructor or handler runs in the child and nothing gets
        // a chance to tidy up.
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child whose open or write failed leaves with exit code 1 instead, and is reported here
    // rather than passing as a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(readFile(file("a")), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"a"});
}

TEST_F(Output, ALinkIsFollowedAndStays) {
    std::ofstream(file("target")) << "old";
    fs::create_symlink("target", file("link"));
    // The chain is link2, link, target. The first link holds a relative name, which counts from
    // the link's own folder and not from the working directory; the second holds a full path.
    fs::create_symlink(file("link"), file("link2"));
    std::string error;
    OutputFile out;
    ASSERT_TRUE(out.open(file("link2"), error)) << error;
    ASSERT_TRUE(writeThrough(out, "new"));
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_TRUE(fs::is_symlink(file("link")));
    EXPECT_TRUE(fs::is_symlink(file("link2")));
    EXPECT_EQ(readFile(file("target")), "new");
    EXPECT_EQ(names(), (std::vector<std::string>{"link", "link2", "target"}));
}

TEST_F(Output, APipeIsWrittenStraightAndStaysAPipe) {
    ASSERT_EQ(mkfifo(file("p").c_str(), 0600), 0);
    // The reader comes first because opening a pipe for writing waits, or fails, while nobody
    // reads it. O_NONBLOCK lets this open return without a writer.
    const int reader = open(file("p").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string error;
    {
        OutputFile out;
        ASSERT_TRUE(out.open(file("p"), error)) << error;
        EXPECT_TRUE(out.straight());
        ASSERT_TRUE(writeThrough(out, "through"));
        out.discard();  // nothing to drop: the bytes went out
    }
    EXPECT_TRUE(fs::is_fifo(file("p")));
    char buf[16] = {};
    // "through" is 7 bytes; the rest of the zeroed buffer ends the string for the comparison
    // below.
    EXPECT_EQ(read(reader, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf), "through");
    close(reader);

    OutputFile out;
    ASSERT_TRUE(out.open("/dev/null", error)) << error;
    EXPECT_TRUE(out.straight());
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    OutputFile stdoutOutput;
    ASSERT_TRUE(stdoutOutput.open("-", error)) << error;
    EXPECT_TRUE(stdoutOutput.straight());
    EXPECT_TRUE(stdoutOutput.isStandardOutput());
    ASSERT_TRUE(stdoutOutput.commit(error)) << error;
    // Descriptor 1 belongs to the whole test program, so commit() must not close it. fcntl returns
    // -1 for a closed descriptor.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1) << "standard output stays open";
}

TEST_F(Output, WhatCannotBeWrittenIsSaidWithTheReason) {
    std::ofstream(file("ro")) << "old";
    fs::permissions(file("ro"), fs::perms(0444));
    struct Case {
        std::string path;
        std::string reason;
    };
    // The /proc case depends on the user: root gets past the permission bits and is stopped only
    // when the new file has to be made, others are denied earlier.
    std::vector<Case> cases = {
        {dir_.string(), "Is a directory"},
        {(dir_ / "no" / "such").string(), "No such file or directory"},
        {"/proc/version", geteuid() == 0 ? "no new file can be made in /proc" : "denied"},
    };
    // Root may write a file whatever its mode, so this case would not fail for root.
    if (geteuid() != 0) cases.push_back({file("ro").string(), "Permission denied"});
    for (const Case& c : cases) {
        OutputFile out;
        std::string error;
        EXPECT_FALSE(out.open(c.path, error)) << c.path;
        // rfind with position 0 looks only at the start of the text, so a result of 0 means that
        // the message begins with this prefix.
        EXPECT_EQ(error.rfind("cannot write " + c.path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_GT(error.size(), ("cannot write " + c.path + ": ").size()) << error;
    }
    EXPECT_EQ(readFile(file("ro")), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"ro"});
}

TEST_F(Output, TwoNamesOfOneFileAreTheSameOutput) {
    std::ofstream(file("a")) << "x";
    fs::create_symlink(file("a"), file("l"));
    EXPECT_TRUE(sameOutput(file("a"), file("l")));
    EXPECT_TRUE(sameOutput(file("a"), (dir_ / "." / "a").string()));
    // Neither "new" nor "x" exists, so the file system cannot resolve these paths; they match only
    // if x/.. is cancelled out in the name itself.
    EXPECT_TRUE(sameOutput((dir_ / "new").string(), (dir_ / "x" / ".." / "new").string()));
    EXPECT_TRUE(sameOutput("-", "-"));
    EXPECT_FALSE(sameOutput(file("a"), file("b")));
    EXPECT_FALSE(sameOutput(file("a"), "-"));
    EXPECT_FALSE(sameOutput("/dev/null", "/dev/null"));  // a device takes both
}

// A write that fails (a full disk; here the file size limit, which fails writes the same way)
// leaves the old file as it was and nothing beside it, whether the bytes went through the
// stream or through writeOutput().
TEST_F(Output, AFailedWriteLeavesTheOldFileAsItWas) {
    std::ofstream(file("a")) << "old";
    // 65,536 bytes, sixteen times the 4,096 byte limit set in the child.
    const std::string big(1 << 16, 'x');
    for (const bool throughStream : {true, false}) {
        SCOPED_TRACE(throughStream ? "stream" : "writeOutput");
        const pid_t child = fork();
        if (child == 0) {
            // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it
            // lets the write fail with "File too large". The limit holds for a whole process,
            // hence the child.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::string error;
            bool ok = false;
            if (throughStream) {
                OutputFile out;
                if (!out.open(file("a"), error) || out.stream() == nullptr) _exit(3);
                // The result of fwrite is left unchecked on purpose of the case: commit() itself
                // has to notice the failed write and report it.
                std::fwrite(big.data(), 1, big.size(), out.stream());
                ok = out.commit(error);
            } else {
                ok = writeOutput(file("a"), big, error);
            }
            // Failed, and said so with the name and the reason.
            const bool said =
                error.rfind("cannot write " + file("a").string() + ": File too large", 0) == 0;
            // 0 means failed with the expected message, 1 means success was claimed, 2 means a
            // wrong message; 3 above means the output could not be set up.
            _exit(ok ? 1 : said ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(readFile(file("a")), "old");
        EXPECT_EQ(names(), std::vector<std::string>{"a"});
    }
}

TEST_F(Output, WhatGoesThroughTheStreamIsPutInPlaceWhole) {
    std::ofstream(file("a")) << "old";
    std::string error;
    OutputFile out;
    ASSERT_TRUE(out.open(file("a"), error)) << error;
    std::FILE* f = out.stream();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(out.stream(), f) << "one stream for the output";
    std::fputs("new ", f);
    // Writes no bytes, but takes and closes a duplicate while the stream is in use; the text on
    // both sides of it must still arrive in order.
    ASSERT_TRUE(writeThrough(out, ""));
    std::fputs("page", f);
    EXPECT_EQ(readFile(file("a")), "old");
    // Nothing flushes the stream before this, so commit() has to bring out what stdio still
    // buffers.
    ASSERT_TRUE(out.commit(error)) << error;
    EXPECT_EQ(readFile(file("a")), "new page");

    ASSERT_TRUE(writeOutput(file("b"), "whole", error)) << error;
    EXPECT_EQ(readFile(file("b")), "whole");
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Output, AnOutputThatIsTheInputIsNamed) {
    std::ofstream(file("in")) << "x";
    std::ofstream(file("other")) << "y";
    // A hard link shares no path with "in" and is no link to follow; only the identity of the file
    // itself shows that they are the same.
    fs::create_hard_link(file("in"), file("hard"));
    fs::create_symlink(file("in"), file("soft"));
    struct Case {
        std::string output;
        bool same;
    };
    const Case cases[] = {
        {file("in").string(), true},
        {(dir_ / "." / "in").string(), true},
        {file("hard").string(), true},
        {file("soft").string(), true},
        {file("other").string(), false},
        {file("new").string(), false},
        {"-", false},  // standard output is the test's own, not the input
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const auto said = outputIsInput(file("in").string(), c.output, "recording");
        EXPECT_EQ(said.has_value(), c.same);
        if (said) {
            // The message uses the output's name as it was given, so for "soft" it names the link
            // and not the file behind it.
            EXPECT_EQ(*said, c.output + " is the recording " + file("in").string() +
                                 " itself; it is left as it is");
        }
    }
    // The two names are equal, but with no input file there is nothing that the output could
    // overwrite.
    EXPECT_FALSE(outputIsInput(file("missing").string(), file("missing").string(), "recording"));
}

}  // namespace
}  // namespace cli
