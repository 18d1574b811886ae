#include "mind/observe.h"

#include <algorithm>
#include <cstdlib>

namespace fels::mind {

namespace {

// One call of a search during the copy's step, in the order the step made them.
struct SearchCall {
    enum class Kind : uint8_t { Plan, Hits, Collision };
    Kind kind = Kind::Plan;
    const Target* target = nullptr;
    Plan plan;         // Plan
    bool hit = false;  // Hits
    int frames = 0;    // Collision
};

// The copy being stepped and the log of its searches: one step at a time on a thread.
thread_local AIControl* tStepping = nullptr;
thread_local std::vector<SearchCall>* tCalls = nullptr;

// The player's own searches, each call written down.
Plan seenPlan(const Position& ship, unsigned char heading, const Target& target, int maxTurn,
              int delayFrames) {
    SearchCall c{SearchCall::Kind::Plan, &target, {}, false, 0};
    c.plan = tStepping->planShotTab(ship, heading, target, maxTurn, delayFrames);
    tCalls->push_back(c);
    return c.plan;
}

bool seenHits(unsigned char heading, const Target& target, int delayFrames) {
    SearchCall c{SearchCall::Kind::Hits, &target, {}, false, 0};
    c.hit = tStepping->shotHits(heading, target, delayFrames);
    tCalls->push_back(c);
    return c.hit;
}

int seenCollision(const Target& target, const Position& ship) {
    SearchCall c{SearchCall::Kind::Collision, &target, {}, false, 0};
    c.frames = tStepping->framesToCollision(target, ship);
    tCalls->push_back(c);
    return c.frames;
}

constexpr AIControl::Searches kSeenSearches{seenPlan, seenHits, seenCollision};

bool samePlan(const Plan& a, const Plan& b) {
    if (a.valid != b.valid) return false;
    return !a.valid || (a.turn == b.turn && a.waitFrames == b.waitFrames &&
                        a.flightFrames == b.flightFrames && a.fireFrames == b.fireFrames);
}

int32_t planCost(const Plan& p) {
    return std::abs(p.turn) + p.waitFrames;
}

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

}  // namespace

struct StepObserver::Copy {
    AIControl ai;  // the state before the step, until it is stepped itself
    std::vector<SearchCall> calls;

