// The frame step on sequences of frames as the frame loop reads them, pass by pass: in order,
// lost, wrapped, late echoes, and stale frames (copies, swapped pairs read in one pass and in
// two), with the lost-frame counts, the latencies handed on and the report lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "link/frame_step.h"
#include "link/stale_frame.h"

namespace {

// One frame datagram of a pass: its number and its echo, as the ping of the keys datagram sent
// this many datagrams before the one sent at the start of the pass.
struct Arrival {
    uint8_t number;
    uint8_t echoLag = 0;
};

// What a pass should give: whether a frame reached the control step, and with what.
struct Outcome {
    bool decided;
    int lost = 0;
    int latency = 0;
    std::string printed = "";
};

struct Pass {
    std::vector<Arrival> read;  // the frames of one drain of the socket, in the order read
    Outcome expected;
};

struct StepCase {
    std::string name;
    std::vector<Pass> passes;
};

void PrintTo(const StepCase& c, std::ostream* os) {
    *os << c.name;
}

std::string report(int latency, int lost) {
    return "Latenz " + std::to_string(latency) + ". " + std::to_string(lost) +
           " Frames verloren.\n";
}

const Outcome kStale{false};
Outcome fresh(int lost = 0, std::string printed = "", int latency = 0) {
    return Outcome{true, lost, latency, printed};
}
// The first frame of a run: expected was frame 1, so frame n leaves n - 1 lost.
Outcome first(uint8_t number) {
    return fresh(static_cast<uint8_t>(number - 1),
                 number == 1 ? "" : report(0, static_cast<uint8_t>(number - 1)));
}

class Sequence : public testing::TestWithParam<StepCase> {};

// Runs the passes as the frame loop does: a pass that follows a decision sends the next keys
// datagram (the ping counter moves on), the drain keeps the newest of what it reads, the step
// takes it or finds it stale.
TEST_P(Sequence, GivesTheLostFramesLatencyAndReportOfEachPass) {
    auto ai = std::make_unique<AIControl>();
    char* text = nullptr;
    size_t textSize = 0;
    std::FILE* out = open_memstream(&text, &textSize);
    ASSERT_NE(out, nullptr);
    FrameStep step(*ai, out);
    bool decided = true;
    size_t printedSoFar = 0;
    int pass = 0;
    for (const Pass& p : GetParam().passes) {
        SCOPED_TRACE("pass " + std::to_string(++pass));
        if (decided) step.nextKeys();
        const uint8_t ping = step.keysPacket().ping;
        FramePacket held{};
        bool haveFrame = false;
        for (const Arrival& a : p.read) {
            FramePacket f{};
            f.frameNumber = a.number;
            f.ping = static_cast<uint8_t>(ping - a.echoLag);
            if (!haveFrame || replacesFrame(f, held)) held = f;
            haveFrame = true;
        }
        int calls = 0, lost = -1, latency = -1;
        decided = step.receiveWith(held, [&](const GameStatus&, int l, int lat) {
            ++calls;
            lost = l;
            latency = lat;
            KeysPacket k;
            k.fire(true);
            return k;
        });
        std::fflush(out);
        const std::string printed(text + printedSoFar, textSize - printedSoFar);
        printedSoFar = textSize;
        const Outcome& e = p.expected;
        EXPECT_EQ(decided, e.decided);
        EXPECT_EQ(printed, e.printed);
        if (e.decided) {
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(lost, e.lost);
            EXPECT_EQ(latency, e.latency);
            EXPECT_EQ(step.lost(), e.lost);
            EXPECT_EQ(step.latency(), e.latency);
        } else {
            EXPECT_EQ(calls, 0) << "a stale frame reached the control step";
        }
    }
    std::fclose(out);
    std::free(text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sequence,
    testing::Values(
        StepCase{"FirstFrameOne", {{{{1}}, first(1)}, {{{2}}, fresh()}}},
        StepCase{"FirstFrameZero", {{{{0}}, first(0)}, {{{1}}, fresh()}}},
        // Frames 41, 42, 43 in order after the first pass's report: nothing more.
        StepCase{"InOrder", {{{{41}}, first(41)}, {{{42}}, fresh()}, {{{43}}, fresh()}}},
        StepCase{"TwoLost",
                 {{{{10}}, first(10)}, {{{13}}, fresh(2, report(0, 2))}, {{{14}}, fresh()}}},
        StepCase{"LostAcrossTheWrap",
                 {{{{254}}, first(254)}, {{{1}}, fresh(2, report(0, 2))}, {{{2}}, fresh()}}},
        StepCase{"OneLost",
                 {{{{126}}, first(126)}, {{{128}}, fresh(1, report(0, 1))}, {{{129}}, fresh()}}},
        StepCase{"WrapFrom255To0",
                 {{{{254}}, first(254)}, {{{255}}, fresh()}, {{{0}}, fresh()}, {{{1}}, fresh()}}},
        // The expected number with the echo of the datagram before the last: latency 1.
        StepCase{"LateEcho",
                 {{{{1}}, first(1)}, {{{2, 1}}, fresh(0, report(1, 0), 1)}, {{{3}}, fresh()}}},
        StepCase{"LateEchoAndLost",
                 {{{{1}}, first(1)}, {{{5, 2}}, fresh(3, report(2, 3), 2)}, {{{6}}, fresh()}}},
        // A swapped pair read in one pass: the newer frame is taken, the older one never shows.
        StepCase{"SwappedPairInOnePass",
                 {{{{10}}, first(10)}, {{{12}, {11}}, fresh(1, report(0, 1))}, {{{13}}, fresh()}}},
        // Read in two passes: the older frame is stale and the pass after it sends nothing, so
        // the next frame echoes the datagram sent before the stale one.
        StepCase{"SwappedPairInTwoPasses",
                 {{{{10}}, first(10)},
                  {{{12}}, fresh(1, report(0, 1))},
                  {{{11, 1}}, kStale},
                  {{{13}}, fresh()}}},
        StepCase{"SwappedPairAcrossTheWrap",
                 {{{{254}}, first(254)},
                  {{{0}}, fresh(1, report(0, 1))},
                  {{{255, 1}}, kStale},
                  {{{1}}, fresh()}}},
        StepCase{"CopyInOnePass",
                 {{{{10}}, first(10)}, {{{11}, {11}}, fresh()}, {{{12}}, fresh()}}},
        StepCase{
            "CopyInItsOwnPass",
            {{{{10}}, first(10)}, {{{10, 1}}, kStale}, {{{10, 1}}, kStale}, {{{11}}, fresh()}}},
        // Up to 8 frames back is stale; 9 back reads as a run of 246 lost frames.
        StepCase{
            "EightBackIsStaleNineIsNot",
            {{{{20}}, first(20)}, {{{12, 1}}, kStale}, {{{11, 1}}, fresh(246, report(1, 246), 1)}}},
        // Long runs of lost frames count as before: 200, and 300 as 300 modulo 256.
        StepCase{"RunOf200Lost",
                 {{{{10}}, first(10)}, {{{211}}, fresh(200, report(0, 200))}, {{{212}}, fresh()}}},
        StepCase{"RunOf300Lost",
                 {{{{10}}, first(10)}, {{{55}}, fresh(44, report(0, 44))}, {{{56}}, fresh()}}},
        // A lower number, or the same one, with a newer echo was sent later: the numbers
        // wrapped after a run of 254 or 255 lost frames.
        StepCase{"RunOf254LostWithANewerEcho",
                 {{{{10}}, first(10)}, {{{9}}, fresh(254, report(0, 254))}, {{{10}}, fresh()}}},
        StepCase{"RunOf255LostWithANewerEcho",
                 {{{{10}}, first(10)}, {{{10}}, fresh(255, report(0, 255))}, {{{11}}, fresh()}}},
        // Such a run without a newer echo (no keys datagram reached the server meanwhile)
        // cannot be told from an old frame: it is taken for stale.
        StepCase{"RunOf250LostWithoutANewerEcho",
                 {{{{10}}, first(10)}, {{{5, 1}}, kStale}, {{{6, 1}}, kStale}}}),
    [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// The rule against every earlier frame number and echo: stale exactly for the newest number and
// the 8 below it, and there only when the echo is not newer.
TEST(StaleRule, CoversTheNewestAndEightBelowUnlessTheEchoIsNewer) {
    for (int newest = 0; newest < 256; ++newest)
        for (int ahead = 0; ahead < 256; ++ahead)
            for (int echoAhead : {0, 1, 2, 127, 128, 200, 255}) {
                FramePacket f{};
                f.frameNumber = static_cast<uint8_t>(newest + ahead);
                f.ping = static_cast<uint8_t>(77 + echoAhead);
                const bool behind = ahead == 0 || ahead >= 256 - kStaleWindowFrames;
                const bool echoNewer = echoAhead >= 1 && echoAhead <= 127;
                ASSERT_EQ(isStaleFrame(f, static_cast<uint8_t>(newest), 77), behind && !echoNewer)
                    << newest << " " << ahead << " " << echoAhead;
            }
}

}  // namespace
