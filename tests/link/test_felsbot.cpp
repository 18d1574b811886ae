// The built player against a test server on a loopback address: arguments, the keys datagrams,
// the drain of queued frames, the lost-frame and latency report, and the link's failures.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "link/protocol.h"
#include "tests/link/loopback.h"
#include "tests/link/player_process.h"

namespace {

using loopback::frameDatagram;
using loopback::kQuietMs;
using loopback::kWaitMs;
using loopback::UdpSocket;

std::string report(int latency, int lost) {
    return "Latenz " + std::to_string(latency) + ". " + std::to_string(lost) +
           " Frames verloren.\n";
}

// A test server on address `octet` of the loopback block, port 1979, and a player started against
// it. The server learns the player's address from its first keys datagram and sends its frames
// there.
class Session {
  public:
    explicit Session(int octet) : server(octet), player({server.addressText()}) {}

    // The next keys datagram, within kWaitMs; fails the test on a wrong size or magic.
    std::optional<KeysPacket> keys() {
        const auto d = server.receive(kWaitMs);
        if (!d) {
            ADD_FAILURE() << "no keys datagram; stderr: " << player.err();
            return std::nullopt;
        }
        if (d->bytes.size() != sizeof(KeysPacket) || std::memcmp(d->bytes.data(), "zqkeys", 6)) {
            ADD_FAILURE() << "not a keys datagram, " << d->bytes.size() << " bytes";
            return std::nullopt;
        }
        playerAddress = d->from;
        KeysPacket k;
        std::memcpy(&k, d->bytes.data(), sizeof k);
        return k;
    }
    // Waits for the keys datagram with ping `ping`; false (with a failure) otherwise.
    bool keysWithPing(uint8_t ping) {
        const auto k = keys();
        if (!k) return false;
        EXPECT_EQ(k->ping, ping);
        return k->ping == ping;
    }
    void frame(uint8_t number, uint8_t ping, size_t size = 1026, uint8_t fill = 0) {
        server.sendTo(frameDatagram(number, ping, size, fill), playerAddress);
    }
    // No datagram reaches the server within kQuietMs.
    bool quiet() { return !server.receive(kQuietMs); }

    UdpSocket server;
    PlayerProcess player;
    sockaddr_in playerAddress{};
};

TEST(FelsbotStart, RefusesBadArgumentsAndSendsNothing) {
    UdpSocket server(21);
    const std::string self = server.addressText();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, "Aufruf: felsbot <IP-Adresse>\n"},
        {{self, self}, "Aufruf: felsbot <IP-Adresse>\n"},
        {{"abc"}, "Ungueltige IP-Adresse: 'abc'\n"},
        // The all-ones result of the conversion marks failure, so this address is refused.
        {{"255.255.255.255"}, "Ungueltige IP-Adresse: '255.255.255.255'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        PlayerProcess player(c.args);
        EXPECT_EQ(player.waitExit(kWaitMs), 1);
        EXPECT_EQ(player.err(), c.err);
        EXPECT_EQ(player.out(), "");
        // Loopback delivery is immediate: anything sent before the exit would be queued now.
        EXPECT_FALSE(server.receive(0));
    }
}

TEST(FelsbotLink, SendsIdleKeysFirstThenOneDatagramPerFrame) {
    Session s(22);
    const auto first = s.server.receive(kWaitMs);
    ASSERT_TRUE(first);
    const std::vector<uint8_t> idle{'z', 'q', 'k', 'e', 'y', 's', 0x40, 0x01};
    EXPECT_EQ(first->bytes, idle);
    s.playerAddress = first->from;
    EXPECT_TRUE(s.quiet()) << "sent again before any frame";

    for (uint8_t ping = 1; ping <= 3; ++ping) {
        s.frame(ping, ping);
        ASSERT_TRUE(s.keysWithPing(static_cast<uint8_t>(ping + 1)));
        EXPECT_TRUE(s.quiet()) << "more than one keys datagram for a frame";
    }
    EXPECT_EQ(s.player.out(), "");
    EXPECT_TRUE(s.player.running());
}

// A server that starts after the player, or loses its first keys datagram, hears of it again:
// about once a second the name datagram and the same keys datagram, until a frame comes; from
// then on only answers.
TEST(FelsbotLink, SendsItsFirstKeysAgainUntilAFrameComes) {
    Session s(24);
    const std::vector<uint8_t> idle{'z', 'q', 'k', 'e', 'y', 's', 0x40, 0x01};
    std::vector<uint8_t> name{'z', 'q', 'n', 'a', 'm', 'e', 'f', 'e', 'l', 's', 'b', 'o', 't'};
    name.resize(38, 0);
    const auto first = s.server.receive(kWaitMs);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, idle);
    for (int resend = 0; resend < 2; ++resend) {
        EXPECT_TRUE(s.quiet()) << "sent again at once";
        const auto n = s.server.receive(kWaitMs);
        const auto k = s.server.receive(kWaitMs);
        ASSERT_TRUE(n && k);
        EXPECT_EQ(n->bytes, name);
        EXPECT_EQ(k->bytes, idle);
        s.playerAddress = k->from;
    }
    s.frame(0, 1);
    ASSERT_TRUE(s.keysWithPing(2));
    // Well past the resend time: frames flow, so only an answer to a frame goes out.
    EXPECT_FALSE(s.server.receive(1500)) << "sent again after a frame came";
    s.frame(1, 2);
    ASSERT_TRUE(s.keysWithPing(3));
    EXPECT_TRUE(s.player.running());
}

