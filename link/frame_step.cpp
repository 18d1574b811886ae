#include "link/frame_step.h"

bool FrameStep::account(const FramePacket& frame) {
    if (seenFrame_ && isStaleFrame(frame, newestFrame_, newestEcho_)) return false;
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