    // The id of a target of the copy's tracks.
    int idOf(const Target* t) const {
        if (t == &ai.tracks.saucer) return kSaucerId;
        const auto* rock = static_cast<const RockTarget*>(t);
        return static_cast<int>(rock - ai.tracks.rocks);
    }
};

StepObserver::StepObserver() : copy_(std::make_unique<Copy>()) {
    copy_->calls.reserve(4 * GameStatus::kMaxRocks);
}

StepObserver::~StepObserver() = default;

void StepObserver::before(const AIControl& ai) {
    copy_->ai = ai;
}

bool StepObserver::after(const AIControl& ai, const GameStatus& status, int lost, int latency,
                         uint8_t keys, MindFrame& out, std::string& error) {
    Copy& c = *copy_;
    const TrackState& old = c.ai.tracks;

    // What the tracking update made of the old tracks: the same searches on the same tracks.
    std::vector<int16_t> rockSources(status.rockCount), shotSources(status.shotCount);
    int rockMatch[GameStatus::kMaxRocks];
    TrackState::matchRocks(old.rocks, old.rockCount, status.rocks, status.rockCount, lost,
                           rockMatch);
    for (int j = 0; j < status.rockCount; ++j) rockSources[j] = static_cast<int16_t>(rockMatch[j]);
    for (int j = 0; j < status.shotCount; ++j)
        shotSources[j] = static_cast<int16_t>(
            TrackState::matchShot(old.shots, old.shotCount, status.shots[j], lost));
    const int32_t calibBefore = c.ai.lastCalibFrame;
    uint8_t histBefore[kHeadingHistLen];
    std::copy(std::begin(c.ai.headingHist), std::end(c.ai.headingHist), histBefore);

    // The same step on the copy, with every search call seen.
    c.calls.clear();
    tStepping = &c.ai;
    tCalls = &c.calls;
    const KeysPacket seenKeys = c.ai.process(status, lost, latency, kSeenSearches);
    tStepping = nullptr;
    tCalls = nullptr;
    if (seenKeys.keys != keys || !samePlan(c.ai.plan, ai.plan) || c.ai.heading != ai.heading ||
        c.ai.lastCalibFrame != ai.lastCalibFrame || c.ai.tracks.frame != ai.tracks.frame) {
        error = "the step watched by felsmind did not end where the player's step ended";
        return false;
    }

    const TrackState& t = ai.tracks;
    MindFrame m;
    m.seen = true;
    m.keys = keys;
    m.lost = lost;
    m.latency = latency;
    m.keysDelay = ai.keysDelay.frames();
    m.hiddenLag = ai.hiddenLag.frames();
    m.delayFrames = ai.delayFrames();
    m.frame = t.frame;
    m.stamp = t.frame + kStampAheadFrames;
    m.shipPresent = t.shipPresent != 0;
    m.saucerPresent = t.saucerPresent != 0;
    if (m.saucerPresent) m.saucer = viewOf(t.saucer, 0, -1);
    for (int j = 0; j < t.rockCount; ++j)
        m.rocks.push_back(viewOf(t.rocks[j], t.rocks[j].scale, rockSources[j]));
    for (int j = 0; j < t.shotCount; ++j) {
        const AIShot& s = t.shots[j];
        ShotView v;
        v.x = static_cast<int16_t>(s.Pos(0).x);
        v.y = static_cast<int16_t>(s.Pos(0).y);
        v.state = static_cast<int8_t>(s.state);
        v.fireFrame = s.fireFrame;
        v.source = shotSources[j];
        m.shots.push_back(v);
    }
    m.heading = ai.heading;
    m.lastCalibFrame = ai.lastCalibFrame;
    // A plan that is not valid means nothing beyond that.
    if (ai.plan.valid) m.plan = ai.plan;

    // Stage 7 again, from the calls: the saucer's search always replaces the plan; so does the
    // search for the rock that reaches the ship first (the first of the fewest frames to
    // collision among the collision tests so far); any other is the cheapest-rock search, which
    // replaces a plan only when it is valid and cheaper.
    Plan held;
    int best = kNoCollisionFrames;
    const Target* first = nullptr;  // the rock that reaches the ship first, until searched
    for (const SearchCall& call : c.calls) {
        const int id = c.idOf(call.target);
        switch (call.kind) {
            case SearchCall::Kind::Hits:
                if (call.hit) m.firedAt.push_back(static_cast<int16_t>(id));
                break;
            case SearchCall::Kind::Collision:
                if (call.frames < best) {
                    best = call.frames;
                    first = call.target;
                }
                break;
            case SearchCall::Kind::Plan:
                if (id == kSaucerId || call.target == first ||
                    (call.plan.valid && (!held.valid || planCost(call.plan) < planCost(held)))) {
                    held = call.plan;
                    m.chosen = id;
                }
                if (call.target == first) first = nullptr;
                break;
        }
    }
    if (m.chosen != kNoTarget) {
        // This step's turn, taken on the plan as chosen, leaves the plan the player holds; the
        // firing phase's length is the one the player gave it for the target's kind.
        Plan turned = held;
        if (turned.valid) {
            if (turned.turn > 0) {
                --turned.turn;
            } else if (turned.turn < 0) {
                ++turned.turn;
            } else if (turned.waitFrames > 0) {
                --turned.waitFrames;
            }
            turned.fireFrames = ai.plan.fireFrames;
            held.fireFrames = ai.plan.fireFrames;
        }
        const Target& target = m.chosen == kSaucerId ? t.saucer : t.rocks[m.chosen];
        if (!samePlan(turned, ai.plan) || target.lastAimFrame != m.stamp) {
            error = "felsmind's reading of the new plan does not give the plan the player holds";
            return false;
        }
        if (held.valid) m.chosenPlan = held;
    }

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

    // The most urgent rock, as stage 7 would pick it from these tracks.
    if (m.shipPresent) {
        int urgentBest = kNoCollisionFrames;
        for (int j = 0; j < t.rockCount; ++j) {
            const int frames = ai.framesToCollision(t.rocks[j], t.ship.Pos(0));
            if (frames < urgentBest) {
                urgentBest = frames;
                m.urgent = j;
                m.urgentFrames = frames;
            }
        }
    }

    // Calibration moved lastCalibFrame; its correction shifted every ring slot alike, and the
    // slot after this step's own was not written by the step.
    if (ai.lastCalibFrame != calibBefore) {
        m.calibrated = true;
        const int slot = (m.stamp + 1) % kHeadingHistLen;
        m.calibD =
            static_cast<int8_t>(static_cast<uint8_t>(ai.headingHist[slot] - histBefore[slot]));
        for (int j = 0; j < t.shotCount; ++j) {
            const AIShot& s = t.shots[j];
            if (s.fireFrame != ai.lastCalibFrame) continue;
            const int row = shotTableRow(s);
            if (row < 0) continue;
            m.calibShot = j;
            m.calibRow = row;
            break;
        }
    }
    out = std::move(m);
    return true;
}

}  // namespace fels::mind
