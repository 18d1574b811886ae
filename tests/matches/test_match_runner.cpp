// How the match runner reads felsserver's standard error, which the player shares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/matches/match_runner.h"

namespace {

using fels::matches::LostFrameReport;
using fels::matches::parseErr;

struct Split {
    std::vector<LostFrameReport> reports;
    std::vector<std::string> other;
};

Split split(const std::string& err) {
    Split s;
    parseErr(err, s.reports, s.other);
    return s;
}

TEST(ParseErr, SplitsReportsFromOtherLines) {
    const Split s = split(
        "Latenz 0. 255 Frames verloren.\n"
        "Latenz 2. 3 Frames verloren.\n"
        "Latenz 2. 3 Frames verloren. \n"  // not exactly as printed
        "the player exited after 12 frames\n");
    ASSERT_EQ(s.reports.size(), 2U);
    EXPECT_EQ(s.reports[1].latency, 2);
    EXPECT_EQ(s.reports[1].lost, 3);
    EXPECT_EQ(s.other, (std::vector<std::string>{"Latenz 2. 3 Frames verloren. ",
                                                 "the player exited after 12 frames"}));
}

TEST(ParseErr, AReportCutShortAtTheEndIsNeitherReportNorError) {
    for (const char* cut : {"Latenz 0. 1 ", "Latenz 0. 1 Frames verloren.", "Lat", "Latenz "}) {
        SCOPED_TRACE(cut);
        const Split s = split(std::string("Latenz 0. 1 Frames verloren.\n") + cut);
        EXPECT_EQ(s.reports.size(), 1U);
        EXPECT_TRUE(s.other.empty());
    }
    // Anything else left without its newline is still an error line, and a cut line that is not
    // the last one is one too.
    EXPECT_EQ(split("Latenz 0. 1 Frames verloren.\nFehler 9").other,
              (std::vector<std::string>{"Fehler 9"}));
    EXPECT_EQ(split("Latenz 0. 1 \nLatenz 0. 1 Frames verloren.\n").other,
              (std::vector<std::string>{"Latenz 0. 1 "}));
}

}  // namespace
