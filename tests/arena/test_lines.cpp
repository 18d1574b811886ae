// The JSON lines and what reads them: round trips, malformed lines and files, seed ranges,
// sides that do not belong together, and merging: the summary of split runs is the summary of
// one run.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "arena/match_line.h"
#include "arena/report_page.h"
#include "arena/runner.h"
#include "arena/summary.h"
#include "tests/support/scratch_dir.h"

namespace arena {
namespace {

namespace fs = std::filesystem;

MatchLine sample(uint64_t seed, int64_t score) {
    MatchLine l;
    l.seed = seed;
    l.framesPlayed = 7200;
    l.ended = "frame limit";
    l.score = score;
    l.wavesCleared = 3;
    l.shipsLost = 1;
    l.shotsFired = 200;
    l.hitsLargeRock = 20;
    l.hitsMediumRock = 30;
    l.hitsSmallRock = 60;
    l.hitsLargeSaucer = 1;
    l.hitsSmallSaucer = 2;
    l.accuracy = 0.565;
    l.saucersDestroyed = 3;
    l.rocksRammed = 1;
    l.scoreByMinute = {score / 2, score};
    l.playerVersion = "abc123";
    l.conditions.frames = 7200;
    return l;
}

class Files : public fels::test::ScratchDirTest {
  protected:
    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p.string();
    }
};

TEST(Line, RoundTrip) {
    MatchLine l = sample(42, 12345);
    l.conditions.dropPpm = 50'000;
    l.conditions.keysDelayFrames = 2;
    l.conditions.latencyFrames = 3;
    l.conditions.continueAfterGameOver = true;
    l.seed = UINT64_MAX;
    const std::string text = formatLine(l);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("\"waves_cleared\":3"), std::string::npos);
    MatchLine back;
    std::string error;
    ASSERT_TRUE(parseLine(text, back, error)) << error;
    EXPECT_EQ(back, l);
    EXPECT_EQ(text.find("delay_up"), std::string::npos) << "a lockstep line reads as before";

