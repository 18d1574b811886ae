#include "arena/in_process.h"

#include <cassert>
#include <cstring>

#include "link/stale_frame.h"
#include "server/game_adapter.h"
#include "server/net/observers.h"
#include "server/net/recording_header.h"

namespace arena {

namespace {

// The score at the end of every minute of the match.
class MinuteScores : public fels::MatchObserver {
  public:
    explicit MinuteScores(std::vector<int64_t>& out) : out_(out) {}
    void frameDone(uint32_t frame, const fels::Rules& rules) override {
        if ((frame + 1) % kFramesPerMinute == 0) out_.push_back(rules.stats().score);
    }

  private:
    std::vector<int64_t>& out_;
};

}  // namespace

fels::ServerOptions serverOptions(uint64_t seed, const Conditions& c) {
    fels::ServerOptions o;
    o.seed = seed;
    o.frames = c.frames;
    o.pacing = c.timed ? fels::Pacing::RealTime : fels::Pacing::Lockstep;
    o.continueAfterGameOver = c.continueAfterGameOver;
    o.runPlayer = "felsbot";  // a player the server starts: the client's deadline holds
    o.dropPpm = c.dropPpm;
    o.keysDelayFrames = c.keysDelayFrames;
    o.latencyFrames = c.latencyFrames;
    return o;
}

fels::MatchOptions matchOptions(uint64_t seed, const Conditions& c) {
    return serverOptions(seed, c).matchOptions();
}

fels::RecordingHeader recordingHeader(uint64_t seed, const Conditions& c) {
    const fels::ServerOptions o = serverOptions(seed, c);
    return fels::headerFor(o, o.matchOptions());
}

PlayerEnd::PlayerEnd(AIControl& ai) : step_(ai) {
    inbound_.reserve(4);
    sendKeys();  // felsbot's first pass sends the idle keys before it waits for a frame
}

void PlayerEnd::sendKeys() {
    inbound_.push_back(step_.nextKeys());
}

void PlayerEnd::send(std::span<const uint8_t> bytes, const fels::Endpoint& to) {
    // Only frames go out, and only to the player; of the frames sent before the player reads,
    // it keeps the newest, as felsbot keeps the newest of what is queued.
    assert(to == kAddress && bytes.size() == sizeof newest_);
    (void)to;
    if (frameWaiting_) {
        // A second frame before the player reads (a duplicate, a swapped pair): the newer stays.
        FramePacket sent;
        std::memcpy(&sent, bytes.data(), sizeof sent);
        if (replacesFrame(sent, newest_)) newest_ = sent;
    } else {
        std::memcpy(&newest_, bytes.data(), sizeof newest_);
    }
    frameWaiting_ = true;
}

fels::ReceiveResult PlayerEnd::receive(fels::Datagram& out, fels::Nanos deadline) {
    if (frameWaiting_) {
        frameWaiting_ = false;
        // A stale frame brings no decision, and felsbot then sends nothing.
        if (step_.receive(newest_)) {
            ++framesSeen_;
            sendKeys();
        }
    }
    if (inboundRead_ < inbound_.size()) {
        const KeysPacket& k = inbound_[inboundRead_++];
        if (inboundRead_ == inbound_.size()) {
            inbound_.clear();
            inboundRead_ = 0;
        }
        putKeysDatagram(k, out);
        return fels::ReceiveResult::Received;
    }
    // Nothing can arrive any more before the player sees another frame.
    if (deadline == fels::kForever) return fels::ReceiveResult::Interrupted;
    if (deadline > now_) now_ = deadline;
    return fels::ReceiveResult::Timeout;
}

Played playMatch(uint64_t seed, const Conditions& c, fels::RecordingWriter* recording) {
    Played played;
    played.seed = seed;
    played.scoreByMinute.reserve(c.frames / kFramesPerMinute + 1);

    fels::GameOptions gameOptions;
    gameOptions.continueAfterGameOver = c.continueAfterGameOver;
    fels::GameRules rules(seed, gameOptions);
    // The player's memory is large; one per match, on the heap.
    auto ai = std::make_unique<AIControl>();
    std::optional<PlayerEnd> lockstep;
    std::optional<TimedPlayerEnd> timed;
    fels::Transport* transport = nullptr;
    const fels::Clock* clock = nullptr;
    if (c.timed) {
        transport = &timed.emplace(*ai, c.link, seed);
        clock = &*timed;
    } else {
        transport = &lockstep.emplace(*ai);
        clock = &*lockstep;
    }

    MinuteScores minutes(played.scoreByMinute);
    fels::ObserverList observers;
    // Without a recording the minutes are all there is to see: no list to go through per event.
    fels::MatchObserver* observer = &minutes;
    std::optional<fels::RecordingObserver> recorder;
    if (recording != nullptr) {
        recording->header(recordingHeader(seed, c));
        recorder.emplace(*recording);
        observers.add(&minutes);
        observers.add(&*recorder);
        observer = &observers;
    }
    played.result = fels::Match(matchOptions(seed, c), rules, *transport, *clock, observer).run();
    if (recording != nullptr) recording->end(played.result.framesPlayed, played.result.end);
    return played;
}

}  // namespace arena
