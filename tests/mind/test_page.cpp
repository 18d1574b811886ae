// The mind page with its replay part made in a thread beside the re-run is, byte for byte, the
// page made after the re-run; however far the thread got before it was told where the re-run
// ended, and on the ways the page is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "mind/mind_page.h"
#include "mind/rerun.h"
#include "tests/mind/recordings.h"
#include "tests/support/scratch_dir.h"

namespace fels::mind {
namespace {

struct Made {
    bool ok = false;
    std::string page, error;
    MindPageFigures figures;
};

Made sequential(const std::string& path, const RerunResult& rerun) {
    Made m;
    m.ok = mindPage(path, rerun, m.page, m.figures, m.error);
    return m;
}

// With the replay part begun on `path` before the page is asked for; when `finishedFirst`, the
// thread has read the whole recording before it learns how many frames the re-run has.
Made ahead(const std::string& path, const RerunResult& rerun, bool finishedFirst) {
    ReplayAhead part(path);
    if (finishedFirst) part.wait();
    Made m;
    m.ok = mindPage(part, rerun, m.page, m.figures, m.error);
    return m;
}

void expectSame(const Made& a, const Made& b) {
    EXPECT_EQ(a.ok, b.ok);
    EXPECT_EQ(a.error, b.error);
    EXPECT_TRUE(a.page == b.page) << "pages of " << a.page.size() << " and " << b.page.size()
                                  << " bytes differ";
    EXPECT_EQ(a.figures.frames, b.figures.frames);
    EXPECT_EQ(a.figures.mindBytes, b.figures.mindBytes);
    EXPECT_EQ(a.figures.pageBytes, b.figures.pageBytes);
}

using MindPageAhead = test::ScratchDirTest;

TEST_F(MindPageAhead, GivesTheSamePageAsTheOneMadeAfterTheRerun) {
    const std::string seed1 = testing::recordingPath(1);
    // The first half of the match, as a recording cut off there.
    testing::Recorded recorded;
    std::string error;
    ASSERT_TRUE(testing::readRecording(seed1, recorded, error)) << error;
    std::vector<uint8_t> bytes = testing::writeRecording(recorded);
    bytes.resize(bytes.size() / 2);
    const std::string cut = file("cut.rec").string();
    std::ofstream(cut, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    const RerunResult whole = rerunRecording(seed1);
    ASSERT_EQ(whole.status, RerunResult::Status::Complete) << whole.message;
    RerunOptions stop;
    stop.stopBefore = 4321;
    stop.stopReason = "stopped from outside";
    const RerunResult stopped = rerunRecording(seed1, stop);
    ASSERT_EQ(stopped.status, RerunResult::Status::StoppedBefore) << stopped.message;
    ASSERT_EQ(stopped.frames.size(), 4320u);

    struct Case {
        const char* name;
        std::string path;  // the recording the page reads
        const RerunResult& rerun;
        bool made;
    };
    const Case cases[] = {
        {"whole match", seed1, whole, true},
        {"stopped part way", seed1, stopped, true},
        // The whole match's re-run has frames past the end of the cut recording.
        {"frames that do not line up", cut, whole, false},
        {"no recording", seed1 + ".none", whole, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Made reference = sequential(c.path, c.rerun);
        EXPECT_EQ(reference.ok, c.made) << reference.error;
        if (c.made) {
            EXPECT_EQ(reference.figures.frames, c.rerun.frames.size());
            EXPECT_EQ(reference.page.rfind("<!doctype html>", 0), 0u);
        } else {
            EXPECT_FALSE(reference.error.empty());
        }
        for (const bool finishedFirst : {false, true}) {
            SCOPED_TRACE(finishedFirst ? "thread finished first" : "thread told early");
            expectSame(ahead(c.path, c.rerun, finishedFirst), reference);
        }
    }
}

// A part never taken (the re-run could not be read, say) goes with its thread stopped and joined:
// under the sanitizers a thread left using it would show here.
TEST_F(MindPageAhead, APartNeverTakenGoesWithItsThread) {
    for (const bool finishedFirst : {false, true}) {
        ReplayAhead part(testing::recordingPath(1));
        if (finishedFirst) part.wait();
    }
}

}  // namespace
}  // namespace fels::mind
