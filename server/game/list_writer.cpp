#include "server/game/list_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <span>

#include "server/game/game_numbers.h"

namespace fels {

namespace {

constexpr int kBeamWords = 2;
constexpr int kVectorWords = 2;
constexpr int kCallWords = 1;
constexpr int kObjectWords = kBeamWords + kCallWords;  // rock, saucer, debris
constexpr int kShotWords = kBeamWords + kVectorWords;
constexpr int kShipWords = kBeamWords + kShipOutlineStrokes * kVectorWords;

constexpr uint16_t beamYWord(int y) {
    return static_cast<uint16_t>((list::kOpBeam << list::kOpcodeShift) | y);
}
constexpr uint16_t beamXWord(int x, int scale) {
    return static_cast<uint16_t>((scale << list::kScaleShift) | x);
}
constexpr uint16_t vectorYWord(int opcode, int dy) {
    return static_cast<uint16_t>((opcode << list::kOpcodeShift) |
                                 (dy < 0 ? list::kStepSignBit : 0) | (dy < 0 ? -dy : dy));
}
constexpr uint16_t vectorXWord(int dx, int brightness) {
    return static_cast<uint16_t>((brightness << list::kBrightnessShift) |
                                 (dx < 0 ? list::kStepSignBit : 0) | (dx < 0 ? -dx : dx));
}
constexpr uint16_t callWord(uint16_t address) {
    return static_cast<uint16_t>((list::kOpCall << list::kOpcodeShift) | address);
}

// Writes w at p, little-endian, and moves p past it.
void storeWord(uint8_t*& p, uint16_t w) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &w, sizeof w);
    } else {
        p[0] = static_cast<uint8_t>(w & 0xFF);
        p[1] = static_cast<uint8_t>(w >> 8);
    }
    p += sizeof w;
}

void assertBeam([[maybe_unused]] int x, [[maybe_unused]] int y, [[maybe_unused]] int scale) {
    assert(x >= 0 && x <= list::kMaxCoordUnits && y >= 0 && y <= list::kMaxCoordUnits);
    assert(scale >= 0 && scale <= list::kMaxScale);
}

// The words of one list, written straight into the frame's bytes. Every emit keeps the last word
// free for the halt, so the list never runs past word 511 whatever the state holds; the halt
// clears the words after it.
class Words {
  public:
    explicit Words(std::span<uint8_t, list::kDisplayListBytes> out) : out_(out.data()) {}

    // Words that can still be written before the halt.
    int room() const { return list::kDisplayListWords - 1 - n_; }
    bool fits(int count) const { return count <= room(); }

    // The place of the next `count` words, which the caller then writes.
    uint8_t* claim(int count) {
        assert(count >= 0 && fits(count));
        uint8_t* p = out_ + 2 * n_;
        n_ += count;
        return p;
    }

    void start(uint32_t frame) {
        uint8_t* p = claim(1);
        storeWord(p, frame % 2 == 0 ? list::kStartWordEven : list::kStartWordOdd);
    }
    void beam(int x, int y, int scale) {
        assertBeam(x, y, scale);
        uint8_t* p = claim(kBeamWords);
        storeWord(p, beamYWord(y));
        storeWord(p, beamXWord(x, scale));
    }
    void call(uint16_t address) {
        assert(address <= list::kAddressMask);
        uint8_t* p = claim(kCallWords);
        storeWord(p, callWord(address));
    }
    // The saucer or debris: a beam position and a call.
    void object(int x, int y, int scale, uint16_t address) {
        beam(x, y, scale);
        call(address);
    }
    void shot(int x, int y) {
        assertBeam(x, y, list::kScaleFull);
        uint8_t* p = claim(kShotWords);
        storeWord(p, beamYWord(y));
        storeWord(p, beamXWord(x, list::kScaleFull));
        storeWord(p, kShotYWord);
        storeWord(p, kShotXWord);
    }
    // Words made beforehand (a whole outline), as they stand.
    template <size_t N>
    void words(const std::array<uint16_t, N>& ws) {
        uint8_t* p = claim(static_cast<int>(N));
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p, ws.data(), sizeof ws);
        } else {
            for (const uint16_t w : ws) storeWord(p, w);
        }
    }
    void words(std::span<const uint16_t> ws) {
        uint8_t* p = claim(static_cast<int>(ws.size()));
        for (const uint16_t w : ws) storeWord(p, w);
    }
    void halt() {
        assert(n_ < list::kDisplayListWords);
        uint8_t* p = out_ + 2 * n_++;
        storeWord(p, list::kHaltWord);
        std::memset(p, 0, 2 * static_cast<size_t>(list::kDisplayListWords - n_));
    }

  private:
    // A shot's zero-length vector.
    static constexpr uint16_t kShotYWord = vectorYWord(list::kShotOpcode, 0);
    static constexpr uint16_t kShotXWord = vectorXWord(0, list::kShotBrightness);

    uint8_t* out_;
    int n_ = 0;
};