TEST(FelsbotLink, AnswersOnceForTheNewestOfQueuedFrames) {
    Session s(23);
    ASSERT_TRUE(s.keysWithPing(1));
    ASSERT_TRUE(s.player.stop(kWaitMs));
    for (uint8_t n = 5; n <= 7; ++n) s.frame(n, 1);
    s.player.resume();

    ASSERT_TRUE(s.keysWithPing(2));
    EXPECT_TRUE(s.quiet()) << "answered a stale frame";
    EXPECT_EQ(s.player.out(), report(0, 6));
    // Frame 7 was taken, so 8 is the one expected next.
    s.frame(8, 2);
    ASSERT_TRUE(s.keysWithPing(3));
    EXPECT_EQ(s.player.out(), report(0, 6));
}

struct Step {
    Step(uint8_t number, uint8_t lag = 0, std::string text = "", bool answer = true)
        : frameNumber(number), echoLag(lag), printed(std::move(text)), answered(answer) {}
    uint8_t frameNumber;
    uint8_t echoLag;      // the frame echoes the ping sent this many datagrams before the last
    std::string printed;  // what this frame adds to standard output
    bool answered;        // false: a stale frame, which the player does not answer
};

constexpr bool kStale = false;

struct ReportCase {
    std::string name;
    int octet;
    std::vector<Step> steps;
};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class Report : public testing::TestWithParam<ReportCase> {};

