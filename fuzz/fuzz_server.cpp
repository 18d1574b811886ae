// Fuzz target: the server's handling of any datagram. A whole match with the real game rules
// runs on the in-process network and virtual clock; every datagram, from the client and from
// strangers, comes out of the input, and the game steps on whatever keys the match takes.
//
// Input: an 8-byte header, then records.
//   header[0]  bit 0 real time (else lockstep), bit 1 --continue, bits 2-3 keys delay 0..3,
//              bit 4 the match gives up on a client that never comes, bits 5-6 latency 0..3
//   header[1]  frame limit - 1 (1..256 frames)
//   header[2..4]  drop, dup and swap probability, in 255ths
//   header[5]  seed
//   header[6]  frames per second in real time: 1 + 4 × value, at most 1000
//   header[7]  late time-out (1 + low nibble) × 10 ms; abort time-out that × (1 + high nibble)
//   record     op byte, then its bytes:
//     bits 0-1  sender: 0 the client's endpoint, 1 the same address from another port,
//               2 another loopback address, 3 an address of another network
//     bits 2-3  0: u8 length, then that many bytes; 1: u16 real length (up to 65535; bytes
//               given up to what the input holds, so longer datagrams arrive cut off);
//               2: a keys datagram, "zqkeys" and 2 bytes; 3: a name datagram, "zqname" and 32
//     bits 4-6  arrival, 0..7 ms after the frame that it answers
//     bit 7     the last record of its batch
// The first batch arrives before the match starts; batch k arrives once the server has sent
// its k-th batch of frames. Bytes the input lacks are zero.
//
// Beyond not crashing or hanging: frames go only to the client, echo only its pings, and the
// game applies only keys it sent; the recording reads back whole and agrees with the counts;
// the report holds no control character and its JSON is well formed.
#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "format/recording.h"
#include "fuzz/fuzz_check.h"
#include "server/game_adapter.h"
#include "server/net/match.h"
#include "server/net/observers.h"
#include "server/net/report.h"
#include "server/net/sim_network.h"

namespace fels {
namespace {

constexpr Endpoint kServer{0x7f000001, kServerPort};
constexpr std::array<Endpoint, 4> kSenders = {{
    {0x7f000002, 40000},  // the endpoint that normally becomes the client
    {0x7f000002, 40001},
    {0x7f000003, 40000},
    {0x0a000001, 1979},
}};
constexpr size_t kHeaderBytes = 8;
constexpr size_t kMaxFrames = 256;
constexpr uint32_t kMaxFramesPerSecond = 1000;
constexpr Nanos kTimeoutStepNs = 10 * kNanosPerMs;

// Reads the input front to back; past its end every byte is zero.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::vector<uint8_t> bytes(size_t n) {
        const size_t have = at_ < size_ ? std::min(n, size_ - at_) : 0;
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + have);
        at_ += have;
        out.resize(n, 0);
        return out;
    }
    // At most n bytes: as many as the input still holds.
    std::vector<uint8_t> upTo(size_t n) {
        const size_t have = at_ < size_ ? std::min(n, size_ - at_) : 0;
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + have);
        at_ += have;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Outgoing {
    size_t sender = 0;
    std::vector<uint8_t> bytes;
    size_t size = 0;  // real length, at least bytes.size()
    Nanos delay = 0;
};
using Batch = std::vector<Outgoing>;

std::vector<Batch> readBatches(Reader& in) {
    std::vector<Batch> batches(1);
    while (!in.done()) {
        const uint8_t op = in.byte();
        Outgoing o;
        o.sender = op & 3;
        o.delay = ((op >> 4) & 7) * kNanosPerMs;
        switch ((op >> 2) & 3) {
            case 0:
                o.bytes = in.bytes(in.byte());
                break;
            case 1: {
                const size_t real = in.byte() | (in.byte() << 8);
                o.bytes = in.upTo(std::min(real, kReceiveBufferBytes + 16));
                o.size = real;
                break;
            }
            case 2:
                o.bytes = {'z', 'q', 'k', 'e', 'y', 's'};
                for (uint8_t b : in.bytes(2)) o.bytes.push_back(b);
                break;
            case 3:
                o.bytes = {'z', 'q', 'n', 'a', 'm', 'e'};
                for (uint8_t b : in.bytes(kNameFieldBytes)) o.bytes.push_back(b);
                break;
        }
        o.size = std::max(o.size, o.bytes.size());
        batches.back().push_back(std::move(o));
        if ((op & 0x80) != 0) batches.emplace_back();
    }
    return batches;
}

// The real rules, with a log of the keys they were given.
class LoggedRules : public GameRules {
  public:
    using GameRules::GameRules;
    void step(uint8_t keys) override {
        applied.push_back(keys);
        GameRules::step(keys);
    }
    std::vector<uint8_t> applied;
};

// What each sender sent in valid keys datagrams, and which frames reached it.
struct SenderLog {
    std::set<uint8_t> keys;
    std::set<uint8_t> pings;
    size_t frames = 0;
};

