// The per-frame work of the frame loop, as one step on a received frame: the frame-number and
// ping bookkeeping, the report line, decoding and the control step. ServerLink::run calls it
// between its send and its wait; the same code runs a player without a socket.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ai/ai.h"
#include "link/protocol.h"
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
    // One received frame: counts the lost frames and the latency, writes the report line when
    // either shows, decodes the list and takes the control step's keys for the next send.
    void receive(const FramePacket& frame) {
        receiveWith(frame, [this](const GameStatus& status, int lost) {
            return ai_.process(status, lost);
        });
    }
    // The same with `decide(status, lost)`, which returns a KeysPacket, in place of the control
    // step (tests put other searches there).
    template <class Decide>
    void receiveWith(const FramePacket& frame, Decide&& decide) {
        account(frame);
        decodeScreen(frame.vectorRam, status_);
        keysPacket_.keys = decide(status_, lost_).keys;
    }

    const KeysPacket& keysPacket() const { return keysPacket_; }  // the next datagram but its ping
    const GameStatus& status() const { return status_; }          // the frame last decoded
    int lost() const { return lost_; }        // frames skipped before the last frame, 0..255
    int latency() const { return latency_; }  // keys datagrams the last frame's echo lags, 0..255

  private:
    // The frame and ping bookkeeping of one received frame, with its report line.
    void account(const FramePacket& frame);

    AIControl& ai_;
    std::FILE* report_;
    KeysPacket keysPacket_;      // its ping byte is the loop's ping counter
    uint8_t expectedFrame_ = 0;  // the frame number the next frame should carry
    GameStatus status_;
    int lost_ = 0;
    int latency_ = 0;
};
