// The per-frame work of the frame loop, as one step on a received frame: the frame-number and
// ping bookkeeping, the report line, decoding and the control step. ServerLink::run calls it
// between its send and its wait; the same code runs a player without a socket.
//
// A stale frame (link/stale_frame.h) is not decoded, reaches no control step, prints nothing and
// changes no count.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ai/ai.h"
#include "link/answer_timing.h"
#include "link/protocol.h"
#include "link/stale_frame.h"
#include "screen/screen.h"

class FrameStep {
  public:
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
