// The per-frame work of the frame loop, as one step on a received frame: the frame-number and
// ping bookkeeping, the report line, decoding and the control step. ServerLink::run calls it
// between its send and its wait; the same code runs a player without a socket.
//
// Stale frames. A frame that is not newer than the newest frame processed (a copy of it, or one
// of the few frames before it that arrives after it) is stale: it is not decoded, reaches no
// control step, prints nothing and changes no count. The 8-bit frame number alone cannot tell a
// frame two older from one after a run of 254 lost frames, so the echo decides where it could be
// either: a frame numbered as the newest or up to kStaleWindowFrames below it is stale unless
// its echo is newer than the newest frame's, since the server's echo never goes back and a frame
// sent before another cannot echo a later ping. Runs of lost frames keep their count, long ones
// too, except a run of 247 to 255 frames in which no keys datagram of the player reached the
// server: such a frame echoes no newer ping and is taken for stale, along with the frames after
// it up to the end of the window. After a run that long the count was already off by the
// frames it held beyond 255, and a frame older than the newest would otherwise throw every
// track 254 frames ahead.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ai/ai.h"
#include "link/answer_timing.h"
#include "link/protocol.h"
#include "screen/screen.h"

class FrameStep {
  public:
    // Frames this many or fewer below the newest are stale unless their echo is newer.
    static constexpr int kStaleWindowFrames = 8;

    // `ai` decides every frame; report lines go to `report` (standard output in felsbot;
    // nullptr writes none). Both must outlive the step.
    explicit FrameStep(AIControl& ai, std::FILE* report = nullptr) : ai_(ai), report_(report) {}

    // The keys datagram to send at the start of a pass: the ping counter moves on by one.
    const KeysPacket& nextKeys() {
        ++keysPacket_.ping;
        return keysPacket_;
    }
    // The same for a datagram that leaves at `at` (monotonic nanoseconds), for the timing.
    const KeysPacket& nextKeys(AnswerTiming::Nanos at) {
        nextKeys();
        timing_.keysSent(at, keysPacket_.ping);
        return keysPacket_;
    }
    // One received frame. A stale one changes nothing and gives false: nothing new was decided,
    // so the loop sends nothing before its next wait. Any other counts the lost frames and the
    // latency, writes the report line when either shows, decodes the list, takes the control
    // step's keys for the next send and gives true.
    bool receive(const FramePacket& frame) {
        return receiveWith(frame, [this](const GameStatus& status, int lost, int latency) {
            return ai_.process(status, lost, latency);
        });
    }
    // The same for a frame that arrived at `at` (monotonic nanoseconds): the timing learns when
    // answers reach the server and when the next one is to leave (leaveAt).
    bool receive(const FramePacket& frame, AnswerTiming::Nanos at) {
        if (!account(frame)) return false;
        timing_.frameArrived(at, lost_, frame.ping);
        decodeScreen(frame.vectorRam, status_);
        keysPacket_.keys = ai_.process(status_, lost_, latency_).keys;
        return true;
    }
    // The same with `decide(status, lost, latency)`, which returns a KeysPacket, in place of the
    // control step (tests put other searches there).
    template <class Decide>
    bool receiveWith(const FramePacket& frame, Decide&& decide) {
        if (!account(frame)) return false;
        decodeScreen(frame.vectorRam, status_);
        keysPacket_.keys = decide(status_, lost_, latency_).keys;
        return true;
    }

    // Whether `frame` is stale after the newest frame processed, numbered `newest`, which echoed
    // `newestEcho`.
    static bool isStale(const FramePacket& frame, uint8_t newest, uint8_t newestEcho);
    // Whether frame `later`, read after `held` in the same drain of the socket, is the newer of
    // the two: the drain keeps the newest frame, not the last one read.
    static bool replaces(const FramePacket& later, const FramePacket& held) {
        return !isStale(later, held.frameNumber, held.ping);
    }

    const KeysPacket& keysPacket() const { return keysPacket_; }  // the next datagram but its ping
    const GameStatus& status() const { return status_; }  // the frame last processed, decoded
    int lost() const { return lost_; }        // frames skipped before the last frame, 0..255
    int latency() const { return latency_; }  // keys datagrams the last frame's echo lags, 0..255
    // When the answer decided last, ready at `ready`, is to leave: `ready` unless the timing
    // holds answers off the edge of an interval (never without times).
    AnswerTiming::Nanos leaveAt(AnswerTiming::Nanos ready) { return timing_.leaveAt(ready); }
    const AnswerTiming& timing() const { return timing_; }

  private:
    // The frame and ping bookkeeping of one received frame, with its report line; false for a
    // stale frame, which it leaves alone.
    bool account(const FramePacket& frame);

    AIControl& ai_;
    std::FILE* report_;
    KeysPacket keysPacket_;    // its ping byte is the loop's ping counter
    bool seenFrame_ = false;   // a frame was processed: the two below hold
    uint8_t newestFrame_ = 0;  // number of the newest frame processed; the next is expected
    uint8_t newestEcho_ = 0;   // the ping that frame echoed
    GameStatus status_;
    int lost_ = 0;
    int latency_ = 0;
    AnswerTiming timing_;
};
