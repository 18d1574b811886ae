// The compact form in which segments travel to the pages: a stream of records that a decoder
// reads in order. Both the replay file and the live stream use it; page.html holds the same
// decoder in JavaScript.
//
// Segments are cut into runs: chains in which each segment starts where the one before ended.
// A run is a shape (its chain of steps, kept once in a dictionary) at an origin. Each origin is
// sent as its difference from where the same run was predicted to be (the same shape's same
// occurrence two frames back and one frame back, moving on at the same speed). Coordinates are
// quantised to eighths of a screen unit, so a decoded end lies within 1/16 unit of the original.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "view/render.h"

namespace fels::view {

inline constexpr int kQuantPerUnit = 8;
// Limits that a decoder enforces, so that bad data cannot make it allocate without bound.
inline constexpr uint32_t kMaxShapes = 1u << 16;
inline constexpr uint32_t kMaxStepsPerShape = 8192;
inline constexpr uint32_t kMaxRunsPerFrame = 8192;

// What the overlay shows beside the picture of a frame.
struct FrameInfo {
    uint32_t index = 0;  // frame number of the match, from 0
    uint8_t keys = 0;    // the latest keys byte the server had received when it sent the frame
    int64_t score = 0;
    int ships = 0;  // ships left, the one on screen included
    friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

namespace detail {

struct Step {
    int32_t dx = 0;  // eighths of a screen unit
    int32_t dy = 0;
    uint8_t brightness = 0;
    friend auto operator<=>(const Step&, const Step&) = default;
};

struct Run {
    uint32_t shape = 0;
    int32_t x = 0;  // origin, eighths of a screen unit
    int32_t y = 0;
};

// The prediction of run origins from the two frames before; encoder and decoder keep one each
// and feed it the same runs, so both predict the same.
class RunPredictor {
  public:
    void clear();
    // Where run `i` of the next frame, the `occurrence`-th run of `shape` in it, is expected.
    void predict(size_t i, uint32_t shape, uint32_t occurrence, int32_t& x, int32_t& y) const;
    // Makes `runs` the frame before the next one.
    void push(const std::vector<Run>& runs);
    // The runs of the last frame pushed and of the one before it (empty when there is none).
    const std::vector<Run>& last() const { return last_.runs; }
    const std::vector<Run>& beforeLast() const { return beforeLast_.runs; }

  private:
    struct Frame {
        std::vector<Run> runs;
        std::map<std::pair<uint32_t, uint32_t>, size_t> byOccurrence;
        const Run* find(uint32_t shape, uint32_t occurrence) const;
    };
    Frame last_, beforeLast_;
};

}  // namespace detail

class FrameEncoder {
  public:
    // Appends a reset record: whatever a decoder knew before it is forgotten.
    void reset(std::string& out);
    // Appends the records of one frame: new shapes first, then the frame itself.
    void encode(const FrameInfo& info, std::span<const Segment> segments, std::string& out);
    // Appends records that bring a decoder that knows nothing into the state this encoder is
    // in: a reset, every shape of the dictionary, and the last two frames encoded (the context
    // of the prediction; a decoder hands both on as frames). What encode() writes next then
    // decodes there as it does for a decoder that has read everything from the start.
    void sync(std::string& out) const;

  private:
    std::map<std::vector<detail::Step>, uint32_t> shapes_;
    std::vector<const std::vector<detail::Step>*> shapeById_;  // keys of shapes_, by number
    detail::RunPredictor predictor_;
    std::vector<detail::Run> runs_;
    std::vector<std::vector<detail::Step>> runSteps_;
    FrameInfo last_;
    FrameInfo beforeLast_;
    int framesSinceReset_ = 0;  // up to 2: the frames the predictor holds
};

class FrameDecoder {
  public:
    enum class Status { Frame, End, Bad };
    // Reads records from the front of `in` up to and including the next frame and leaves that
    // frame in `info` and `segments`. End: no data left. Bad: the data is malformed.
    Status next(std::span<const uint8_t>& in, FrameInfo& info, std::vector<Segment>& segments);

  private:
    std::vector<std::vector<detail::Step>> shapes_;
    detail::RunPredictor predictor_;
    std::vector<detail::Run> runs_;
    FrameInfo last_;
    bool started_ = false;
};

// Standard base64 with padding.
std::string base64Encode(std::span<const uint8_t> data);
// zlib's level for the pages: on the replay and mind streams level 9 takes two to four times as
// long for 2 to 4 % fewer bytes.
inline constexpr int kDeflateLevel = 6;
// zlib format, as the pages' DecompressionStream("deflate") reads it.
std::string deflateBytes(std::span<const uint8_t> data);

}  // namespace fels::view
