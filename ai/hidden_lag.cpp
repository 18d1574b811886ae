#include "ai/hidden_lag.h"

#include <algorithm>

#include "link/protocol.h"

namespace {

// Heading steps that keys turn by in one frame: left adds one, right takes one away, both
// together turn nothing.
int turnOf(uint8_t keys) {
    return ((keys & KeysPacket::kLeft) != 0 ? 1 : 0) - ((keys & KeysPacket::kRight) != 0 ? 1 : 0);
}

// The ring slot of stamp `s`, also for stamps below 0.
int slotOf(int32_t s) {
    const int slot = s % kLagRingStamps;
    return slot < 0 ? slot + kLagRingStamps : slot;
}

}  // namespace

void HiddenLagEstimate::record(int32_t stamp, bool press) {
    Slot& slot = ring_[slotOf(stamp)];
    slot.stamp = stamp;
    slot.heading = heading_;
    slot.echoFrames = -1;
    slot.press = press;
}

void HiddenLagEstimate::echoed(int latency) {
    // The keys of step i go out in datagram i + 1 (the first datagram precedes every step), and
    // this step's frame echoes datagram steps_ - latency. The keys it shows first took effect
    // in the frame after the last step's at the earliest: the frames between were never seen.
    const int32_t echo = steps_ - latency;
    for (int32_t i = std::max(echoedSteps_, steps_ - kLagRingStamps + 1); i < echo; ++i) {
        const int32_t s = stepStamps_[i % kLagRingStamps];
        Slot& slot = ring_[slotOf(s)];
        if (slot.stamp == s) slot.echoFrames = static_cast<int16_t>(lastStamp_ - s);
    }
    echoedSteps_ = std::max(echoedSteps_, echo);
}

void HiddenLagEstimate::step(int32_t stamp, uint8_t keys, int latency, bool shipPresent) {
    if (lastStamp_ != INT32_MIN) echoed(latency);
    if (lastStamp_ != INT32_MIN) {
        // The game held the last step's keys through the frames never seen: they turned the
        // ship again in each, and pressed nothing new.
        for (int32_t s = lastStamp_ + 1; s < stamp; ++s) {
            heading_ = static_cast<uint8_t>(heading_ + turnOf(lastKeys_));
            record(s, false);
        }
    }
    const bool press = (keys & KeysPacket::kFire) != 0 && (lastKeys_ & KeysPacket::kFire) == 0;
    record(stamp, press);
    stepStamps_[steps_ % kLagRingStamps] = stamp;
    ++steps_;
    heading_ = static_cast<uint8_t>(heading_ + turnOf(keys));
    lastKeys_ = keys;
    lastStamp_ = stamp;
    if (!shipPresent) {
        // The ship comes back with a heading of its own: what was counted before says nothing
        // about the heading after.
        lastAbsent_ = stamp;
        windowCount_ = 0;
    }
}

void HiddenLagEstimate::shot(int32_t shown, uint8_t row) {
    Shot s;
    // The presses of this ship's life that the shot can have come from, the latest first.
    for (int32_t p = shown; p >= shown - (kMaxKeysDelayFrames + kMaxHiddenLagFrames); --p) {
        if (p <= lastAbsent_ || s.count == kLagCandidates) break;
        const Slot& slot = ring_[slotOf(p)];
        if (slot.stamp != p || !slot.press || slot.echoFrames < 0) continue;
        const int lag = shown - p - slot.echoFrames;
        if (lag < 0 || lag > kMaxHiddenLagFrames) continue;
        s.candidates[s.count++] = {static_cast<uint8_t>(lag),
                                   static_cast<uint8_t>(row - slot.heading)};
    }
    // A shot that no press of the player explains (not the player's after all, or fired
    // before the ship came back) says nothing.
    if (s.count == 0) return;
    window_[windowNext_] = s;
    windowNext_ = (windowNext_ + 1) % kLagFitShots;
    windowCount_ = std::min(windowCount_ + 1, kLagFitShots);

    // Shots that no lag explains together with the newest are from before a change of the lag
    // (or odd ones): the window keeps the newest shots that one lag still explains.
    int lag = -1;
    for (; windowCount_ > 1; --windowCount_) {
        int fits = 0;
        lag = fit(&fits);
        if (fits > 0) break;
    }
    if (windowCount_ > 1 && lag >= 0) addSample(lag);
}

int HiddenLagEstimate::fit(int* fits) const {
    const Shot& newest = window_[(windowNext_ + kLagFitShots - 1) % kLagFitShots];
    int found = -1;
    *fits = 0;
    for (int lag = 0; lag <= kMaxHiddenLagFrames; ++lag) {
        bool explained = false;
        for (int c = 0; c < newest.count && !explained; ++c) {
            if (newest.candidates[c].lag != lag) continue;
            const uint8_t offset = newest.candidates[c].offset;
            // Every older shot of the window needs a press with the same lag and offset.
            explained = true;
            for (int back = 2; back <= windowCount_ && explained; ++back) {
                const Shot& older = window_[(windowNext_ + kLagFitShots - back) % kLagFitShots];
                explained = std::any_of(
                    older.candidates, older.candidates + older.count,
                    [&](const Candidate& o) { return o.lag == lag && o.offset == offset; });
            }
        }
        if (explained) {
            ++*fits;
            found = lag;
        }
    }
    return *fits == 1 ? found : -1;
}

void HiddenLagEstimate::addSample(int lag) {
    samples_[sampleNext_] = static_cast<uint8_t>(lag);
    sampleNext_ = (sampleNext_ + 1) % kLagSamples;
    ++fitCount_;
    uint8_t sorted[kLagSamples];
    std::copy(samples_, samples_ + kLagSamples, sorted);
    std::nth_element(sorted, sorted + kLagSamples / 2, sorted + kLagSamples);
    lag_ = sorted[kLagSamples / 2];
}
