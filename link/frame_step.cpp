#include "link/frame_step.h"

bool FrameStep::isStale(const FramePacket& frame, uint8_t newest, uint8_t newestEcho) {
    // Frame numbers and pings are 8-bit counters: their differences are taken modulo 256.
    const auto ahead = static_cast<uint8_t>(frame.frameNumber - newest);
    if (ahead != 0 && ahead < 256 - kStaleWindowFrames) return false;
    // A repeat or a few frames back, unless the echo moved on: the ping the frame echoes lies
    // 1 to 127 pings after the newest frame's.
    const auto echoAhead = static_cast<uint8_t>(frame.ping - newestEcho);
    return echoAhead == 0 || echoAhead > 127;
}

bool FrameStep::account(const FramePacket& frame) {
    if (seenFrame_ && isStale(frame, newestFrame_, newestEcho_)) return false;
    // Before the first frame the frame after 0 is expected, as if frame 0 had been seen.
    const auto expected = static_cast<uint8_t>(newestFrame_ + 1);
    lost_ = static_cast<uint8_t>(frame.frameNumber - expected);
    latency_ = static_cast<uint8_t>(keysPacket_.ping - frame.ping);
    seenFrame_ = true;
    newestFrame_ = frame.frameNumber;
    newestEcho_ = frame.ping;
    if (frame.frameNumber == expected && frame.ping == keysPacket_.ping) return true;
    if (report_ != nullptr) {
        std::fprintf(report_, "Latenz %d. %d Frames verloren.\n", latency_, lost_);
        // Written out at once, so a reader on a pipe sees each report as it happens.
        std::fflush(report_);
    }
    return true;
}
