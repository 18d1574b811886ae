// Fuzz target: the player's datagram handling in the link, drainNewestFrame then the frame step,
// over any sequence of datagrams from the server and from strangers, through a scripted socket.
//
// Input: records, each an op byte and its bytes.
//   bits 0-1  sender: 0 the server (its address, port 1979), 1 the server's address from another
//             port, 2 another address from port 1979, 3 another address and port
//   bits 2-3  0: a datagram; 1: a wake-up without data (EINTR); 2: one that finds nothing queued
//             (EAGAIN); 3: a failed read (ECONNREFUSED)
//   bit 4     a datagram of the frame's 1026 bytes; else a u16 length follows (0..2047)
//   bit 7     the last record of its batch
//   A datagram then takes three bytes: the byte its display list is filled with, the frame
//   number and the echoed ping (each written where the datagram reaches).
// A batch is what is queued when the player waits; the next batch arrives when nothing of this
// one is left. Bytes the input lacks are zero.
//
// Beyond not crashing or hanging: each drain hands the frame step a whole frame from the server,
// byte for byte the newest of those it read (replacesFrame), never a stranger's; a drain
// ends in a read failure exactly when it read a failed read or a datagram from the server
// shorter than a frame, and at that datagram. Strangers' datagrams of any size end nothing.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "link/frame_drain.h"
#include "link/frame_step.h"
#include "link/stale_frame.h"

namespace {

constexpr uint32_t kServerAddress = 0x0100007f;  // 127.0.0.1 in network byte order
constexpr size_t kMaxDatagramBytes = 2047;

enum class Kind { Datagram, Interrupted, NothingQueued, Failed };

struct Event {
    Kind kind = Kind::Datagram;
    sockaddr_in from{};
    std::vector<uint8_t> bytes;

    bool fromServer() const {
        return from.sin_addr.s_addr == kServerAddress && from.sin_port == htons(kServerPort);
    }
};

sockaddr_in senderOf(int which) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = which < 2 ? kServerAddress : which == 2 ? 0x0200007f : 0x0100000a;
    a.sin_port = htons(which == 0 || which == 2 ? kServerPort : 40000 + which);
    return a;
}

// Reads the input front to back; past its end every byte is zero.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

std::vector<std::vector<Event>> readBatches(Reader& in) {
    std::vector<std::vector<Event>> batches(1);
    while (!in.done()) {
        const uint8_t op = in.byte();
        Event e;
        e.from = senderOf(op & 3);
        e.kind = static_cast<Kind>((op >> 2) & 3);
        if (e.kind == Kind::Datagram) {
            size_t size = sizeof(FramePacket);
            if ((op & 0x10) == 0) {
                size = in.byte();
                size = (size | static_cast<size_t>(in.byte()) << 8) & kMaxDatagramBytes;
            }
            const uint8_t fill = in.byte();
            e.bytes.assign(size, fill);
            const uint8_t number = in.byte();
            const uint8_t ping = in.byte();
            if (size > offsetof(FramePacket, frameNumber))
                e.bytes[offsetof(FramePacket, frameNumber)] = number;
            if (size > offsetof(FramePacket, ping)) e.bytes[offsetof(FramePacket, ping)] = ping;
        }
        batches.back().push_back(e);
        if ((op & 0x80) != 0) batches.emplace_back();
    }
    if (batches.back().empty()) batches.pop_back();
    return batches;
}

// The wait of a player when nothing more will ever arrive.
struct NothingMoreArrives {};

// A socket that holds one batch at a time, for drainNewestFrame.
class ScriptedSocket {
  public:
    explicit ScriptedSocket(std::vector<std::vector<Event>> batches)
        : batches_(std::move(batches)) {}

