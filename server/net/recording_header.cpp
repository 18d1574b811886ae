/*
 * Fills a recording header from the options of a match: faults and pacing come from the
 * MatchOptions, the rest from the ServerOptions.
 */
#include "server/net/recording_header.h"

namespace fels {

RecordingHeader headerFor(const ServerOptions& o, const MatchOptions& m) {
    RecordingHeader h;
    h.lockstep = m.pacing == Pacing::Lockstep;
    h.continueAfterGameOver = o.continueAfterGameOver;
    h.baseline = o.baseline;
    h.seed = o.seed;
    h.frameLimit = o.frames;
    // 0 in lockstep, where o.fps still holds a rate that paces nothing.
    h.fpsMilli = h.lockstep ? 0 : fpsToMilli(o.fps);
    h.dropPpm = m.faults.dropPpm;
    h.dupPpm = m.faults.dupPpm;
    h.swapPpm = m.faults.swapPpm;
    h.keysDelayFrames = m.faults.keysDelayFrames;
    h.latencyFrames = m.faults.latencyFrames;
    h.lateMs = static_cast<uint32_t>(o.lateMs);
    h.abortMs = static_cast<uint32_t>(o.abortMs);
    return h;
}

}  // namespace fels
