#include "link/frame_step.h"

void FrameStep::account(const FramePacket& frame) {
    ++expectedFrame_;
    // Frame numbers and pings are 8-bit counters: their differences are taken modulo 256.
    lost_ = static_cast<uint8_t>(frame.frameNumber - expectedFrame_);
    latency_ = static_cast<uint8_t>(keysPacket_.ping - frame.ping);
    if (frame.frameNumber == expectedFrame_ && frame.ping == keysPacket_.ping) return;
    if (report_ != nullptr) {
        std::fprintf(report_, "Latenz %d. %d Frames verloren.\n", latency_, lost_);
        // Written out at once, so a reader on a pipe sees each report as it happens.
        std::fflush(report_);
    }
    expectedFrame_ = frame.frameNumber;
}