    // A timed link, its delays in fractions of a millisecond, and its overwritten answers.
    l.conditions.timed = true;
    l.conditions.link = {8'250'000, 7'500'000, 2'000'001, 100'000};
    l.answersOverwritten = 17;
    const std::string timed = formatLine(l);
    EXPECT_NE(timed.find("\"delay_up_ms\":8.25,\"delay_down_ms\":7.5,\"jitter_ms\":2.000001"),
              std::string::npos)
        << timed;
    ASSERT_TRUE(parseLine(timed, back, error)) << error;
    EXPECT_EQ(back, l);
}

TEST(Line, MalformedLinesSayWhy) {
    const std::string good = formatLine(sample(1, 100));
    auto without = [&](const std::string& key) {
        std::string t = good;
        const size_t at = t.find("\"" + key + "\":");
        const size_t end = t.find_first_of(",}", at);
        return t.erase(at, end - at + 1);
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        return t.replace(t.find(from), from.size(), to);
    };
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\"seed\": 1", "not valid JSON"},
        {"not json at all", "not valid JSON"},
        {"[1, 2]", "not a JSON object"},
        {without("score"), "no field 'score'"},
        {replaced("\"seed\":1", "\"seed\":-1"), "field 'seed' is out of range"},
        {replaced("\"seed\":1", "\"seed\":\"1\""), "field 'seed' is not a whole number"},
        {replaced("\"score\":100", "\"score\":1.5"), "field 'score' is not a whole number"},
        {replaced("\"accuracy\":0.565", "\"accuracy\":2"), "field 'accuracy' is out of range"},
        {replaced("\"large_rock\":20", "\"large_rock\":null"),
         "field 'large_rock' is not a whole number"},
        {replaced("\"continue\":false", "\"continue\":0"), "field 'continue' is not true or false"},
        {replaced("\"score_by_minute\":[50,100]", "\"score_by_minute\":[50,\"x\"]"),
         "field 'score_by_minute' holds something other than whole numbers"},
    };
    for (const auto& c : cases) {
        MatchLine l;
        std::string error;
        EXPECT_FALSE(parseLine(c.text, l, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// Lines of builds before the latency field are read with no latency.
TEST(Line, AnOlderLineWithoutLatencyHadNone) {
    MatchLine withLatency = sample(1, 100);
    withLatency.conditions.latencyFrames = 3;
    std::string text = formatLine(withLatency);
    const std::string field = ",\"latency_frames\":3";
    ASSERT_NE(text.find(field), std::string::npos) << text;
    text.erase(text.find(field), field.size());
    MatchLine l;
    std::string error;
    ASSERT_TRUE(parseLine(text, l, error)) << error;
    EXPECT_EQ(l, sample(1, 100));
}

TEST_F(Files, BadFilesNameTheFileAndLine) {
    std::vector<MatchLine> lines;
    std::string error;
    EXPECT_FALSE(readLines(write("empty.jsonl", ""), lines, error));
    EXPECT_EQ(error, (dir_ / "empty.jsonl").string() + ": no matches in it");
    EXPECT_FALSE(readLines(write("blank.jsonl", "\n  \n"), lines, error));
    EXPECT_NE(error.find("no matches in it"), std::string::npos);
    const std::string bad = write("bad.jsonl", formatLine(sample(1, 1)) + "\n\n{oops\n");
    EXPECT_FALSE(readLines(bad, lines, error));
    EXPECT_EQ(error, bad + ":3: not valid JSON");
    // One JSON document over several lines: felsserver's --json report is said to be one.
    const std::string report = write(
        "report.json", "{\n  \"schema\": 1,\n  \"pacing\": \"lockstep\",\n  \"seed\": 1\n}\n");
    EXPECT_FALSE(readLines(report, lines, error));
    EXPECT_EQ(error.rfind(report + ":1: not valid JSON (this is felsserver's --json report", 0), 0u)
        << error;
    const std::string document = write("doc.json", "[\n1,\n2\n]\n");
    EXPECT_FALSE(readLines(document, lines, error));
    EXPECT_NE(error.find("one JSON document over several lines"), std::string::npos) << error;
    EXPECT_FALSE(readLines((dir_ / "missing.jsonl").string(), lines, error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);
    EXPECT_NE(error.find("No such file"), std::string::npos);
}

TEST(SeedRange, Parses) {
    SeedRange r;
    std::string error;
    ASSERT_TRUE(parseSeedRange("1-1000", r, error));
    EXPECT_EQ(r.first, 1u);
    EXPECT_EQ(r.count(), 1000u);
    ASSERT_TRUE(parseSeedRange("7", r, error));
    EXPECT_EQ(r.first, 7u);
    EXPECT_EQ(r.last, 7u);
    ASSERT_TRUE(parseSeedRange("0-0", r, error));
    const struct {
        const char* text;
        const char* why;
    } bad[] = {
        {"5-3", "the first seed is after the last"},
        {"abc", "expected N or FIRST-LAST"},
        {"1-", "expected N or FIRST-LAST"},
        {"-5", "expected N or FIRST-LAST"},
        {"", "expected N or FIRST-LAST"},
        {"1-2-3", "expected N or FIRST-LAST"},
        {"1-1000000000", "more than"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(parseSeedRange(b.text, r, error)) << b.text;
        EXPECT_EQ(error.rfind(std::string("bad seed range '") + b.text + "': ", 0), 0u) << error;
        EXPECT_NE(error.find(b.why), std::string::npos) << error;
    }
}

TEST(Side, RefusesWhatDoesNotBelongTogether) {
    std::string error;
    std::vector<MatchLine> none;
    EXPECT_FALSE(checkSide(none, error));
    std::vector<MatchLine> twice = {sample(3, 1), sample(4, 2), sample(3, 5)};
    EXPECT_FALSE(checkSide(twice, error));
    EXPECT_EQ(error.rfind("seed 3 is there twice", 0), 0u) << error;
    std::vector<MatchLine> players = {sample(1, 1), sample(2, 2)};
    players[1].playerVersion = "def456";
    EXPECT_FALSE(checkSide(players, error));
    EXPECT_NE(error.find("two players (abc123 and def456)"), std::string::npos);
    std::vector<MatchLine> conditions = {sample(1, 1), sample(2, 2)};
    conditions[1].conditions.keysDelayFrames = 1;
    EXPECT_FALSE(checkSide(conditions, error));
    EXPECT_NE(error.find("two conditions"), std::string::npos);
    // The same seed under two conditions (two runs given together) is two conditions, and the
    // message says how to compare them.
    std::vector<MatchLine> runs = {sample(1, 1), sample(2, 2), sample(1, 3), sample(2, 4)};
    runs[2].conditions.dropPpm = runs[3].conditions.dropPpm = 100000;
    EXPECT_FALSE(checkSide(runs, error));
    EXPECT_NE(error.find("two conditions"), std::string::npos) << error;
    EXPECT_NE(error.find("--compare A B --different-conditions"), std::string::npos) << error;
}

TEST(Summary, KnownFigures) {
    std::vector<MatchLine> lines;
    for (int i = 1; i <= 5; ++i) lines.push_back(sample(static_cast<uint64_t>(10 + i), 1000 * i));
    std::string error;
    ASSERT_TRUE(checkSide(lines, error));
    const std::string s = formatSummary(lines);
    EXPECT_NE(s.find("5 (seeds 11-15)"), std::string::npos) << s;
    // Scores 1000 .. 5000: median 3000, quartiles 2000 and 4000, mean 3000 ± 1963.2.
    EXPECT_NE(s.find("3000         2000 .. 4000"), std::string::npos) << s;
    EXPECT_NE(s.find("3000.0   1036.8 .. 4963.2"), std::string::npos) << s;
    EXPECT_NE(s.find("frame limit 5"), std::string::npos) << s;
    // Accuracy in per cent, as felsserver's report gives it, while the lines hold 0.565.
    EXPECT_NE(s.find("accuracy %             56.50        56.50 .. 56.50"), std::string::npos) << s;
}

TEST(Summary, SeedRangesAreCompact) {
    std::vector<MatchLine> lines;
    for (uint64_t s : {1, 2, 3, 5, 7, 8}) lines.push_back(sample(s, 1));
    EXPECT_EQ(seedRanges(lines), "1-3, 5, 7-8");
}

TEST(Compare, PairsBySeed) {
    std::vector<MatchLine> a, b;
    for (uint64_t s = 1; s <= 10; ++s) a.push_back(sample(s, 1000));
    // B wins 9 of 10 by 100 and loses one by 50; seed 11 is only in B, seed 1 only in A.
    for (uint64_t s = 2; s <= 11; ++s) b.push_back(sample(s, s == 5 ? 950 : 1100));
    for (MatchLine& l : b) l.playerVersion = "def456";
    std::string error;
    ASSERT_TRUE(checkSide(a, error));
    ASSERT_TRUE(checkSide(b, error));
    Comparison c;
    ASSERT_TRUE(compare(a, b, c, error)) << error;
    EXPECT_EQ(c.seeds.size(), 9u);
    EXPECT_EQ(c.onlyA, 1u);
    EXPECT_EQ(c.onlyB, 1u);
    EXPECT_EQ(c.wins, 8);
    EXPECT_EQ(c.losses, 1);
    EXPECT_EQ(c.ties, 0);
    EXPECT_DOUBLE_EQ(c.medianDiff, 100);
    EXPECT_DOUBLE_EQ(c.meanDiff, (8 * 100 - 50) / 9.0);
    EXPECT_NEAR(c.signP, 2 * 10.0 / 512, 1e-12);  // 2 · (C(9,0) + C(9,1)) / 2^9
    EXPECT_TRUE(c.meanInterval.excludesZero());
    EXPECT_NE(verdict(c).find("B scores higher"), std::string::npos);
    // B against itself: all ties, no difference.
    ASSERT_TRUE(compare(b, b, c, error));
    EXPECT_EQ(c.ties, 10);
    EXPECT_FALSE(c.meanInterval.excludesZero());
    EXPECT_NE(verdict(c).find("no difference shown"), std::string::npos);
    // Other conditions, or no common seed, are refused.
    std::vector<MatchLine> other = {sample(20, 1)};
    EXPECT_FALSE(compare(a, other, c, error));
    EXPECT_EQ(error, "no seed is on both sides");
    other[0].conditions.frames = 18000;
    EXPECT_FALSE(compare(a, other, c, error));
    EXPECT_NE(error.find("different conditions"), std::string::npos);
    EXPECT_NE(error.find("add --different-conditions"), std::string::npos) << error;
    // Asked for, sides of two conditions are paired, and the comparison names both.
    std::vector<MatchLine> dropped = a;
    for (MatchLine& l : dropped) {
        l.conditions.dropPpm = 50000;
        l.score -= 200;
    }
    ASSERT_TRUE(compare(a, dropped, c, error, true)) << error;
    EXPECT_EQ(c.seeds.size(), 10u);
    EXPECT_DOUBLE_EQ(c.medianDiff, -200);
    const std::string text = formatComparison(c);
    EXPECT_NE(text.find("no faults"), std::string::npos) << text;
    EXPECT_NE(text.find("drop 0.05"), std::string::npos) << text;
    // Under the same conditions, nothing about them is added.
    ASSERT_TRUE(compare(a, a, c, error, true)) << error;
    EXPECT_EQ(formatComparison(c).find("no faults"), std::string::npos);
}

// The verdict reads the intervals of both the mean and the median difference.
TEST(Compare, TheVerdictReadsBothIntervals) {
    const Interval above{5, 50}, below{-50, -5}, zero{-5, 5};
    const struct {
        Interval mean, median;
        std::string verdict;
    } cases[] = {
        {above, above,
         "B scores higher: the 95 % intervals of the mean and of the median "
         "difference both lie above zero"},
        {below, below,
         "B scores lower: the 95 % intervals of the mean and of the median "
         "difference both lie below zero"},
        {zero, zero,
         "no difference shown: the 95 % intervals of the mean and of the median "
         "difference both hold zero"},
        {zero, above,
         "mixed: the 95 % interval of the mean difference holds zero, that of the "
         "median difference lies above zero"},
        {above, zero,
         "mixed: the 95 % interval of the mean difference lies above zero, that of "
         "the median difference holds zero"},
        {below, above,
         "mixed: the 95 % interval of the mean difference lies below zero, that of "
         "the median difference lies above zero"},
        {Interval{0, 0}, Interval{0, 3}, "no difference shown"},  // all ties: zero is held
    };
    for (const auto& k : cases) {
        Comparison c;
        c.meanInterval = k.mean;
        c.medianInterval = k.median;
        EXPECT_EQ(verdict(c).rfind(k.verdict, 0), 0u) << verdict(c);
    }
}

// The charts of the page, each as the text between its <svg> and </svg>.
std::vector<std::string> charts(const std::string& page) {
    std::vector<std::string> out;
    for (size_t at = page.find("<svg"); at != std::string::npos; at = page.find("<svg", at + 1))
        out.push_back(page.substr(at, page.find("</svg>", at) - at));
    return out;
}

// The texts between each `open` in s and the `close` after it.
std::vector<std::string> between(const std::string& s, const std::string& open,
                                 const std::string& close) {
    std::vector<std::string> out;
    for (size_t at = s.find(open); at != std::string::npos; at = s.find(open, at + 1)) {
        const size_t from = at + open.size();
        const size_t to = s.find(close, from);
        if (to == std::string::npos) break;
        out.push_back(s.substr(from, to - from));
    }
    return out;
}

// Whether `text` is a plain decimal number such as "-4" or "2.5".
bool isNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("-0123456789.") == std::string::npos;
}

// One bar of a chart: a rect in a group of bars, with the group's fill.
struct Bar {
    std::string colour;
    double x = 0, y = 0, width = 0;
};

// The bars of a chart, read from its <g class="bars" fill="..."> groups and the
// <rect x=".." y=".." width=".." that follow each (a plain scan: std::regex trips GCC's
// uninitialised-use warning under the sanitizers).
std::vector<Bar> bars(const std::string& chart) {
    static const std::string group = R"(<g class="bars" fill=")";
    static const std::string rect = R"(<rect x=")";
    std::vector<Bar> out;
    std::string colour;
    size_t at = 0;
    for (;;) {
        const size_t g = chart.find(group, at);
        const size_t r = chart.find(rect, at);
        if (g == std::string::npos && r == std::string::npos) break;
        if (g < r) {
            const size_t from = g + group.size();
            colour = chart.substr(from, chart.find('"', from) - from);
            at = from;
            continue;
        }
        at = r + rect.size();
        Bar b{colour};
        char tail[2] = {};
        if (std::sscanf(chart.c_str() + at, "%lf\" y=\"%lf\" width=\"%lf%1[\"]", &b.x, &b.y,
                        &b.width, tail) == 4)
            out.push_back(b);
    }
    return out;
}

// The page's charts read sensibly at the edges seen: when every seed ties, the axis of the
// differences counts whole points ("-1, -0, 0, 0, 1" before); the tallest bar stays below the
// top of the chart; and two sides' bars never overlap into a colour of neither.
TEST(Page, ChartsReadSensiblyWhenEverySeedTiesAndWhenSidesShareBins) {
    std::vector<MatchLine> a, b;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        a.push_back(sample(seed, 1000 + 10 * static_cast<int64_t>(seed % 4)));
        b.push_back(a.back());
        b.back().playerVersion = "def456";
    }
    Comparison ties;
    std::string error;
    ASSERT_TRUE(compare(a, b, ties, error)) << error;
    const std::vector<std::string> svg = charts(reportPage(a, b, &ties));
    ASSERT_EQ(svg.size(), 3u);

    std::vector<std::string> xs;
    for (const std::string& text : between(svg[1], R"(text-anchor="middle">)", "</text>"))
        if (isNumber(text)) xs.push_back(text);
    EXPECT_EQ(xs, (std::vector<std::string>{"-4", "-2", "0", "2", "4"}));

    for (const std::string& chart : svg) {
        std::map<std::string, std::vector<std::pair<double, double>>> spans;  // by colour
        for (const Bar& b : bars(chart)) {
            EXPECT_GT(b.y, 16.0 + 1) << "a bar reaches the top\n" << chart;
            spans[b.colour].push_back({b.x, b.x + b.width});
        }
        if (spans.size() < 2) continue;
        for (const auto& [x0, x1] : spans.begin()->second)
            for (const auto& [y0, y1] : std::next(spans.begin())->second)
                EXPECT_TRUE(x1 <= y0 || y1 <= x0)
                    << x0 << ".." << x1 << " and " << y0 << ".." << y1;
    }
}

// Split runs merge: the summary of the halves' files is the summary of one run, whichever
// order the files come in, and the halves' lines are the whole run's lines.
TEST_F(Files, HalvesMergeIntoTheWhole) {
    RunOptions o;
    o.conditions.frames = 1500;
    o.jobs = 4;
    o.playerVersion = "v";
    auto play = [&](uint64_t first, uint64_t last) {
        o.seeds = {first, last};
        std::string text;
        uint64_t expected = first;
        playSeeds(o, [&](const MatchLine& l) {
            EXPECT_EQ(l.seed, expected++);  // in seed order, whatever finished first
            text += formatLine(l) + "\n";
        });
        EXPECT_EQ(expected, last + 1);
        return text;
    };
    const std::string whole = play(1, 24);
    const std::string first = play(1, 10), second = play(11, 24);
    EXPECT_EQ(first + second, whole);

    auto summaryOf = [&](const std::vector<std::string>& paths) {
        std::vector<MatchLine> lines;
        std::string error;
        for (const auto& p : paths) EXPECT_TRUE(readLines(p, lines, error)) << error;
        EXPECT_TRUE(checkSide(lines, error)) << error;
        return formatSummary(lines);
    };
    const std::string all = write("all.jsonl", whole);
    const std::string a = write("a.jsonl", first), b = write("b.jsonl", second);
    EXPECT_EQ(summaryOf({a, b}), summaryOf({all}));
    EXPECT_EQ(summaryOf({b, a}), summaryOf({all}));
    // The same seed in two files is refused, not counted twice.
    std::vector<MatchLine> lines;
    std::string error;
    ASSERT_TRUE(readLines(all, lines, error));
    ASSERT_TRUE(readLines(a, lines, error));
    EXPECT_FALSE(checkSide(lines, error));
    EXPECT_EQ(error.rfind("seed 1 is there twice", 0), 0u) << error;
}

}  // namespace
}  // namespace arena
