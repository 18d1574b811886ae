// Stale frames. A frame that is not newer than the newest frame processed (a copy of it, or one
// of the few frames before it that arrives after it) is stale: the frame loop does not decode it,
// and a drain of the socket keeps the newer of two frames. The 8-bit frame number alone cannot
// tell a frame two older from one after a run of 254 lost frames, so the echo decides where it
// could be either: a frame numbered as the newest or up to kStaleWindowFrames below it is stale
// unless its echo is newer than the newest frame's, since the server's echo never goes back and
// a frame sent before another cannot echo a later ping. Runs of lost frames keep their count,
// long ones too, except a run of 247 to 255 frames in which no keys datagram of the player
// reached the server: such a frame echoes no newer ping and is taken for stale, along with the
// frames after it up to the end of the window. After a run that long the count was already off
// by the frames it held beyond 255, and a frame older than the newest would otherwise throw every
// track 254 frames ahead.
#pragma once

#include <cstdint>

#include "link/protocol.h"

// Frames this many or fewer below the newest are stale unless their echo is newer.
inline constexpr int kStaleWindowFrames = 8;

// Whether `frame` is stale after the newest frame processed, numbered `newest`, which echoed
// `newestEcho`.
inline bool isStaleFrame(const FramePacket& frame, uint8_t newest, uint8_t newestEcho) {
    // Frame numbers and pings are 8-bit counters: their differences are taken modulo 256.
    const auto ahead = static_cast<uint8_t>(frame.frameNumber - newest);
    if (ahead != 0 && ahead < 256 - kStaleWindowFrames) return false;
    // A repeat or a few frames back, unless the echo moved on: the ping the frame echoes lies
    // 1 to 127 pings after the newest frame's.
    const auto echoAhead = static_cast<uint8_t>(frame.ping - newestEcho);
    return echoAhead == 0 || echoAhead > 127;
}

// Whether frame `later`, read after `held` in the same drain of the socket, is the newer of the
// two: a drain keeps the newest frame, not the last one read.
inline bool replacesFrame(const FramePacket& later, const FramePacket& held) {
    return !isStaleFrame(later, held.frameNumber, held.ping);
}
