// The display list writer in its plain form, kept to check the server's writer against: the same
// words for every state, made one checked word at a time into a buffer of its own.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "format/display_list.h"
#include "format/shapes.h"
#include "server/game/game_numbers.h"
#include "server/game/game_state.h"
#include "server/game/list_writer.h"

namespace fels::test::reference {

namespace detail {

constexpr int kBeamWords = 2;
constexpr int kVectorWords = 2;
constexpr int kCallWords = 1;
constexpr int kObjectWords = kBeamWords + kCallWords;  // rock, saucer, debris
constexpr int kShotWords = kBeamWords + kVectorWords;
constexpr int kShipWords = kBeamWords + kShipOutlineStrokes * kVectorWords;

inline int digitCount(int64_t score) {
    int n = 1;
    for (int64_t v = score; v >= 10; v /= 10) ++n;
    return n;
}

// The words of one list. Every emit keeps the last word free for the halt, so the list never
// runs past word 511 whatever the state holds.
class Words {
  public:
    int used() const { return n_; }
    bool fits(int count) const { return n_ + count <= list::kDisplayListWords - 1; }

    void start(uint32_t frame) { put(frame % 2 == 0 ? list::kStartWordEven : list::kStartWordOdd); }
    void beam(int x, int y, int scale) {
        assert(x >= 0 && x <= list::kMaxCoordUnits && y >= 0 && y <= list::kMaxCoordUnits);
        assert(scale >= 0 && scale <= list::kMaxScale);
        put(static_cast<uint16_t>((list::kOpBeam << list::kOpcodeShift) | y));
        put(static_cast<uint16_t>((scale << list::kScaleShift) | x));
    }
    void vector(int opcode, int dx, int dy, int brightness) {
        assert(opcode >= 0 && opcode <= list::kOpLastLongVector);
        assert(std::abs(dx) <= list::kMaxStepUnits && std::abs(dy) <= list::kMaxStepUnits);
        assert(brightness >= 0 && brightness <= list::kMaxBrightness);
        put(static_cast<uint16_t>((opcode << list::kOpcodeShift) |
                                  (dy < 0 ? list::kStepSignBit : 0) | std::abs(dy)));
        put(static_cast<uint16_t>((brightness << list::kBrightnessShift) |
                                  (dx < 0 ? list::kStepSignBit : 0) | std::abs(dx)));
    }
    void call(uint16_t address) {
        assert(address <= list::kAddressMask);
        put(static_cast<uint16_t>((list::kOpCall << list::kOpcodeShift) | address));
    }
    void halt() {
        assert(n_ < list::kDisplayListWords);
        words_[n_++] = list::kHaltWord;
    }
    // Little-endian words; those after the halt are zero.
    void serialize(DisplayList& out) const {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out.data(), words_.data(), 2 * static_cast<size_t>(n_));
        } else {
            for (int i = 0; i < n_; ++i) {
                out[2 * i] = static_cast<uint8_t>(words_[i] & 0xFF);
                out[2 * i + 1] = static_cast<uint8_t>(words_[i] >> 8);
            }
        }
        std::fill(out.begin() + 2 * n_, out.end(), uint8_t{0});
    }

  private:
    void put(uint16_t w) {
        assert(n_ < list::kDisplayListWords - 1);
        words_[n_++] = w;
    }
    // Only words below n_ are ever read: the rest is left unset.
    std::array<uint16_t, list::kDisplayListWords> words_;
    int n_ = 0;
};

inline bool shown(const Shot& s, bool shipShot) {
    return !shipShot || s.framesLeft < rules::kShipShotLifeFrames;
}

}  // namespace detail

// The display list, word by word through a buffer of its own, every object checked against the
// room left: the plain form of fels::writeDisplayList, against which its output is compared.
inline void writeDisplayList(const GameState& state, uint32_t frame, DisplayList& out) {
    using namespace detail;
    const int reserve = std::clamp(state.ships - 1, 0, kMaxReserveIcons);
    int shots = static_cast<int>(state.saucerShots.size());
    for (const Shot& s : state.shipShots) shots += shown(s, true) ? 1 : 0;

    // Everything but the score and debris; with at most 27 rocks this is far below 512.
    const int essential = 1 + (reserve > 0 ? kBeamWords + reserve * kCallWords : 0) +
                          static_cast<int>(state.rocks.size()) * kObjectWords +
                          (state.saucer ? kObjectWords : 0) + shots * kShotWords +
                          (state.ship.present ? kShipWords : 0) + 1;
    const int digits = digitCount(state.score);
    const int scoreWords = kBeamWords + digits * kCallWords;
    const bool withScore = essential + scoreWords <= list::kDisplayListWords;
    const int room = list::kDisplayListWords - essential - (withScore ? scoreWords : 0);
    // Debris goes before the score: without the score there is no debris either.
    const int debris = withScore ? std::min(static_cast<int>(state.debris.size()),
                                            std::max(0, room / kObjectWords))
                                 : 0;

    Words w;
    w.start(frame);
    if (withScore && w.fits(scoreWords)) {
        w.beam(kScoreXUnits, kScoreYUnits, list::kScaleFull);
        std::array<int, 20> d{};
        int64_t v = state.score;
        for (int i = digits - 1; i >= 0; --i, v /= 10) d[i] = static_cast<int>(v % 10);
        for (int i = 0; i < digits; ++i) w.call(shapes::digitAddress(d[i]));
    }
    if (reserve > 0 && w.fits(kBeamWords + reserve)) {
        w.beam(kReserveXUnits, kReserveYUnits, list::kScaleFull);
        for (int i = 0; i < reserve; ++i) w.call(shapes::kShipIconAddress);
    }
    for (const Rock& r : state.rocks) {
        if (!w.fits(kObjectWords)) break;
        w.beam(r.x8 >> 3, r.y8 >> 3, rules::scaleOf(r.size));
        w.call(shapes::rockAddress(r.outline));
    }
    if (state.saucer && w.fits(kObjectWords)) {
        w.beam(state.saucer->x8 >> 3, state.saucer->y8 >> 3, rules::scaleOf(state.saucer->size));
        w.call(shapes::kSaucerAddress);
    }
    const auto drawShot = [&](const Shot& s) {
        if (!w.fits(kShotWords)) return;
        w.beam(s.x8 >> 3, s.y8 >> 3, list::kScaleFull);
        w.vector(list::kShotOpcode, 0, 0, list::kShotBrightness);
    };
    for (const Shot& s : state.shipShots)
        if (shown(s, true)) drawShot(s);
    for (const Shot& s : state.saucerShots) drawShot(s);
    if (state.ship.present && w.fits(kShipWords)) {
        w.beam(rules::kShipUnits, rules::kShipUnits, rules::kScaleLarge);
        // The outlines of all 256 directions, made once.
        static const std::array<ShipOutline, 256> outlines = [] {
            std::array<ShipOutline, 256> all{};
            for (int d = 0; d < 256; ++d) all[d] = shipOutline(static_cast<uint8_t>(d));
            return all;
        }();
        for (const shapes::Stroke& s : outlines[state.ship.direction])
            w.vector(list::kShipOpcode, s.dx, s.dy, s.brightness);
    }
    // The newest pieces are the ones kept.
    const size_t firstDebris = state.debris.size() - static_cast<size_t>(debris);
    for (size_t i = firstDebris; i < state.debris.size(); ++i) {
        if (!w.fits(kObjectWords)) break;
        const Debris& d = state.debris[i];
        w.beam(d.x, d.y, d.scale);
        w.call(shapes::kDebrisAddress);
    }
    w.halt();
    w.serialize(out);
}

}  // namespace fels::test::reference
