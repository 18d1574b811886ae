// The JSON names of one match's figures, written once for felsserver's --json report and
// felsarena's lines, which both hold them and write them in this order. Other tools and other
// builds' comparisons read both by these names: a name here never changes.
#pragma once

#include <array>

namespace fels::match_field {

inline constexpr char kSeed[] = "seed";
inline constexpr char kLatencyFrames[] = "latency_frames";  // left out by builds before it: 0
inline constexpr char kFramesPlayed[] = "frames_played";
inline constexpr char kFrameLimit[] = "frame_limit";
inline constexpr char kEnded[] = "ended";
inline constexpr char kScore[] = "score";
inline constexpr char kWavesCleared[] = "waves_cleared";
inline constexpr char kShipsLost[] = "ships_lost";
inline constexpr char kShotsFired[] = "shots_fired";
// An object of the hits by kind, named by kHitKinds.
inline constexpr char kHits[] = "hits";
inline constexpr char kAccuracy[] = "accuracy";
inline constexpr char kSaucersDestroyed[] = "saucers_destroyed";
inline constexpr char kRocksRammed[] = "rocks_rammed";
inline constexpr char kLateAnswers[] = "late_answers";
inline constexpr char kAnswersOverwritten[] = "answers_overwritten";
inline constexpr char kFramesDropped[] = "frames_dropped";

// The kinds of kHits, in order: large, medium and small rocks, large and small saucers.
inline constexpr std::array<const char*, 5> kHitKinds = {"large_rock", "medium_rock", "small_rock",
                                                         "large_saucer", "small_saucer"};

}  // namespace fels::match_field
