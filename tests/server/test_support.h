// Small rules that show in every display list which keys made the frame, and a scripted
// client on the in-process network, for driving a Match exactly.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "server/net/match.h"
#include "server/net/net_constants.h"
#include "server/net/sim_network.h"

namespace fels::test {

// Display list: start word by parity, then the frame counter (u32) and the keys byte that
// made this frame (0 in frame 0), then a halt.
class ScriptRules : public Rules {
  public:
    // `stepCost` (frame made → virtual time the step takes) stands for a slow game.
    explicit ScriptRules(uint32_t overAtFrame = UINT32_MAX, SimNetwork* net = nullptr,
                         std::function<Nanos(uint32_t)> stepCost = nullptr)
        : overAt_(overAtFrame), net_(net), stepCost_(std::move(stepCost)) {}
    void step(uint8_t keys) override {
        ++frame_;
        lastKeys_ = keys;
        applied.push_back(keys);
        if ((keys & kKeyFire) != 0) ++stats_.shotsFired;
        stats_.score += 10;
        if (net_ != nullptr && stepCost_) net_->elapse(stepCost_(frame_));
    }
    void writeDisplayList(std::span<uint8_t, list::kDisplayListBytes> out) const override {
        std::fill(out.begin(), out.end(), uint8_t{0});
        const uint16_t start = (frame_ % 2 == 0) ? 0xE001 : 0xE201;
        out[0] = start & 0xff;
        out[1] = start >> 8;
        std::memcpy(&out[2], &frame_, 4);
        out[6] = lastKeys_;
        out[8] = 0x00;
        out[9] = 0xB0;
    }
    GameStats stats() const override { return stats_; }
    int ships() const override { return 3; }
    bool over() const override { return frame_ >= overAt_; }

    std::vector<uint8_t> applied;  // keys of every step, in order

  private:
    uint32_t frame_ = 0;
    uint8_t lastKeys_ = 0;
    uint32_t overAt_;
    SimNetwork* net_;
    std::function<Nanos(uint32_t)> stepCost_;
    GameStats stats_;
};

inline uint32_t listFrame(const std::vector<uint8_t>& d) {
    uint32_t f;
    std::memcpy(&f, &d[2], 4);
    return f;
}
inline uint8_t listKeys(const std::vector<uint8_t>& d) {
    return d[6];
}

inline std::vector<uint8_t> keysDatagram(uint8_t keys, uint8_t ping) {
    std::vector<uint8_t> d = {'z', 'q', 'k', 'e', 'y', 's', keys, ping};
    return d;
}

inline std::vector<uint8_t> nameDatagram(const std::vector<uint8_t>& name) {
    std::vector<uint8_t> d(kNameDatagramBytes, 0);
    std::memcpy(d.data(), "zqname", 6);
    if (!name.empty())
        std::memcpy(d.data() + 6, name.data(), std::min(name.size(), kNameFieldBytes));
    return d;
}

inline constexpr Endpoint kServerAt{0x7f000001, kServerPort};
inline constexpr Endpoint kClientAt{0x7f000001, 40000};
inline constexpr Endpoint kStrangerAt{0x7f000001, 40001};

// A client on a SimNetwork that answers frames as told. The keys of answer i are keysFor(i);
// its ping counter goes up by one per datagram, the first (pinning) datagram carrying 1.
struct SimClient {
    struct Seen {
        Nanos at;
        uint8_t number;  // frame number byte
        uint8_t echo;    // ping byte
        uint32_t frame;  // frame counter of the rules
        uint8_t keys;    // keys that made the frame
    };
    enum class Mode {
        Batch,         // one answer per batch, after reading it all (felsbot's way)
        EachDatagram,  // one answer per datagram read, each `gapNs` after the previous one
        Silent,
    };

    Mode mode = Mode::Batch;
    Nanos delayNs = 0;  // from reading a frame to the answer's arrival
    Nanos gapNs = 0;
    // Stop answering after this many answers.
    uint64_t maxAnswers = UINT64_MAX;
    std::function<uint8_t(uint64_t)> keysFor = [](uint64_t i) {
        return static_cast<uint8_t>(kIdleKeys | (i & 0x1f));
    };

    std::vector<Seen> seen;
    std::vector<uint8_t> answeredKeys;  // keys sent, in order (without the first datagram)
    std::vector<Nanos> answerArrivals;
    std::vector<Nanos> answerMadeAt;      // when the client read the frame it answers
    std::vector<uint32_t> answeredFrame;  // frame counter of the frame each answer answers
    std::vector<uint8_t> answerPings;
    uint8_t ping = 0;

    void join(SimNetwork& net, Endpoint self = kClientAt) {
        net.post(self, keysDatagram(kIdleKeys, ++ping), net.now());
        net.addPeer(self, [this, self](SimNetwork& n, std::span<const SimNetwork::Sent> batch) {
            Nanos t = n.now() + delayNs;
            for (const auto& s : batch) {
                seen.push_back({s.at, s.bytes[kFrameNumberOffset], s.bytes[kFramePingOffset],
                                listFrame(s.bytes), listKeys(s.bytes)});
                if (mode == Mode::EachDatagram) {
                    answer(n, self, t, listFrame(s.bytes));
                    t += gapNs;
                }
            }
            if (mode == Mode::Batch) {
                uint32_t newest = 0;
                for (const auto& b : batch) newest = std::max(newest, listFrame(b.bytes));
                answer(n, self, t, newest);
            }
        });
    }

    void answer(SimNetwork& n, const Endpoint& self, Nanos at, uint32_t frame = 0) {
        if (mode == Mode::Silent || answeredKeys.size() >= maxAnswers) return;
        const uint8_t k = keysFor(answeredKeys.size());
        answeredKeys.push_back(k);
        answerArrivals.push_back(at);
        answerMadeAt.push_back(n.now());
        answeredFrame.push_back(frame);
        answerPings.push_back(++ping);
        n.post(self, keysDatagram(k, ping), at);
    }
};

}  // namespace fels::test