// The report of a frame must be readable from the pipe once the next keys datagram is out,
// while the player runs on. A stale frame gets no answer: the player waits for the next frame
// without sending.
TEST_P(Report, PrintsLatencyAndLostFramesAtOnce) {
    Session s(GetParam().octet);
    uint8_t ping = 1;
    ASSERT_TRUE(s.keysWithPing(ping));
    std::string printed;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("frame " + std::to_string(step.frameNumber));
        s.frame(step.frameNumber, static_cast<uint8_t>(ping - step.echoLag));
        if (step.answered) {
            ++ping;
            ASSERT_TRUE(s.keysWithPing(ping));
        } else {
            EXPECT_TRUE(s.quiet()) << "answered a stale frame";
        }
        printed += step.printed;
        EXPECT_EQ(s.player.out(), printed);
        EXPECT_TRUE(s.player.running());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    testing::Values(
        ReportCase{"FirstFrameOneInOrder", 24, {{1}, {2}, {3}}},
        ReportCase{"InOrderAfterFirstReport", 25, {{40, 0, report(0, 39)}, {41}, {42}, {43}}},
        ReportCase{"TwoSkipped", 26, {{10, 0, report(0, 9)}, {13, 0, report(0, 2)}, {14}}},
        ReportCase{"SkippedAcrossWrap", 27, {{254, 0, report(0, 253)}, {1, 0, report(0, 2)}, {2}}},
        ReportCase{"OneSkipped", 28, {{126, 0, report(0, 125)}, {128, 0, report(0, 1)}, {129}}},
        // A lower number with a newer echo was sent later: the numbers wrapped after a run of
        // 254 lost frames, and the loop then expects the one after it.
        ReportCase{
            "LowerNumberNewerEcho", 29, {{10, 0, report(0, 9)}, {9, 0, report(0, 254)}, {10}}},
        // An older frame with no newer echo, and a copy, are stale: no report, no answer, and
        // the frame after the newest is still the one expected.
        ReportCase{"OlderFrameIsStale", 37, {{10, 0, report(0, 9)}, {9, 1, "", kStale}, {11}}},
        ReportCase{"CopyIsStale", 38, {{10, 0, report(0, 9)}, {10, 1, "", kStale}, {11}}},
        ReportCase{"SwappedPairOneByOne",
                   39,
                   {{10, 0, report(0, 9)}, {12, 0, report(0, 1)}, {11, 1, "", kStale}, {13}}},
        ReportCase{"StaleAcrossTheWrap",
                   40,
                   {{254, 0, report(0, 253)}, {1, 0, report(0, 2)}, {249, 1, "", kStale}, {2}}},
        // A stale echo alone reports latency and leaves the expected frame as it was.
        ReportCase{"StaleEcho", 30, {{1}, {2, 1, report(1, 0)}, {3}}},
        ReportCase{"FirstFrameZero", 31, {{0, 0, report(0, 255)}, {1}}},
        ReportCase{"StaleEchoAndSkipped", 32, {{1}, {5, 2, report(2, 3)}, {6}}}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// The ping counter wraps from 255 to 0 in the 256th datagram, and a latency across the wrap
// (sent 1, echo 255) is 2.
TEST(FelsbotLink, PingWrapsAndLatencyCountsAcrossTheWrap) {
    Session s(33);
    ASSERT_TRUE(s.keysWithPing(1));
    for (int pass = 1; pass <= 256; ++pass) {
        const uint8_t sent = static_cast<uint8_t>(pass);
        s.frame(sent, sent);
        ASSERT_TRUE(s.keysWithPing(static_cast<uint8_t>(pass + 1))) << "pass " << pass;
    }
    EXPECT_EQ(s.player.out(), "");
    // Pass 257 sent ping 1; its frame echoes 255.
    s.frame(1, 255);
    ASSERT_TRUE(s.keysWithPing(2));
    EXPECT_EQ(s.player.out(), report(2, 0));
}

// After a successful short read errno is whatever earlier calls left in it. Observed: 0, since
// nothing in the player's run has set it by then; the message therefore reads "Fehler 0".
TEST(FelsbotLink, ShortDatagramFromServerEndsThePlayer) {
    Session s(34);
    ASSERT_TRUE(s.keysWithPing(1));
    ASSERT_TRUE(s.player.stop(kWaitMs));
    s.frame(1, 1, 1000);
    s.frame(1, 1);  // a good frame behind it does not save the player
    s.player.resume();
    EXPECT_EQ(s.player.waitExit(kWaitMs), 1);
    EXPECT_EQ(s.player.err(), "Fehler 0 bei recvfrom().\n");
    EXPECT_EQ(s.player.out(), "");
    EXPECT_FALSE(s.server.receive(0)) << "answered after a short datagram";
}

TEST(FelsbotLink, LongDatagramIsCutToTheFrame) {
    Session s(35);
    ASSERT_TRUE(s.keysWithPing(1));
    s.frame(7, 1, 2000, 0xEE);
    ASSERT_TRUE(s.keysWithPing(2));
    EXPECT_EQ(s.player.out(), report(0, 6));
    s.frame(8, 2);
    ASSERT_TRUE(s.keysWithPing(3));
    EXPECT_EQ(s.player.out(), report(0, 6));
    EXPECT_TRUE(s.player.running());
}

TEST(FelsbotLink, IgnoresDatagramsFromOtherAddresses) {
    Session s(36);
    UdpSocket stranger(loopback::strangerAddress(s.server.address()), 0);
    ASSERT_TRUE(s.keysWithPing(1));

    // A full frame and a short datagram from a stranger: no answer, no report, no failure.
    stranger.sendTo(frameDatagram(50, 1), s.playerAddress);
    stranger.sendTo(frameDatagram(51, 1, 1000), s.playerAddress);
    EXPECT_TRUE(s.quiet());
    EXPECT_TRUE(s.player.running());

    // Play goes on with the server's frame 1, which is just what was expected.
    s.frame(1, 1);
    ASSERT_TRUE(s.keysWithPing(2));

    // A short stranger datagram queued behind a good frame does not spoil it.
    ASSERT_TRUE(s.player.stop(kWaitMs));
    s.frame(2, 2);
    stranger.sendTo(frameDatagram(52, 2, 1000), s.playerAddress);
    s.player.resume();
    ASSERT_TRUE(s.keysWithPing(3));
    EXPECT_TRUE(s.quiet());
    EXPECT_EQ(s.player.out(), "");
    EXPECT_EQ(s.player.err(), "");
    EXPECT_TRUE(s.player.running());
}

// The server is its address and its port: another port of the same address is a stranger, whose
// short datagrams end nothing and whose frames are never taken.
TEST(FelsbotLink, IgnoresDatagramsFromOtherPortsOfTheServersAddress) {
    Session s(19);
    UdpSocket otherPort(s.server.address(), 0);
    ASSERT_TRUE(s.keysWithPing(1));

    otherPort.sendTo(frameDatagram(1, 1, 1000), s.playerAddress);
    otherPort.sendTo(frameDatagram(50, 1), s.playerAddress);
    otherPort.sendTo(frameDatagram(51, 1, 0), s.playerAddress);
    EXPECT_TRUE(s.quiet());
    EXPECT_TRUE(s.player.running());

    // The server's frame 1 is just what was expected: no report.
    s.frame(1, 1);
    ASSERT_TRUE(s.keysWithPing(2));

    // Queued behind and before a good frame, in one drain.
    ASSERT_TRUE(s.player.stop(kWaitMs));
    otherPort.sendTo(frameDatagram(60, 2, 1), s.playerAddress);
    s.frame(2, 2);
    otherPort.sendTo(frameDatagram(61, 2), s.playerAddress);
    otherPort.sendTo(frameDatagram(62, 2, 1025), s.playerAddress);
    s.player.resume();
    ASSERT_TRUE(s.keysWithPing(3));
    EXPECT_TRUE(s.quiet());
    EXPECT_EQ(s.player.out(), "");
    EXPECT_EQ(s.player.err(), "");
    EXPECT_TRUE(s.player.running());
}

}  // namespace
