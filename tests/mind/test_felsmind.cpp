// felsmind as a whole process: a recorded match gives status 0 and a page, the same match with
// one key byte changed a non-zero status naming the frame (and still a page, up to there), a
// frame that makes the player's assertion fail a report of it, and its command line follows the
// tools' conventions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "format/display_list.h"
#include "format/recording.h"
#include "link/protocol.h"
#include "tests/mind/recordings.h"
#include "tests/support/scratch_dir.h"

namespace fels::mind {
namespace {

namespace fs = std::filesystem;

struct Ran {
    int status = -1;
    std::string out, err;
};

using test::readFile;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Moves the ship of a frame one unit to the right: the x word of the last beam position before
// the first vector of the ship's outline gets its lowest bit flipped. False without a ship.
bool moveShip(Record& frame) {
    const std::span<const uint8_t, list::kDisplayListBytes> words(frame.frame.data(),
                                                                  list::kDisplayListBytes);
    int beam = -1;
    for (int i = 1; i + 1 < list::kDisplayListWords;) {
        const uint16_t w = list::wordAt(words, i);
        const int op = list::opcodeOf(w);
        if (op == list::kOpHalt || op == list::kOpReturn || op == list::kOpJump) return false;
        if (op == list::kOpCall || op == list::kOpShortVector) {
            ++i;
            continue;
        }
        const uint16_t second = list::wordAt(words, i + 1);
        if (op == list::kOpBeam) beam = i + 1;
        const bool outline = op == list::kShipOpcode &&
                             second >> list::kBrightnessShift == list::kShipBrightness &&
                             (w & list::kStepSizeMask) != 0 && (second & list::kStepSizeMask) != 0;
        if (outline && beam > 0) {
            frame.frame[2 * static_cast<size_t>(beam)] ^= 1;
            return true;
        }
        i += 2;
    }
    return false;
}

class Felsmind : public test::ScratchDirTest {
  protected:
    // Runs felsmind with `args` (a shell word list; the paths here need no quoting), its standard
    // output to a file unless `args` sends it elsewhere itself.
    Ran run(const std::string& args, bool ownOutput = false) const {
        const std::string command = std::string(FELSMIND_PATH) + " " + args +
                                    (ownOutput ? "" : " >" + file("out").string()) + " 2>" +
                                    file("err").string();
        Ran r;
        const int w = std::system(command.c_str());
        r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        r.out = readFile(file("out"));
        r.err = readFile(file("err"));
        return r;
    }
};

TEST_F(Felsmind, ARecordedMatchGivesAPageOfItsOwn) {
    const std::string rec = testing::recordingPath(1);
    const Ran r = run(rec + " -o " + file("mind.html").string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("keys equal in all 18000 answers"), std::string::npos) << r.err;
    const std::string page = readFile(file("mind.html"));
    EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
    EXPECT_NE(page.find("FELS_EXTENSIONS.push"), std::string::npos);
    // Self-contained: nothing to fetch.
    for (const char* outside : {"http:", "https:", "<link", " src=", "@import", "url("})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;

    // The same page to standard output.
    const Ran toStdout = run(rec + " -o -");
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, page);
}

TEST_F(Felsmind, OneKeyByteChangedEndsNonZeroNamingTheFrame) {
    testing::Recorded rec;
    std::string error;
    ASSERT_TRUE(testing::readRecording(testing::recordingPath(1), rec, error)) << error;
    rec.records[testing::nthKeys(rec.records, 778)].keys ^= KeysPacket::kFire;
    const std::vector<uint8_t> bytes = testing::writeRecording(rec);
    std::ofstream(file("changed.rec"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    const Ran r = run(file("changed.rec").string() + " -o " + file("mind.html").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("keys differ at frame 777 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("re-run stopped at frame 777"), std::string::npos) << r.err;
    // The page is written up to there, and says why it ends.
    const std::string page = readFile(file("mind.html"));
    EXPECT_NE(page.find("Re-run stopped, the page ends at frame 777"), std::string::npos);
}

// The first 20 frames of seed 1, with the ship one unit off the centre in frame 10: the player's
// own assertion fails in that frame's step. felsmind names the frame and the assertion, writes
// the page up to frame 9, and ends with status 1; the same frames untouched replay whole.
TEST_F(Felsmind, AFrameThatMakesThePlayersAssertionFailIsReported) {
    testing::Recorded whole;
    std::string error;
    ASSERT_TRUE(testing::readRecording(testing::recordingPath(1), whole, error)) << error;
    testing::Recorded first = whole;
    first.records.resize(testing::nthFrame(whole.records, 20));
    Record end;
    end.kind = RecordKind::End;
    end.framesPlayed = 20;
    first.records.push_back(end);
    testing::Recorded moved = first;
    ASSERT_TRUE(moveShip(moved.records[testing::nthFrame(moved.records, 10)]));
    for (const auto& [name, rec] :
         {std::pair{"first.rec", &first}, std::pair{"moved.rec", &moved}}) {
        const std::vector<uint8_t> bytes = testing::writeRecording(*rec);
        std::ofstream(file(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    const Ran untouched = run(file("first.rec").string() + " -o " + file("first.html").string());
    EXPECT_EQ(untouched.status, 0) << untouched.err;
    EXPECT_NE(untouched.err.find("keys equal in all"), std::string::npos) << untouched.err;

    const std::string said = "the player's assertion failed at frame 10: ";
    const std::string assertion = "Assertion `ship.x == 524' failed.";
    for (const bool toStdout : {false, true}) {
        SCOPED_TRACE(toStdout ? "to standard output" : "to a file");
        const std::string page = file("moved.html").string();
        const Ran r = run(file("moved.rec").string() + " -o " + (toStdout ? "-" : page));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        EXPECT_EQ(occurrences(r.err, assertion), 1u) << r.err;
        EXPECT_NE(r.err.find("re-run stopped at frame 9; the page, up to there, has 10 frames"),
                  std::string::npos)
            << r.err;
        const std::string written = toStdout ? r.out : readFile(page);
        EXPECT_EQ(occurrences(written, "<!doctype html>"), 1u);
        EXPECT_NE(written.find("Re-run stopped, the page ends at frame 9: " + said),
                  std::string::npos);
        EXPECT_NE(written.find(assertion), std::string::npos);
        if (toStdout) {
            EXPECT_FALSE(fs::exists(page));
        }
        fs::remove(page);
    }
}

TEST_F(Felsmind, CommandLine) {
    const std::string rec = testing::recordingPath(1);
    struct Case {
        std::string args;
        int status;
        std::string said;  // in standard error, or for 0 in standard output
        bool ownOutput = false;
    };
    // A copy of the recording, for the page that would overwrite it.
    const std::string copy = file("copy.rec").string();
    fs::copy_file(rec, copy);
    const Case cases[] = {
        {"--help", 0, "Usage: felsmind MATCH.rec -o PAGE.html"},
        {"--version", 0, "felsmind "},
        {"", 2, "no MATCH.rec given"},
        {rec, 2, "no output file given"},
        {rec + " -o", 2, "--output needs a value"},
        {rec + " " + rec + " -o x.html", 2, "more than one MATCH.rec"},
        {"--frames 3 " + rec + " -o x.html", 2, "unknown option '--frames'"},
        {file("none.rec").string() + " -o " + file("x.html").string(), 1, "cannot read"},
        {rec + " -o " + file("no/such/dir/x.html").string(), 1, "cannot write"},
        {copy + " -o " + copy, 1, "is the recording " + copy + " itself"},
        {copy + " -o - >>" + copy, 1, "standard output is the recording", true},
        {"- -o " + file("x.html").string(), 2, "cannot be read from standard input"},
    };
    for (const Case& c : cases) {
        const Ran r = run(c.args, c.ownOutput);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        const std::string& text = c.status == 0 ? r.out : r.err;
        EXPECT_NE(text.find(c.said), std::string::npos) << c.args << "\n" << text;
    }
    EXPECT_EQ(readFile(copy), readFile(rec));
}

// A recording that is not whole: the page up to where it ends, the reason, status 1. A stray
// record kind after frame 10 (the first 10 frames of seed 1 and their keys, then a zero byte),
// a file of only the header, a file cut in the middle.
TEST_F(Felsmind, ARecordingThatIsNotWholeEndsWithStatusOneAndAPage) {
    testing::Recorded whole;
    std::string error;
    ASSERT_TRUE(testing::readRecording(testing::recordingPath(1), whole, error)) << error;
    testing::Recorded first = whole;
    first.records.clear();
    int frames = 0;
    for (const Record& r : whole.records) {
        const bool frame = r.kind == RecordKind::FrameSent || r.kind == RecordKind::FrameDropped;
        if (frame && frames == 10) break;
        frames += frame ? 1 : 0;
        first.records.push_back(r);
    }
    std::vector<uint8_t> stray = testing::writeRecording(first);  // no end record: one byte
    stray.push_back(0);
    testing::Recorded headerOnly = whole;
    headerOnly.records.clear();
    const std::vector<uint8_t> header = testing::writeRecording(headerOnly);
    std::vector<uint8_t> cut = testing::writeRecording(whole);
    cut.resize(cut.size() / 2);
    struct Case {
        const char* name;
        const std::vector<uint8_t>& bytes;
        const char* said;
    };
    const Case cases[] = {
        {"stray.rec", stray, "unknown record kind 0"},
        {"header.rec", header, "cut off before its end record"},
        {"cut.rec", cut, "malformed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file(c.name), std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()),
                   static_cast<std::streamsize>(c.bytes.size()));
        const Ran r = run(file(c.name).string() + " -o " + file("mind.html").string());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the page, up to there"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(file("mind.html")).rfind("<!doctype html>", 0), 0u);
        fs::remove(file("mind.html"));
    }
}

TEST_F(Felsmind, ABaselineRecordingHasNoMindAndGetsNoPage) {
    RecordingWriter w;
    std::string error;
    ASSERT_TRUE(w.open(file("baseline.rec").string(), error)) << error;
    RecordingHeader header;
    header.baseline = true;
    w.header(header);
    w.end(0, EndReason::FrameLimit);
    ASSERT_TRUE(w.finish(error)) << error;
    std::ofstream(file("mind.html")) << "the old page";

    const Ran r = run(file("baseline.rec").string() + " -o " + file("mind.html").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("baseline"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no page written (felsview "), std::string::npos) << r.err;
    EXPECT_EQ(readFile(file("mind.html")), "the old page");
}

}  // namespace
}  // namespace fels::mind
