/*
 * Plays a lockstep match one answer at a time by taking the network's place: the match reads its
 * keys from CallerEnd and sends its frames back to it. A step queues one answer, advances the
 * match so that it can read it, then goes on advancing until a frame has gone out or the match has
 * ended. CallerEnd holds one queued answer and the newest frame alone, so answers and frames have
 * to alternate. reset() must come before step(), which needs a running match.
 */
#include "python/env_game.h"

#include <cassert>
#include <cstring>

namespace felspy {

fels::ReceiveResult CallerEnd::receive(fels::Datagram& out, fels::Nanos deadline) {
    if (queued_) {
        queued_ = false;
        KeysPacket k;
        k.keys = keys_;
        k.ping = ping_;
        arena::putKeysDatagram(k, out);
        return fels::ReceiveResult::Received;
    }
    // Nothing arrives before the caller has seen another frame.
    if (deadline == fels::kForever) return fels::ReceiveResult::Interrupted;
    // The clock jumps to the deadline instead of sleeping, and does not go back for an earlier
    // one.
    if (deadline > now_) now_ = deadline;
    return fels::ReceiveResult::Timeout;
}

void CallerEnd::send(std::span<const uint8_t> bytes, const fels::Endpoint& to) {
    assert(to == arena::PlayerEnd::kAddress && bytes.size() == newest_.size());
    (void)to;
    std::memcpy(newest_.data(), bytes.data(), newest_.size());
    sent_ = true;
}

void CallerEnd::answer(uint8_t keys, uint8_t ping) {
    assert(!queued_);
    keys_ = keys;
    ping_ = ping;
    queued_ = true;
}

void EnvGame::reset(uint64_t seed, fels::RecordingWriter* recording) {
    // The old match was built on the rules, the end and the recorder replaced below, so it goes
    // before them.
    match_.reset();
    seed_ = seed;
    fels::GameOptions options;
    options.continueAfterGameOver = conditions_.continueAfterGameOver;
    rules_ = std::make_unique<fels::GameRules>(seed, options);
    end_ = CallerEnd();
    recorder_.reset();
    observers_ = fels::ObserverList();
    fels::MatchObserver* observer = nullptr;
    if (recording != nullptr) {
        recording->header(arena::recordingHeader(seed, conditions_));
        recorder_.emplace(*recording);
        observer = &*recorder_;
    }
    match_ = std::make_unique<fels::Match>(arena::matchOptions(seed, conditions_), *rules_, end_,
                                           end_, observer);
    // felsbot's first pass: the idle keys, before any frame.
    ping_ = 1;
    end_.answer(KeysPacket::kAlways, ping_);
    const bool going = match_->start();
    (void)going;
    frameIndex_ = 0;
    playToNextFrame();
}

void EnvGame::playToNextFrame() {
    for (;;) {
        if (end_.takeSent()) {
            frameIndex_ = match_->frame();
            return;
        }
        if (match_->ended()) return;
        match_->advance();
    }
}

StepOutcome EnvGame::step(uint8_t keys) {
    assert(running());
    const int64_t before = rules_->game().stats().score;
    const uint64_t droppedBefore = match_->result().framesDropped;
    // ping_ is one byte wide, so 255 is followed by 0.
    ++ping_;
    end_.answer(keys, ping_);
    match_->advance();
    playToNextFrame();
    StepOutcome o;
    o.reward = rules_->game().stats().score - before;
    o.lost = static_cast<uint32_t>(match_->result().framesDropped - droppedBefore);
    if (match_->ended()) {
        o.terminated = match_->result().end == fels::EndReason::GameOver;
        o.truncated = !o.terminated;
    }
    return o;
}

}  // namespace felspy
