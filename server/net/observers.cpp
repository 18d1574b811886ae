/*
 * Rewrites a throttled progress line as frames finish; finish() then closes it.
 */
#include "server/net/observers.h"

namespace fels {

void ProgressLine::frameDone(uint32_t frame, const Rules& rules) {
    if (!enabled_) return;
    const Nanos now = clock_.now();
    // The first frame prints whatever the clock reads, as lastAt_ starts at 0.
    if (printed_ > 0 && now - lastAt_ < kProgressIntervalNs) return;
    lastAt_ = now;
    ++printed_;
    std::fprintf(out_, "\rframe %u  score %lld  ships %d   ", frame,
                 static_cast<long long>(rules.stats().score), rules.ships());
    // Without a newline, buffered text could stay unseen.
    std::fflush(out_);
}

void ProgressLine::finish() {
    if (printed_ > 0) std::fputc('\n', out_);
}

}  // namespace fels
