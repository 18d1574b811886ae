#include "mind/stream.h"

#include <cassert>

#include "ai/shot_table.h"
#include "view/varint.h"

namespace fels::mind {

namespace {

using view::putSigned;
using view::putVarint;
using view::unzigzag;
using view::zigzag;

// Flags byte of a frame record.
constexpr uint8_t kSeen = 0x01;
constexpr uint8_t kShip = 0x02;
constexpr uint8_t kSaucer = 0x04;
constexpr uint8_t kPlan = 0x08;
constexpr uint8_t kChosen = 0x10;
constexpr uint8_t kCalibrated = 0x20;
constexpr uint8_t kUrgent = 0x40;
constexpr uint8_t kFiredAt = 0x80;

// lastAimFrame codes: as expected (the track's or the slot's old value), this step's stamp, else
// the value against the stamp.
constexpr uint64_t kAimAsBefore = 0;
constexpr uint64_t kAimStamp = 1;
constexpr uint64_t kAimOther = 2;

void putByte(std::string& out, uint8_t b) {
    out.push_back(static_cast<char>(b));
}

// A frame record's bytes, written straight into a scratch buffer of at least `most` bytes and
// appended to `out` at the end: the same bytes as putVarint and putSigned, without a capacity
// check per byte.
class RecordWriter {
  public:
    RecordWriter(std::string& out, std::vector<char>& scratch, size_t most) : out_(out) {
        if (scratch.size() < most) scratch.resize(most);
        start_ = p_ = scratch.data();
        end_ = start_ + most;
    }
    ~RecordWriter() { out_.append(start_, p_); }
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    void byte(uint8_t b) {
        assert(p_ < end_);
        *p_++ = static_cast<char>(b);
    }
    void varint(uint64_t v) {
        while (v >= 0x80) {
            byte(static_cast<uint8_t>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        byte(static_cast<uint8_t>(v));
    }

  private:
    std::string& out_;
    char* start_;
    char* p_;
    char* end_;
};

void putByte(RecordWriter& out, uint8_t b) {
    out.byte(b);
}
void putVarint(RecordWriter& out, uint64_t v) {
    out.varint(v);
}
void putSigned(RecordWriter& out, int64_t v) {
    out.varint(zigzag(v));
}

// The most bytes a frame record can take: a varint takes at most 10. The fixed part holds fewer
// than 40 numbers, with the saucer's track; a rock's track 9 numbers with its source, a shot 5.
constexpr size_t kMaxVarintBytes = 10;
size_t mostRecordBytes(const MindFrame& m) {
    return kMaxVarintBytes * (40 + 9 * m.rocks.size() + 5 * m.shots.size() + m.firedAt.size());
}

// The page stream's reader, with a bounded read for counts and ids.
struct Reader : view::ByteReader {
    int64_t signedValue() { return signedVarint(); }
    // A count or an id that must stay below `limit`.
    int below(int limit) {
        uint64_t v = varint();
        if (v >= static_cast<uint64_t>(limit)) failed = true;
        return failed ? 0 : static_cast<int>(v);
    }
    bool ok() const { return !failed; }
};

// Where a continued track is expected: the old position moved on by the old velocity over the
// frames since (as PositionHist::Predict rounds it).
int32_t predicted(int32_t at, int32_t v, int lost) {
    return at + ((lost + 1) * v) / 8;
}

void putPlan(RecordWriter& out, const Plan& p) {
    putSigned(out, p.turn);
    putSigned(out, p.waitFrames);
    putSigned(out, p.flightFrames);
    putSigned(out, p.fireFrames);
}

void readPlan(Reader& r, Plan& p) {
    p.turn = static_cast<int32_t>(r.signedValue());
    p.waitFrames = static_cast<int32_t>(r.signedValue());
    p.flightFrames = static_cast<int32_t>(r.signedValue());
    p.fireFrames = static_cast<int32_t>(r.signedValue());
    p.valid = true;
}

void putAim(RecordWriter& out, int32_t value, int32_t expected, int32_t stamp) {
    if (value == expected) {
        putVarint(out, kAimAsBefore);
    } else if (value == stamp) {
        putVarint(out, kAimStamp);
    } else {
        putVarint(out, kAimOther + zigzag(static_cast<int64_t>(value) - stamp));
    }
}

int32_t readAim(Reader& r, int32_t expected, int32_t stamp) {
    const uint64_t code = r.varint();
    if (code == kAimAsBefore) return expected;
    if (code == kAimStamp) return stamp;
    return static_cast<int32_t>(stamp + unzigzag(code - kAimOther));
}

// A track against the one it continues (`from`, or nullptr for a new one).
void putTrack(RecordWriter& out, const TrackView& t, const TrackView* from, int lost,
              int32_t expectedAim, int32_t stamp) {
    if (from != nullptr) {
        const bool kindChanged = t.radius != from->radius || t.scale != from->scale;
        putByte(out, kindChanged ? 1 : 0);
        putSigned(out, t.x - predicted(from->x, from->vx, lost));
        putSigned(out, t.y - predicted(from->y, from->vy, lost));
        putSigned(out, t.vx - from->vx);
        putSigned(out, t.vy - from->vy);
        if (kindChanged) {
            putSigned(out, t.radius);
            putSigned(out, t.scale);
        }
    } else {
        putSigned(out, t.x);
        putSigned(out, t.y);
        putSigned(out, t.vx);
        putSigned(out, t.vy);
        putSigned(out, t.radius);
        putSigned(out, t.scale);
    }
    putAim(out, t.lastAimFrame, expectedAim, stamp);
}

void readTrack(Reader& r, TrackView& t, const TrackView* from, int lost, int32_t expectedAim,
               int32_t stamp) {
    if (from != nullptr) {
        const bool kindChanged = r.byte() != 0;
        t.x = static_cast<int16_t>(predicted(from->x, from->vx, lost) + r.signedValue());
        t.y = static_cast<int16_t>(predicted(from->y, from->vy, lost) + r.signedValue());
        t.vx = static_cast<int32_t>(from->vx + r.signedValue());
        t.vy = static_cast<int32_t>(from->vy + r.signedValue());
        t.radius = from->radius;
        t.scale = from->scale;
        if (kindChanged) {
            t.radius = static_cast<int8_t>(r.signedValue());
            t.scale = static_cast<int8_t>(r.signedValue());
        }
    } else {
        t.x = static_cast<int16_t>(r.signedValue());
        t.y = static_cast<int16_t>(r.signedValue());
        t.vx = static_cast<int32_t>(r.signedValue());
        t.vy = static_cast<int32_t>(r.signedValue());
        t.radius = static_cast<int8_t>(r.signedValue());
        t.scale = static_cast<int8_t>(r.signedValue());
    }
    t.lastAimFrame = readAim(r, expectedAim, stamp);
}

// A slot's source as a small number: 0 for a new track, else its offset from the slot, + 1.
uint64_t sourceCode(int source, int slot) {
    return source < 0 ? 0 : zigzag(source - slot) + 1;
}

int sourceOf(uint64_t code, int slot) {
    return code == 0 ? -1 : static_cast<int>(slot + unzigzag(code - 1));
}

// A shot's fire frame: 0 when it is the one expected (the old track's, or -1 for a new track),
// else its offset from the frame counter, + 1.
uint64_t fireCode(int32_t fireFrame, int32_t expected, int32_t frame) {
    return fireFrame == expected ? 0 : zigzag(int64_t{fireFrame} - frame) + 1;
}

int32_t fireOf(uint64_t code, int32_t expected, int32_t frame) {
    return code == 0 ? expected : static_cast<int32_t>(frame + unzigzag(code - 1));
}

// The frame loop's counts, the stamp, the heading, the plans and what the step decided, as
// MindEncoder::frame writes them after the flags.
void readControl(Reader& r, uint8_t flags, const MindFrame& p, MindFrame& m) {
    m.keys = r.byte();
    m.ping = static_cast<uint8_t>(p.ping + r.byte());
    m.lost = static_cast<int>(r.varint());
    m.latency = static_cast<int>(r.varint());
    m.keysDelay = static_cast<int>(r.varint());
    m.hiddenLag = static_cast<int>(r.varint());
    m.delayFrames = static_cast<int>(r.varint());
    m.frame = static_cast<int32_t>(p.frame + r.signedValue());
    m.stamp = static_cast<int32_t>(m.frame + r.signedValue());
    m.heading = static_cast<uint8_t>(p.heading + r.byte());
    m.lastCalibFrame = static_cast<int32_t>(p.lastCalibFrame + r.signedValue());
    m.planTarget = r.below(kSaucerId + 2) - 1;
    if (flags & kPlan) readPlan(r, m.plan);
    if (flags & kChosen) {
        m.chosen = r.below(kSaucerId + 1);
        if (r.byte() != 0) readPlan(r, m.chosenPlan);
    }
    if (flags & kUrgent) {
        m.urgent = r.below(GameStatus::kMaxRocks);
        m.urgentFrames = static_cast<int>(r.varint());
    }
    if (flags & kFiredAt) {
        const int n = r.below(GameStatus::kMaxRocks + 1);
        for (int i = 0; i < n; ++i)
            m.firedAt.push_back(static_cast<int16_t>(r.below(GameStatus::kMaxRocks)));
    }
    if (flags & kCalibrated) {
        m.calibrated = true;
        m.calibShot = static_cast<int>(r.signedValue());
        m.calibRow = r.byte();
        m.calibD = static_cast<int>(r.signedValue());
    }
}

// The rock tracks, each against the track of the frame before that it continues, or its slot's
// last aim; false when a source names no track of that frame.
bool readRocks(Reader& r, MindContext& c, MindFrame& m) {
    const MindFrame& p = c.previous;
    const int rocks = r.below(GameStatus::kMaxRocks + 1);
    m.rocks.resize(rocks);
    for (int j = 0; j < rocks && r.ok(); ++j) {
        TrackView& t = m.rocks[j];
        const int source = sourceOf(r.varint(), j);
        if (source >= static_cast<int>(p.rocks.size()) || source < -1) return false;
        const TrackView* from = source >= 0 ? &p.rocks[source] : nullptr;
        readTrack(r, t, from, m.lost, from ? from->lastAimFrame : c.slotAim[j], m.stamp);
        t.source = static_cast<int16_t>(source);
        c.slotAim[j] = t.lastAimFrame;
    }
    return true;
}

// The shots, each against the shot of the frame before `p` that it continues; false as above.
bool readShots(Reader& r, const MindFrame& p, MindFrame& m) {
    const int shots = r.below(GameStatus::kMaxShots + 1);
    m.shots.resize(shots);
    for (int j = 0; j < shots && r.ok(); ++j) {
        ShotView& s = m.shots[j];
        const int source = sourceOf(r.varint(), j);
        if (source >= static_cast<int>(p.shots.size()) || source < -1) return false;
        const ShotView* from = source >= 0 ? &p.shots[source] : nullptr;
        s.source = static_cast<int16_t>(source);
        s.x = static_cast<int16_t>((from ? from->x : 0) + r.signedValue());
        s.y = static_cast<int16_t>((from ? from->y : 0) + r.signedValue());
        s.state = static_cast<int8_t>(r.byte());
        s.fireFrame = fireOf(r.varint(), from ? from->fireFrame : -1, m.frame);
    }
    return true;
}

}  // namespace

void MindEncoder::head(std::string& out) const {
    putByte(out, kStreamVersion);
    // Each row from the ship's start position on, entry by entry.
    for (int j = 0; j < kShotRows; ++j) {
        int x = kShipStart.x, y = kShipStart.y;
        for (int k = 0; k < kShotEntries; ++k) {
            putSigned(out, ShotTable[j][k].x - x);
            putSigned(out, ShotTable[j][k].y - y);
            x = ShotTable[j][k].x;
            y = ShotTable[j][k].y;
        }
    }
    // The heading each row stands for, also where it holds no flight.
    for (const ShotHeading& h : ShotRowHeadings) {
        putSigned(out, h.cos127);
        putSigned(out, h.sin127);
    }
}

void MindEncoder::frame(const MindFrame& m, std::string& out) {
    MindContext& c = context_;
    const MindFrame& p = c.previous;
    if (!m.seen) {
        putByte(out, 0);
        c.previous.seen = false;
        return;
    }
    RecordWriter w(out, scratch_, mostRecordBytes(m));
    uint8_t flags = kSeen;
    if (m.shipPresent) flags |= kShip;
    if (m.saucerPresent) flags |= kSaucer;
    if (m.plan.valid) flags |= kPlan;
    if (m.chosen != kNoTarget) flags |= kChosen;
    if (m.calibrated) flags |= kCalibrated;
    if (m.urgent != kNoTarget) flags |= kUrgent;
    if (!m.firedAt.empty()) flags |= kFiredAt;
    putByte(w, flags);
    putByte(w, m.keys);
    putByte(w, static_cast<uint8_t>(m.ping - p.ping));
    putVarint(w, static_cast<uint64_t>(m.lost));
    putVarint(w, static_cast<uint64_t>(m.latency));
    putVarint(w, static_cast<uint64_t>(m.keysDelay));
    putVarint(w, static_cast<uint64_t>(m.hiddenLag));
    putVarint(w, static_cast<uint64_t>(m.delayFrames));
    putSigned(w, int64_t{m.frame} - p.frame);
    putSigned(w, int64_t{m.stamp} - m.frame);
    putByte(w, static_cast<uint8_t>(m.heading - p.heading));
    putSigned(w, int64_t{m.lastCalibFrame} - p.lastCalibFrame);
    putVarint(w, static_cast<uint64_t>(m.planTarget + 1));
    if (m.plan.valid) putPlan(w, m.plan);
    if (m.chosen != kNoTarget) {
        putVarint(w, static_cast<uint64_t>(m.chosen));
        putByte(w, m.chosenPlan.valid ? 1 : 0);
        if (m.chosenPlan.valid) putPlan(w, m.chosenPlan);
    }
    if (m.urgent != kNoTarget) {
        putVarint(w, static_cast<uint64_t>(m.urgent));
        putVarint(w, static_cast<uint64_t>(m.urgentFrames));
    }
    if (!m.firedAt.empty()) {
        putVarint(w, m.firedAt.size());
        for (int16_t id : m.firedAt) putVarint(w, static_cast<uint64_t>(id));
    }
    if (m.calibrated) {
        putSigned(w, m.calibShot);
        putByte(w, static_cast<uint8_t>(m.calibRow));
        putSigned(w, m.calibD);
    }
    if (m.saucerPresent)
        putTrack(w, m.saucer, p.saucerPresent ? &p.saucer : nullptr, m.lost, p.saucer.lastAimFrame,
                 m.stamp);
    putVarint(w, m.rocks.size());
    for (size_t j = 0; j < m.rocks.size(); ++j) {
        const TrackView& t = m.rocks[j];
        const TrackView* from = t.source >= 0 ? &p.rocks[t.source] : nullptr;
        putVarint(w, sourceCode(t.source, static_cast<int>(j)));
        putTrack(w, t, from, m.lost, from ? from->lastAimFrame : c.slotAim[j], m.stamp);
        c.slotAim[j] = t.lastAimFrame;
    }
    putVarint(w, m.shots.size());
    for (size_t j = 0; j < m.shots.size(); ++j) {
        const ShotView& s = m.shots[j];
        const ShotView* from = s.source >= 0 ? &p.shots[s.source] : nullptr;
        putVarint(w, sourceCode(s.source, static_cast<int>(j)));
        putSigned(w, s.x - (from ? from->x : 0));
        putSigned(w, s.y - (from ? from->y : 0));
        putByte(w, static_cast<uint8_t>(s.state));
        putVarint(w, fireCode(s.fireFrame, from ? from->fireFrame : -1, m.frame));
    }
    c.previous = m;
}

bool MindDecoder::head(std::span<const uint8_t>& in, std::vector<std::array<int16_t, 2>>& table,
                       std::vector<std::array<int16_t, 2>>& directions) {
    Reader r{in};
    if (r.byte() != kStreamVersion) return false;
    table.clear();
    for (int j = 0; j < kShotRows; ++j) {
        int x = kShipStart.x, y = kShipStart.y;
        for (int k = 0; k < kShotEntries; ++k) {
            x += static_cast<int>(r.signedValue());
            y += static_cast<int>(r.signedValue());
            table.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y)});
        }
    }
    directions.clear();
    for (int j = 0; j < kShotRows; ++j) {
        const auto cx = static_cast<int16_t>(r.signedValue());
        const auto cy = static_cast<int16_t>(r.signedValue());
        directions.push_back({cx, cy});
    }
    return r.ok();
}

bool MindDecoder::frame(std::span<const uint8_t>& in, MindFrame& out) {
    Reader r{in};
    MindContext& c = context_;
    const MindFrame& p = c.previous;
    const uint8_t flags = r.byte();
    if (!r.ok()) return false;
    if (flags == 0) {
        out = p;
        out.seen = false;
        c.previous.seen = false;
        return true;
    }
    if (!(flags & kSeen)) return false;
    MindFrame m;
    m.seen = true;
    m.shipPresent = flags & kShip;
    m.saucerPresent = flags & kSaucer;
    readControl(r, flags, p, m);
    if (m.saucerPresent)
        readTrack(r, m.saucer, p.saucerPresent ? &p.saucer : nullptr, m.lost, p.saucer.lastAimFrame,
                  m.stamp);
    if (!readRocks(r, c, m) || !readShots(r, p, m) || !r.ok()) return false;
    c.previous = m;
    out = std::move(m);
    return true;
}

}  // namespace fels::mind
