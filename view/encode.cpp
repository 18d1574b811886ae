/*
 * Turns the segments of a frame into a compact stream of records and back. The encoder quantises
 * the ends, cuts the segments into runs, gives each distinct chain of steps a number and writes
 * run origins as differences from a prediction. The decoder does the reverse, and both push the
 * same runs into their own RunPredictor after each frame, so records must be read in the order
 * they were written. Shapes come before the frame that uses them, and their numbers follow from
 * their order since the last reset. Two helpers at the end compress bytes and turn them into
 * base64 text.
 */
#include "view/encode.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "view/varint.h"

namespace fels::view {

namespace {

// The first byte of a record. The values are part of the stream, so changing one means changing
// each decoder along with it.
enum Tag : uint8_t { kTagReset = 0, kTagShape = 1, kTagFrame = 2 };

// A run that moved more than this between the two frames before is taken to have wrapped or
// been replaced, and is predicted to stay where it was (eighths of a screen unit).
constexpr int32_t kMaxPredictedStepEighths = 64 * kQuantPerUnit;
// Decoded coordinates beyond this are malformed data (eighths of a screen unit).
constexpr int64_t kMaxCoordEighths = int64_t{1} << 24;

// Rounds to the nearest eighth: 10.3 becomes 82, which reads back as 10.25.
int32_t quantise(float v) {
    return static_cast<int32_t>(std::lround(v * kQuantPerUnit));
}
float unquantise(int64_t q) {
    return static_cast<float>(q) / kQuantPerUnit;
}

}  // namespace

namespace detail {

// With both frames empty, predict() answers 0, 0 until the next push(), so the first origins after
// a reset travel whole.
void RunPredictor::clear() {
    last_ = Frame{};
    beforeLast_ = Frame{};
}

// Null when the frame had fewer runs of this shape. The pointer leads into `runs`, so it holds
// only until the frame is replaced.
const Run* RunPredictor::Frame::find(uint32_t shape, uint32_t occurrence) const {
    auto it = byOccurrence.find({shape, occurrence});
    return it == byOccurrence.end() ? nullptr : &runs[it->second];
}

void RunPredictor::predict(size_t i, uint32_t shape, uint32_t occurrence, int32_t& x,
                           int32_t& y) const {
    if (const Run* a = last_.find(shape, occurrence)) {
        const Run* b = beforeLast_.find(shape, occurrence);
        // Example: a run at x 80 and then at 88 is expected at 96. One that went from 8000 to 0
        // moved more than 512 eighths, so it is expected at 0 again and not at -8000.
        if (b && std::abs(a->x - b->x) <= kMaxPredictedStepEighths &&
            std::abs(a->y - b->y) <= kMaxPredictedStepEighths) {
            x = 2 * a->x - b->x;
            y = 2 * a->y - b->y;
        } else {
            x = a->x;
            y = a->y;
        }
    } else if (i < last_.runs.size()) {
        // A shape not seen in that frame (a turned ship, say) usually sits near the run that
        // came at the same place in the list.
        x = last_.runs[i].x;
        y = last_.runs[i].y;
    } else {
        // No frame before, or a list longer than the last one: the origin is then sent as it is.
        x = 0;
        y = 0;
    }
}

// Call this only after the frame's origins have been predicted, or the frame would be predicted
// from itself.
void RunPredictor::push(const std::vector<Run>& runs) {
    beforeLast_ = std::move(last_);
    last_.runs = runs;
    // The map was moved from, which leaves its contents unspecified, so it has to be cleared
    // before it is filled again.
    last_.byOccurrence.clear();
    std::map<uint32_t, uint32_t> seen;
    for (size_t i = 0; i < runs.size(); ++i) {
        // Runs of shapes 5, 7, 5 get the keys (5,0), (7,0), (5,1). Callers of predict() must count
        // occurrences the same way.
        last_.byOccurrence[{runs[i].shape, seen[runs[i].shape]++}] = i;
    }
}

}  // namespace detail

using detail::Run;
using detail::Step;

namespace {

// The shape's number is not written: the decoder gives it the next free one. The step count comes
// first, so that a reader knows where the record ends.
void writeShape(const std::vector<Step>& steps, std::string& out) {
    out.push_back(static_cast<char>(kTagShape));
    putVarint(out, steps.size());
    for (const Step& st : steps) {
        putSigned(out, st.dx);
        putSigned(out, st.dy);
        out.push_back(static_cast<char>(st.brightness));
    }
}

// The frame record of `runs` (whose shapes are known), predicted by `predictor` from the frames
// before and told against `last`, the frame before it (none when not `started`).
void writeFrame(const FrameInfo& info, const std::vector<Run>& runs,
                const detail::RunPredictor& predictor, const FrameInfo& last, bool started,
                std::string& out) {
    out.push_back(static_cast<char>(kTagFrame));
    // A frame that follows directly on the last one writes 0; frame 10 after frame 7 writes 2. The
    // first frame after a reset writes its own index.
    int64_t expectedIndex = started ? int64_t{last.index} + 1 : 0;
    putSigned(out, int64_t{info.index} - expectedIndex);
    out.push_back(static_cast<char>(info.keys));
    putSigned(out, info.score - last.score);
    putSigned(out, int64_t{info.ships} - last.ships);
    putVarint(out, runs.size());
    std::map<uint32_t, uint32_t> seen;
    for (size_t r = 0; r < runs.size(); ++r) {
        int32_t px, py;
        predictor.predict(r, runs[r].shape, seen[runs[r].shape]++, px, py);
        putVarint(out, runs[r].shape);
        // Widened before subtracting, so the difference of two 32-bit values cannot overflow.
        putSigned(out, int64_t{runs[r].x} - px);
        putSigned(out, int64_t{runs[r].y} - py);
    }
}

}  // namespace

void FrameEncoder::reset(std::string& out) {
    // Both containers must go together, because shapeById_ points at keys inside shapes_.
    shapes_.clear();
    shapeById_.clear();
    predictor_.clear();
    last_ = beforeLast_ = FrameInfo{};
    framesSinceReset_ = 0;
    out.push_back(static_cast<char>(kTagReset));
}

void FrameEncoder::sync(std::string& out) const {
    out.push_back(static_cast<char>(kTagReset));
    // Written in number order, so each shape gets the same number in the new decoder as it has
    // here.
    for (const std::vector<Step>* steps : shapeById_) writeShape(*steps, out);
    detail::RunPredictor fresh;
    if (framesSinceReset_ >= 2) {
        // The older frame goes out as the first of a stream, against an empty predictor and zero
        // values. It is then pushed, so the newer one is predicted from just this frame, as the
        // new decoder will do.
        writeFrame(beforeLast_, predictor_.beforeLast(), fresh, FrameInfo{}, false, out);
        fresh.push(predictor_.beforeLast());
    }
    if (framesSinceReset_ >= 1) {
        // With only one frame since the reset, beforeLast_ still holds default values, so score
        // and ships are written whole.
        writeFrame(last_, predictor_.last(), fresh, beforeLast_, framesSinceReset_ >= 2, out);
    }
}

void FrameEncoder::encode(const FrameInfo& info, std::span<const Segment> segments,
                          std::string& out) {
    // Cut the segments into chains, in quantised coordinates so that a chain stays exact.
    runs_.clear();
    runSteps_.clear();
    int32_t endX = 0, endY = 0;
    for (const Segment& s : segments) {
        int32_t x0 = quantise(s.x0), y0 = quantise(s.y0);
        int32_t x1 = quantise(s.x1), y1 = quantise(s.y1);
        // Example: segments (0,0)-(1,0), (1,0)-(1,1) and (5,5)-(6,5) make two runs. The first
        // starts at 0, 0 with steps (8,0) and (0,8), the second at 40, 40 with step (8,0). A chain
        // that reaches the step limit goes on as a new run.
        if (runSteps_.empty() || x0 != endX || y0 != endY ||
            runSteps_.back().size() == kMaxStepsPerShape) {
            // Shape 0 is a placeholder until the dictionary lookup below.
            runs_.push_back({0, x0, y0});
            runSteps_.emplace_back();
        }
        runSteps_.back().push_back({x1 - x0, y1 - y0, s.brightness});
        endX = x1;
        endY = y1;
    }

    // No real list comes near these limits; a frame past them loses its last runs, and a
    // dictionary that would outgrow its limit starts afresh.
    if (runs_.size() > kMaxRunsPerFrame) {
        runs_.resize(kMaxRunsPerFrame);
        runSteps_.resize(kMaxRunsPerFrame);
    }
    // Counts each run as if its shape were new, so the dictionary cannot pass its limit in the
    // middle of a frame. The reset must come before the frame's first shape record, since it makes
    // a decoder forget the shapes it has.
    if (shapes_.size() + runs_.size() > kMaxShapes) reset(out);

    for (size_t r = 0; r < runs_.size(); ++r) {
        auto [it, added] = shapes_.try_emplace(runSteps_[r], static_cast<uint32_t>(shapes_.size()));
        if (added) {
            writeShape(runSteps_[r], out);
            // Map nodes do not move when others are inserted, so the address of the key stays
            // valid until reset() clears the map.
            shapeById_.push_back(&it->first);
        }
        runs_[r].shape = it->second;
    }
    writeFrame(info, runs_, predictor_, last_, framesSinceReset_ > 0, out);
    // Only now, after the origins were written, may this frame become the context of the next one.
    predictor_.push(runs_);
    beforeLast_ = last_;
    last_ = info;
    framesSinceReset_ = std::min(framesSinceReset_ + 1, 2);
}

// One call may pass over several resets and shapes before it reaches a frame. On Bad, `info` keeps
// its old value, but `segments` may hold part of a frame, and resets and shapes already read stay
// in effect.
FrameDecoder::Status FrameDecoder::next(std::span<const uint8_t>& in, FrameInfo& info,
                                        std::vector<Segment>& segments) {
    ByteReader rd{in};
    while (!in.empty()) {
        uint8_t tag = rd.byte();
        if (tag == kTagReset) {
            shapes_.clear();
            predictor_.clear();
            last_ = FrameInfo{};
            started_ = false;
        } else if (tag == kTagShape) {
            uint64_t n = rd.varint();
            // The count is checked before it sizes the vector, so a malformed length does not lead
            // to a huge allocation.
            if (rd.failed || n > kMaxStepsPerShape || shapes_.size() >= kMaxShapes) {
                return Status::Bad;
            }
            std::vector<Step> steps(n);
            for (Step& st : steps) {
                int64_t dx = rd.signedVarint(), dy = rd.signedVarint();
                st.brightness = rd.byte();
                if (rd.failed || std::abs(dx) > kMaxCoordEighths ||
                    std::abs(dy) > kMaxCoordEighths) {
                    return Status::Bad;
                }
                st.dx = static_cast<int32_t>(dx);
                st.dy = static_cast<int32_t>(dy);
            }
            shapes_.push_back(std::move(steps));
        } else if (tag == kTagFrame) {
            FrameInfo f;
            // Mirrors writeFrame(): the same expected index and the same last values, or the
            // differences add up to something else.
            int64_t expectedIndex = started_ ? int64_t{last_.index} + 1 : 0;
            int64_t index = expectedIndex + rd.signedVarint();
            f.keys = rd.byte();
            f.score = last_.score + rd.signedVarint();
            int64_t ships = last_.ships + rd.signedVarint();
            uint64_t count = rd.varint();
            // The ranges are checked in 64 bits, so that the casts below lose nothing.
            if (rd.failed || index < 0 || index > UINT32_MAX || ships < INT32_MIN ||
                ships > INT32_MAX || count > kMaxRunsPerFrame) {
                return Status::Bad;
            }
            f.index = static_cast<uint32_t>(index);
            f.ships = static_cast<int>(ships);
            runs_.assign(count, Run{});
            segments.clear();
            std::map<uint32_t, uint32_t> seen;
            for (size_t r = 0; r < count; ++r) {
                uint64_t shape = rd.varint();
                if (rd.failed || shape >= shapes_.size()) return Status::Bad;
                int32_t px, py;
                predictor_.predict(r, static_cast<uint32_t>(shape),
                                   seen[static_cast<uint32_t>(shape)]++, px, py);
                int64_t x = px + rd.signedVarint();
                int64_t y = py + rd.signedVarint();
                // The bound keeps the narrowing below exact and leaves room for the prediction:
                // twice 2^24 still fits in 32 bits.
                if (rd.failed || std::abs(x) > kMaxCoordEighths || std::abs(y) > kMaxCoordEighths) {
                    return Status::Bad;
                }
                runs_[r] = {static_cast<uint32_t>(shape), static_cast<int32_t>(x),
                            static_cast<int32_t>(y)};
                // The chain is followed in whole eighths, so one segment's end is exactly the next
                // one's start and no rounding adds up.
                int64_t cx = x, cy = y;
                for (const Step& st : shapes_[shape]) {
                    segments.push_back({unquantise(cx), unquantise(cy), unquantise(cx + st.dx),
                                        unquantise(cy + st.dy), st.brightness});
                    cx += st.dx;
                    cy += st.dy;
                }
            }
            // Predictor and last_ change only once the whole frame has been read, at the same
            // point as in the encoder.
            predictor_.push(runs_);
            last_ = f;
            started_ = true;
            info = f;
            return Status::Frame;
        } else {
            return Status::Bad;
        }
        if (rd.failed) return Status::Bad;
    }
    // Reached when the data ends between records; data that ends inside one is Bad.
    return Status::End;
}

std::string base64Encode(std::span<const uint8_t> data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes make 24 bits, cut into four letters from the top: "Man" is 0x4D616E, the
        // values 19, 22, 5, 46, and so "TWFu".
        uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
    }
    // One or two bytes left are filled up with zero bits and padded to four characters: "M" gives
    // "TQ==", "Ma" gives "TWE=".
    if (size_t rest = data.size() - i) {
        uint32_t v = (data[i] << 16) | (rest > 1 ? data[i + 1] << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest > 1 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string deflateBytes(std::span<const uint8_t> data) {
    // The largest size the result can have; compress2 replaces it with the real length, to which
    // the string is then cut.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, data.data(), data.size(),
                  kDeflateLevel) != Z_OK) {
        throw std::runtime_error("compression failed");
    }
    out.resize(size);
    return out;
}

}  // namespace fels::view