// Per rock size, the scale field of a rock's beam word; per outline 1..4, its call.
constexpr auto kRockScaleWords = [] {
    std::array<uint16_t, std::size(rules::kRockScales)> words{};
    for (size_t i = 0; i < words.size(); ++i) words[i] = beamXWord(0, rules::kRockScales[i]);
    return words;
}();
constexpr auto kRockCallWords = [] {
    std::array<uint16_t, std::size(shapes::kRockAddresses)> words{};
    for (size_t i = 0; i < words.size(); ++i) words[i] = callWord(shapes::kRockAddresses[i]);
    return words;
}();

// The rocks in list order, as many as fit.
void writeRocks(Words& w, const std::vector<Rock>& rocks) {
    const size_t count = std::min(rocks.size(), static_cast<size_t>(w.room() / kObjectWords));
    uint8_t* p = w.claim(static_cast<int>(count) * kObjectWords);
    for (size_t i = 0; i < count; ++i) {
        const Rock& r = rocks[i];
        const int x = r.x8 >> 3;
        const int y = r.y8 >> 3;
        assertBeam(x, y, list::kScaleFull);
        assert(r.outline >= 1 && r.outline <= 4);
        storeWord(p, beamYWord(y));
        storeWord(p, static_cast<uint16_t>(kRockScaleWords[static_cast<size_t>(r.size)] | x));
        storeWord(p, kRockCallWords[static_cast<size_t>(r.outline - 1)]);
    }
}

bool shown(const Shot& s, bool shipShot) {
    return !shipShot || s.framesLeft < rules::kShipShotLifeFrames;
}

struct Point {
    int x;
    int y;
};

// r * v / 127 rounded to the nearest integer, halves away from zero.
int scaled(int r, int v127) {
    const int num = r * v127;
    return num >= 0 ? (num + 63) / 127 : -((-num + 63) / 127);
}

Point polar(int radius, int direction) {
    const auto d = static_cast<uint8_t>(direction & 0xFF);
    return Point{scaled(radius, rules::cos127(d)), scaled(radius, rules::sin127(d))};
}

// The ship's outline in every direction as the words that draw it, made once.
constexpr int kShipOutlineWords = kShipOutlineStrokes * kVectorWords;
using OutlineWords = std::array<uint16_t, kShipOutlineWords>;
const std::array<OutlineWords, 256>& shipOutlineWords() {
    static const std::array<OutlineWords, 256> all = [] {
        std::array<OutlineWords, 256> words{};
        for (int d = 0; d < 256; ++d) {
            const ShipOutline outline = shipOutline(static_cast<uint8_t>(d));
            for (int i = 0; i < kShipOutlineStrokes; ++i) {
                const shapes::Stroke& s = outline[i];
                assert(std::abs(s.dx) <= list::kMaxStepUnits &&
                       std::abs(s.dy) <= list::kMaxStepUnits);
                words[d][2 * i] = vectorYWord(list::kShipOpcode, s.dy);
                words[d][2 * i + 1] = vectorXWord(s.dx, s.brightness);
            }
        }
        return words;
    }();
    return all;
}

// The calls that draw 00..99, tens first.
constexpr auto kDigitPairCalls = [] {
    std::array<std::array<uint16_t, 2>, 100> calls{};
    for (int i = 0; i < 100; ++i)
        calls[i] = {callWord(shapes::digitAddress(i / 10)), callWord(shapes::digitAddress(i % 10))};
    return calls;
}();

// The score's digits as calls, most significant first, in calls[first..].
struct ScoreCalls {
    static constexpr int kMaxDigits = 19;  // of any int64_t
    std::array<uint16_t, kMaxDigits> calls;
    int first = kMaxDigits;