    void wait() {
        if (queued()) return;
        if (batch_ + 1 >= batches_.size()) throw NothingMoreArrives{};
        ++batch_;
        next_ = 0;
    }
    ssize_t receive(void* buffer, size_t size, sockaddr_in& from, socklen_t& fromLength) {
        if (!queued()) {
            errno = EAGAIN;
            return -1;
        }
        const Event& e = batches_[batch_][next_++];
        consumed.push_back(&e);
        switch (e.kind) {
            case Kind::Interrupted:
                errno = EINTR;
                return -1;
            case Kind::NothingQueued:
                errno = EAGAIN;
                return -1;
            case Kind::Failed:
                errno = ECONNREFUSED;
                return -1;
            case Kind::Datagram:
                break;
        }
        const size_t n = std::min(size, e.bytes.size());
        if (n > 0) std::memcpy(buffer, e.bytes.data(), n);
        FUZZ_CHECK(fromLength >= sizeof from);
        from = e.from;
        fromLength = sizeof from;
        return static_cast<ssize_t>(n);
    }
    bool pending() const { return queued() && batches_[batch_][next_].kind == Kind::Datagram; }

    std::vector<const Event*> consumed;  // by the current drain, in order

  private:
    bool queued() const { return batch_ < batches_.size() && next_ < batches_[batch_].size(); }

    std::vector<std::vector<Event>> batches_;
    size_t batch_ = 0;
    size_t next_ = 0;
};

// What one drain must give, from what it read.
void checkDrain(const std::vector<const Event*>& read, DrainResult result,
                const FramePacket& packet, bool morePending) {
    FUZZ_CHECK(!read.empty());
    for (size_t i = 0; i < read.size(); ++i) {
        const Event& e = *read[i];
        const bool fails = e.kind == Kind::Failed || (e.kind == Kind::Datagram && e.fromServer() &&
                                                      e.bytes.size() < sizeof(FramePacket));
        if (fails) {
            FUZZ_CHECK(result == DrainResult::ReadFailed);
            FUZZ_CHECK(i + 1 == read.size());
            return;
        }
    }
    FUZZ_CHECK(result == DrainResult::Frame);
    const Event* newest = nullptr;
    FramePacket held{};
    for (const Event* e : read) {
        if (e->kind != Kind::Datagram || !e->fromServer()) continue;
        FramePacket f;
        std::memcpy(&f, e->bytes.data(), sizeof f);
        if (newest == nullptr || replacesFrame(f, held)) {
            newest = e;
            held = f;
        }
    }
    FUZZ_CHECK(newest != nullptr);
    FUZZ_CHECK(std::memcmp(&packet, newest->bytes.data(), sizeof packet) == 0);
    // A drain stops at a wake-up with a frame in hand, when nothing more is queued, or once it
    // has read kMaxDrainDatagrams since the first frame.
    size_t sinceFrame = 0;
    for (const Event* e : read)
        if (sinceFrame > 0 || (e->kind == Kind::Datagram && e->fromServer())) ++sinceFrame;
    FUZZ_CHECK(sinceFrame <= static_cast<size_t>(kMaxDrainDatagrams));
    FUZZ_CHECK(read.back()->kind != Kind::Datagram || !morePending ||
               sinceFrame == static_cast<size_t>(kMaxDrainDatagrams));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Large; only its address is used, since the frame step's decisions come from the lambda.
    static const auto control = std::make_unique<AIControl>();
    Reader in(data, size);
    ScriptedSocket socket(readBatches(in));
    FrameStep step(*control);
    bool decided = true;
    try {
        for (;;) {
            if (decided) step.nextKeys();
            socket.consumed.clear();
            FramePacket packet;
            std::memset(&packet, 0xA5, sizeof packet);
            const DrainResult result = drainNewestFrame(socket, kServerAddress, packet);
            checkDrain(socket.consumed, result, packet, socket.pending());
            if (result == DrainResult::ReadFailed) return 0;  // the player ends here
            int calls = 0;
            decided = step.receiveWith(packet, [&](const GameStatus&, int lost, int latency) {
                FUZZ_CHECK(lost >= 0 && lost <= 255 && latency >= 0 && latency <= 255);
                ++calls;
                return KeysPacket{};
            });
            FUZZ_CHECK(calls == (decided ? 1 : 0));
        }
    } catch (const NothingMoreArrives&) {
        // The player would wait for ever: the input is over.
    }
    return 0;
}
