// Numbers of the server's side of the wire and of match pacing, kept in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fels {

using Nanos = int64_t;  // monotonic clock time or duration in nanoseconds

inline constexpr Nanos kNanosPerMs = 1'000'000;
inline constexpr Nanos kNanosPerSecond = 1'000'000'000;
inline constexpr Nanos kForever = INT64_MAX;  // a deadline that never comes

inline constexpr uint16_t kServerPort = 1979;

inline constexpr size_t kKeysDatagramBytes = 8;
inline constexpr size_t kNameDatagramBytes = 38;
inline constexpr size_t kNameFieldBytes = 32;
inline constexpr size_t kFrameDatagramBytes = 1026;
inline constexpr size_t kFrameNumberOffset = 1024;
inline constexpr size_t kFramePingOffset = 1025;
// Larger than any valid datagram; longer ones are read cut off but counted at their size.
inline constexpr size_t kReceiveBufferBytes = 2048;

inline constexpr uint32_t kDefaultMatchFrames = 18'000;  // five minutes at 60 frames per second
inline constexpr double kDefaultFps = 60.0;
inline constexpr double kMaxFps = 1000.0;
inline constexpr uint64_t kDefaultSeed = 1;
inline constexpr int kDefaultLateMs = 1000;    // lockstep: answer counted late, previous keys
inline constexpr int kDefaultAbortMs = 10000;  // no keys for this long: the match is aborted
inline constexpr int kMaxTimeoutMs = 3'600'000;
inline constexpr uint32_t kMaxKeysDelayOptionFrames = 3600;  // the largest --keys-delay
inline constexpr uint32_t kMaxLatencyFrames = 30;

inline constexpr uint32_t kPpmOne = 1'000'000;  // fault probabilities are drawn in ppm

inline constexpr Nanos kProgressIntervalNs = 500 * kNanosPerMs;  // at most twice a second
inline constexpr Nanos kPlayerStopGraceNs = 1000 * kNanosPerMs;  // SIGTERM, then SIGKILL

}  // namespace fels
