#include "mind/observe.h"

#include <utility>

namespace fels::mind {

namespace {

TrackView viewOf(const Target& t, int8_t scale, int source) {
    TrackView v;
    const Position& p = t.path.Pos(0);
    v.x = static_cast<int16_t>(p.x);
    v.y = static_cast<int16_t>(p.y);
    v.vx = t.path.vx;
    v.vy = t.path.vy;
    v.radius = t.radius;
    v.scale = scale;
    v.lastAimFrame = t.lastAimFrame;
    v.source = static_cast<int16_t>(source);
    return v;
}

// The tracks after the step, each with the track of the step before that it continues.
void readTracks(const TrackState& t, MindFrame& m) {
    m.frame = t.frame;
    m.shipPresent = t.shipPresent != 0;
    m.saucerPresent = t.saucerPresent != 0;
    if (m.saucerPresent) m.saucer = viewOf(t.saucer, 0, -1);
    for (int j = 0; j < t.rockCount; ++j)
        m.rocks.push_back(viewOf(t.rocks[j], t.rocks[j].scale, t.rockSource[j]));
    for (int j = 0; j < t.shotCount; ++j) {
        const AIShot& s = t.shots[j];
        ShotView v;
        v.x = static_cast<int16_t>(s.Pos(0).x);
        v.y = static_cast<int16_t>(s.Pos(0).y);
        v.state = static_cast<int8_t>(s.state);
        v.fireFrame = s.fireFrame;
        v.source = static_cast<int16_t>(t.shotSource[j]);
        m.shots.push_back(v);
    }
}

// What the step decided, from its record; the most urgent rock also when the step did not look
// for it (it held a plan), by the player's own rule.
void readDecisions(const AIControl& ai, MindFrame& m) {
    const StepRecord& step = ai.lastStep;
    m.stamp = step.stamp;
    m.heading = ai.heading;
    m.lastCalibFrame = ai.lastCalibFrame;
    // A plan that is not valid means nothing beyond that.
    if (ai.plan.valid) m.plan = ai.plan;
    m.chosen = step.chosen;
    m.chosenPlan = step.chosenPlan;
    m.firedAt.assign(step.firedAt, step.firedAt + step.firedAtCount);
    if (step.urgentSearched) {
        if (step.urgent != StepRecord::kNoTarget) {
            m.urgent = step.urgent;
            m.urgentFrames = step.urgentFrames;
        }
    } else {
        m.urgent = ai.mostUrgentRock(m.urgentFrames);
    }
    m.calibrated = step.calibrated;
    if (step.calibrated) {
        m.calibShot = step.calibShot;
        m.calibRow = step.calibRow;
        m.calibD = step.calibCorrection;
    }
}

}  // namespace

bool StepObserver::after(const AIControl& ai, const GameStatus& status, int lost, int latency,
                         uint8_t keys, MindFrame& out, std::string& error) {
    const TrackState& t = ai.tracks;
    if (ai.lastStep.keys != keys || t.rockCount != status.rockCount ||
        t.shotCount != status.shotCount) {
        error = "the player's record of its step is not of the step that sent these keys";
        return false;
    }
    MindFrame m;
    m.seen = true;
    m.keys = keys;
    m.lost = lost;
    m.latency = latency;
    m.keysDelay = ai.keysDelay.frames();
    m.hiddenLag = ai.hiddenLag.frames();
    m.delayFrames = ai.delayFrames();
    readTracks(t, m);
    readDecisions(ai, m);

    // The held plan's target: the one just chosen, else the track that continues the last one.
    m.planTarget = kNoTarget;
    if (m.plan.valid) {
        if (m.chosen != kNoTarget) {
            m.planTarget = m.chosen;
        } else if (previousPlanTarget_ == kSaucerId) {
            m.planTarget = m.saucerPresent ? kSaucerId : kNoTarget;
        } else if (previousPlanTarget_ != kNoTarget) {
            for (int j = 0; j < static_cast<int>(m.rocks.size()); ++j) {
                if (m.rocks[j].source == previousPlanTarget_) {
                    m.planTarget = j;
                    break;
                }
            }
        }
    }
    previousPlanTarget_ = m.planTarget;
    out = std::move(m);
    return true;
}

}  // namespace fels::mind