    explicit ScoreCalls(int64_t score) {
        for (; score >= 100; score /= 100) {
            const auto& pair = kDigitPairCalls[static_cast<size_t>(score % 100)];
            calls[--first] = pair[1];
            calls[--first] = pair[0];
        }
        // The first one or two digits.
        if (score >= 10) {
            const auto& pair = kDigitPairCalls[static_cast<size_t>(score)];
            calls[--first] = pair[1];
            calls[--first] = pair[0];
        } else {
            calls[--first] = callWord(shapes::digitAddress(static_cast<int>(score % 10)));
        }
    }
    int count() const { return kMaxDigits - first; }
    std::span<const uint16_t> words() const {
        return std::span(calls).subspan(static_cast<size_t>(first));
    }
};

}  // namespace

void writeDisplayList(const GameState& state, uint32_t frame,
                      std::span<uint8_t, list::kDisplayListBytes> out) {
    const int reserve = std::clamp(state.ships - 1, 0, kMaxReserveIcons);
    int shots = static_cast<int>(state.saucerShots.size());
    for (const Shot& s : state.shipShots) shots += shown(s, true) ? 1 : 0;

    // Everything but the score and debris; with at most 27 rocks this is far below 512.
    const int essential = 1 + (reserve > 0 ? kBeamWords + reserve * kCallWords : 0) +
                          static_cast<int>(state.rocks.size()) * kObjectWords +
                          (state.saucer ? kObjectWords : 0) + shots * kShotWords +
                          (state.ship.present ? kShipWords : 0) + 1;
    const ScoreCalls digits(state.score);
    const int scoreWords = kBeamWords + digits.count() * kCallWords;
    const bool withScore = essential + scoreWords <= list::kDisplayListWords;
    const int room = list::kDisplayListWords - essential - (withScore ? scoreWords : 0);
    // Debris goes before the score: without the score there is no debris either.
    const int debris = withScore ? std::min(static_cast<int>(state.debris.size()),
                                            std::max(0, room / kObjectWords))
                                 : 0;

    Words w(out);
    w.start(frame);
    if (withScore && w.fits(scoreWords)) {
        w.beam(kScoreXUnits, kScoreYUnits, list::kScaleFull);
        w.words(digits.words());
    }
    if (reserve > 0 && w.fits(kBeamWords + reserve)) {
        w.beam(kReserveXUnits, kReserveYUnits, list::kScaleFull);
        for (int i = 0; i < reserve; ++i) w.call(shapes::kShipIconAddress);
    }
    writeRocks(w, state.rocks);
    if (state.saucer && w.fits(kObjectWords)) {
        w.object(state.saucer->x8 >> 3, state.saucer->y8 >> 3, rules::scaleOf(state.saucer->size),
                 shapes::kSaucerAddress);
    }
    const auto drawShot = [&](const Shot& s) {
        if (w.fits(kShotWords)) w.shot(s.x8 >> 3, s.y8 >> 3);
    };
    for (const Shot& s : state.shipShots)
        if (shown(s, true)) drawShot(s);
    for (const Shot& s : state.saucerShots) drawShot(s);
    if (state.ship.present && w.fits(kShipWords)) {
        w.beam(rules::kShipUnits, rules::kShipUnits, rules::kScaleLarge);
        w.words(shipOutlineWords()[state.ship.direction]);
    }
    // The newest pieces are the ones kept.
    const size_t firstDebris = state.debris.size() - static_cast<size_t>(debris);
    for (size_t i = firstDebris; i < state.debris.size(); ++i) {
        if (!w.fits(kObjectWords)) break;
        const Debris& d = state.debris[i];
        w.object(d.x, d.y, d.scale, shapes::kDebrisAddress);
    }
    w.halt();
}

ShipOutline shipOutline(uint8_t direction) {
    // Nose 16 ahead, rear corners 12 out at +-100 units (about 141 degrees), a notch 5 behind.
    // The notch keeps the rear from being one straight edge, so for every direction two
    // consecutive edges have non-zero steps on both axes.
    const Point nose = polar(16, direction);
    const Point rearLeft = polar(12, direction + 100);
    const Point notch = polar(5, direction + 128);
    const Point rearRight = polar(12, direction - 100);
    const Point path[] = {{0, 0}, nose, rearLeft, notch, rearRight, nose};
    ShipOutline out{};
    for (int i = 0; i < kShipOutlineStrokes; ++i) {
        out[i] = shapes::Stroke{static_cast<int16_t>(path[i + 1].x - path[i].x),
                                static_cast<int16_t>(path[i + 1].y - path[i].y),
                                static_cast<uint8_t>(i == 0 ? 0 : list::kShipBrightness)};
    }
    return out;
}

}  // namespace fels
