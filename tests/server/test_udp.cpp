// The real socket: sizes, senders, deadlines and wake-ups, and a match over loopback with a
// client and a stranger on threads of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/net/match.h"
#include "server/net/udp_transport.h"
#include "tests/server/free_address.h"
#include "tests/server/test_support.h"

namespace fels::test {
namespace {

// A client socket on `address`, port chosen by the system.
struct ClientSocket {
    int fd = -1;
    Endpoint self;
    explicit ClientSocket(uint32_t address) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(address);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        self = {address, ntohs(sa.sin_port)};
    }
    ~ClientSocket() { close(fd); }
    void send(const std::vector<uint8_t>& d, uint32_t serverAddress) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kServerPort);
        to.sin_addr.s_addr = htonl(serverAddress);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // One datagram within `ms`, or an empty vector.
    std::vector<uint8_t> receive(int ms) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        std::vector<uint8_t> d(4096);
        const ssize_t n = recv(fd, d.data(), d.size(), 0);
        d.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return d;
    }
};

TEST(UdpTransport, ReportsSendersRealSizesDeadlinesAndWakeUps) {
    const uint32_t kAddress = freeServerAddress(141);
    SteadyClock clock;
    UdpTransport udp(clock);
    std::string error;
    ASSERT_TRUE(udp.open(kAddress, error)) << error;

    UdpTransport second(clock);
    EXPECT_FALSE(second.open(kAddress, error));
    EXPECT_NE(error.find("address in use"), std::string::npos) << error;

    ClientSocket client(kAddress);
    client.send(keysDatagram(0x40, 1), kAddress);
    client.send(std::vector<uint8_t>(3000, 'z'), kAddress);
    client.send({}, kAddress);
    Datagram d;
    const Nanos soon = clock.now() + 2 * kNanosPerSecond;
    ASSERT_EQ(udp.receive(d, soon), ReceiveResult::Received);
    EXPECT_EQ(d.size, 8u);
    EXPECT_EQ(d.from, client.self);
    ASSERT_EQ(udp.receive(d, soon), ReceiveResult::Received);
    EXPECT_EQ(d.size, 3000u) << "the real length, though only the buffer was kept";
    EXPECT_EQ(d.kept().size(), kReceiveBufferBytes);
    ASSERT_EQ(udp.receive(d, soon), ReceiveResult::Received);
    EXPECT_EQ(d.size, 0u);

    // Nothing queued: a deadline in the past returns at once, a near one when it comes.
    EXPECT_EQ(udp.receive(d, clock.now() - 1), ReceiveResult::Timeout);
    const Nanos deadline = clock.now() + 30 * kNanosPerMs;
    EXPECT_EQ(udp.receive(d, deadline), ReceiveResult::Timeout);
    EXPECT_GE(clock.now(), deadline);

    // A watched descriptor that becomes readable wakes a wait without limit.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    udp.watch(fds[0]);
    std::thread poke([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(write(fds[1], "x", 1), 1);
    });
    EXPECT_EQ(udp.receive(d, kForever), ReceiveResult::Interrupted);
    poke.join();
    close(fds[0]);
    close(fds[1]);

    // The frame goes back to the sender's port.
    udp.send(std::vector<uint8_t>(kFrameDatagramBytes, 7), client.self);
    EXPECT_EQ(client.receive(2000).size(), kFrameDatagramBytes);
    EXPECT_TRUE(udp.error().empty());
}

TEST(UdpTransport, AnAddressThatIsNotOursIsRefused) {
    SteadyClock clock;
    UdpTransport udp(clock);
    std::string error;
    // TEST-NET-1: never an address of this machine. Only bind is tried; nothing is sent.
    EXPECT_FALSE(udp.open(0xc0000201, error));
    EXPECT_NE(error.find("192.0.2.1:1979"), std::string::npos) << error;
}

TEST(UdpMatch, TheClientIsPinnedByAddressAndPortAndFramesFollowIt) {
    const uint32_t kAddress = freeServerAddress(142);
    SteadyClock clock;
    UdpTransport udp(clock);
    std::string error;
    ASSERT_TRUE(udp.open(kAddress, error)) << error;
    ScriptRules rules;
    MatchOptions options;
    options.frames = 300;
    options.abortNs = 5 * kNanosPerSecond;
    options.clientDeadline = true;  // bounded even if the client never shows up
    MatchResult result;
    std::thread server([&] { result = Match(options, rules, udp, clock).run(); });

    ClientSocket client(kAddress);
    ClientSocket stranger(kAddress);  // same address, other port
    // Junk before the first keys, then the keys that pin the client, then a stranger.
    for (size_t size : {0, 7, 9, 38, 1026}) client.send(std::vector<uint8_t>(size, 'z'), kAddress);
    client.send(nameDatagram({'u', 'd', 'p'}), kAddress);
    client.send(keysDatagram(0x40, 1), kAddress);
    uint8_t ping = 1;
    std::vector<uint8_t> numbers;
    for (int n = 0; n < 300; ++n) {
        const auto frame = client.receive(3000);
        ASSERT_EQ(frame.size(), kFrameDatagramBytes) << "frame " << n;
        numbers.push_back(frame[kFrameNumberOffset]);
        EXPECT_EQ(frame[kFramePingOffset], ping) << "frame " << n;
        EXPECT_EQ(listFrame(frame), static_cast<uint32_t>(n));
        if (n == 10) {
            // A stranger that plays along gets nothing and changes nothing.
            stranger.send(keysDatagram(0x52, 99), kAddress);
            stranger.send(std::vector<uint8_t>(3, 0), kAddress);
        }
        if (n + 1 < 300)
            client.send(keysDatagram(static_cast<uint8_t>(0x40 | (n & 0x18)), ++ping), kAddress);
    }
    server.join();
    EXPECT_TRUE(stranger.receive(50).empty());
    EXPECT_EQ(result.end, EndReason::FrameLimit);
    EXPECT_EQ(result.framesPlayed, 300u);
    EXPECT_EQ(result.client, client.self);
    EXPECT_EQ(result.name, "udp");
    EXPECT_EQ(result.ignoredInvalid, 5u);
    EXPECT_EQ(result.ignoredStrangers, 2u);
    EXPECT_EQ(numbers[255], 255);
    EXPECT_EQ(numbers[256], 0);
    EXPECT_EQ(numbers[299], 299 - 256);
    for (size_t i = 0; i < rules.applied.size(); ++i)
        EXPECT_EQ(rules.applied[i], 0x40 | (i & 0x18)) << "step " << i;
}

}  // namespace
}  // namespace fels::test