// The report of the match, as text and as JSON, shows no control character and is valid JSON.
void checkReport(const MatchResult& r, const MatchOptions& options) {
    MatchReport report;
    report.program = "fuzz";
    report.seed = options.seed;
    report.pacing = options.pacing;
    report.fps = options.fps;
    report.frameLimit = options.frames;
    report.result = r;
    const std::string text = formatReport(report);
    for (char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\n');
    const std::string json = formatReportJson(report);
    FUZZ_CHECK(nlohmann::json::accept(json));
}

void checkRecording(const std::vector<uint8_t>& bytes, const MatchResult& r, size_t framesSent) {
    RecordingReader reader;
    std::string error;
    FUZZ_CHECK(reader.openBytes(bytes, error));
    Record rec;
    size_t sent = 0, dropped = 0, keys = 0;
    while (reader.next(rec)) {
        if (rec.kind == RecordKind::FrameSent) ++sent;
        if (rec.kind == RecordKind::FrameDropped) ++dropped;
        if (rec.kind == RecordKind::KeysReceived) ++keys;
    }
    FUZZ_CHECK(reader.error().empty());
    FUZZ_CHECK(reader.complete());
    FUZZ_CHECK(sent == framesSent);
    FUZZ_CHECK(dropped == r.framesDropped);
    FUZZ_CHECK(keys == r.keysReceived);
}

// The match's options and the game's from the input's header.
MatchOptions readOptions(Reader& in, GameOptions& gameOptions) {
    const uint8_t flags = in.byte();
    MatchOptions options;
    options.pacing = (flags & 1) != 0 ? Pacing::RealTime : Pacing::Lockstep;
    gameOptions.continueAfterGameOver = (flags & 2) != 0;
    options.faults.keysDelayFrames = (flags >> 2) & 3;
    options.clientDeadline = (flags & 16) != 0;
    options.faults.latencyFrames = (flags >> 5) & 3;
    options.frames = 1 + in.byte();
    options.faults.dropPpm = probabilityToPpm(in.byte() / 255.0);
    options.faults.dupPpm = probabilityToPpm(in.byte() / 255.0);
    options.faults.swapPpm = probabilityToPpm(in.byte() / 255.0);
    options.seed = in.byte();
    options.fps = std::min<uint32_t>(1 + 4 * in.byte(), kMaxFramesPerSecond);
    const uint8_t timeouts = in.byte();
    options.lateNs = (1 + (timeouts & 15)) * kTimeoutStepNs;
    options.abortNs = options.lateNs * (1 + (timeouts >> 4));
    return options;
}

using SenderLogs = std::array<SenderLog, kSenders.size()>;

// Frames reached the client alone, the game took only keys the client sent, and the counts
// add up; the frames sent to the client.
size_t checkResult(const MatchResult& r, const MatchOptions& options,
                   const std::vector<uint8_t>& applied, const SenderLogs& logs) {
    size_t framesSent = 0;
    for (size_t i = 0; i < kSenders.size(); ++i) {
        const bool isClient = r.client && *r.client == kSenders[i];
        if (!isClient) FUZZ_CHECK(logs[i].frames == 0);
        framesSent += logs[i].frames;
    }
    if (!r.client) FUZZ_CHECK(r.framesPlayed == 0);
    for (uint8_t k : applied) {
        FUZZ_CHECK(r.client.has_value());
        const size_t c = std::find(kSenders.begin(), kSenders.end(), *r.client) - kSenders.begin();
        FUZZ_CHECK(logs[c].keys.count(k) == 1);
    }
    FUZZ_CHECK(r.framesPlayed <= options.frames);
    FUZZ_CHECK(applied.size() + (r.framesPlayed > 0 ? 1 : 0) == r.framesPlayed);
    if (r.end == EndReason::FrameLimit) FUZZ_CHECK(r.framesPlayed == options.frames);
    FUZZ_CHECK(r.framesDropped + r.framesSwapped <= r.framesPlayed);
    // Every frame played went out once (twice when duplicated) or was dropped, also when the
    // match ended early with the first frame of a swapped pair held.
    FUZZ_CHECK(framesSent + r.framesDropped == r.framesPlayed + r.framesDuplicated);
    if (r.name) {
        FUZZ_CHECK(r.name->size() <= kNameFieldBytes);
        for (char c : *r.name) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
    }
    return framesSent;
}

}  // namespace
}  // namespace fels

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fels;
    Reader in(data, size);
    GameOptions gameOptions;
    const MatchOptions options = readOptions(in, gameOptions);
    static_assert(kHeaderBytes == 8 && kMaxFrames == 256);
    const std::vector<Batch> batches = readBatches(in);

    SimNetwork net(kServer);
    SenderLogs logs;
    size_t nextBatch = 0;
    auto post = [&](const Batch& batch) {
        for (const Outgoing& o : batch) {
            net.post(kSenders[o.sender], o.bytes, net.now() + o.delay, o.size);
            if (o.size == kKeysDatagramBytes && o.bytes.size() == o.size &&
                std::memcmp(o.bytes.data(), "zqkeys", 6) == 0) {
                logs[o.sender].keys.insert(o.bytes[6]);
                logs[o.sender].pings.insert(o.bytes[7]);
            }
        }
    };
    post(batches[nextBatch++]);
    for (size_t i = 0; i < kSenders.size(); ++i) {
        net.addPeer(kSenders[i], [&, i](SimNetwork&, std::span<const SimNetwork::Sent> sent) {
            for (const auto& s : sent) {
                FUZZ_CHECK(s.bytes.size() == kFrameDatagramBytes);
                FUZZ_CHECK(logs[i].pings.count(s.bytes[kFramePingOffset]) == 1);
                ++logs[i].frames;
            }
            if (nextBatch < batches.size()) post(batches[nextBatch++]);
        });
    }
    net.keepLog(false);

    LoggedRules rules(options.seed, gameOptions);
    RecordingWriter recording;  // in memory
    RecordingHeader header;
    header.lockstep = options.pacing == Pacing::Lockstep;
    header.seed = options.seed;
    header.frameLimit = options.frames;
    recording.header(header);
    RecordingObserver recorder(recording);

    Match match(options, rules, net, net, &recorder);
    const MatchResult r = match.run();
    net.flush();
    recording.end(r.framesPlayed, r.end);

    const size_t framesSent = checkResult(r, options, rules.applied, logs);
    checkRecording(recording.bytes(), r, framesSent);

    checkReport(r, options);
    return 0;
}
