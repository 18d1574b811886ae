#include "mind/mind_page.h"

#include <system_error>
#include <utility>

#include "ai/constants.h"
#include "mind/deflate_thread.h"
#include "mind/stream.h"
#include "view/page.h"
#include "view/replay.h"
#include "view/timeline.h"

namespace fels::mind {

namespace detail {
extern const char kMindScript[];
}

namespace {

std::string bannerOf(const RerunResult& rerun) {
    std::string banner;
    switch (rerun.status) {
        case RerunResult::Status::Complete:
            banner = "Re-run: the player's keys equal the recorded ones in all " +
                     std::to_string(rerun.answersChecked) + " answers.";
            break;
        case RerunResult::Status::KeysDiffer:
        case RerunResult::Status::NotReplayable:
        case RerunResult::Status::WatchFailed:
        case RerunResult::Status::Unreadable:
        case RerunResult::Status::NotWhole:
        case RerunResult::Status::TooFarAhead:
        case RerunResult::Status::StoppedBefore:
            banner = "Re-run stopped, the page ends at frame " + std::to_string(rerun.stopFrame) +
                     ": " + rerun.message + ".";
            break;
    }
    if (!rerun.note.empty()) banner += " Note: " + rerun.note + ".";
    return banner;
}

// Marks that only the re-run knows: calibrations that changed the heading, and the frames the
// player counted as lost.
void mindMarks(const RerunResult& rerun, view::TimelineMarks& calibrations,
               view::TimelineMarks& lost) {
    calibrations = {"calib", "calibration d \u2260 0", "#fffb9a", {}, {}, {}, 'c', 'C'};
    // The player's own count, which can differ from the frames the server dropped.
    lost = {"lost", "frames lost (player's count)", "#8a94a6", {}, {}, {}, 0, 0};
    if (rerun.frames.empty()) return;
    const int64_t first = rerun.frames.front().index;
    for (const RerunFrame& f : rerun.frames) {
        const MindFrame& m = f.mind;
        if (!m.seen) continue;
        if (m.calibrated && m.calibD != 0) {
            calibrations.frames.push_back(f.index);
            calibrations.notes.push_back("d " + std::string(m.calibD > 0 ? "+" : "") +
                                         std::to_string(m.calibD));
        }
        // The lost frames of the first frame lie before the match.
        const int64_t from = std::max<int64_t>(first, int64_t{f.index} - m.lost);
        if (m.lost > 0 && from < f.index) {
            lost.frames.push_back(static_cast<uint32_t>(from));
            lost.lengths.push_back(static_cast<uint32_t>(f.index - from));
        }
    }
}

// The replay stream goes to its compression in pieces of this size, at least.
constexpr size_t kReplayPieceBytes = 64 * 1024;

// The replay part of the recording at `path`, of no more frames than `limit` holds as each
// frame is read. The stream is compressed in a thread of its own as it grows: the bytes of
// ReplayBuilder::data.
ReplayPart makeReplayPart(const std::string& path, const std::atomic<size_t>& limit) {
    ReplayPart part;
    view::ReplayBuilder builder;
    view::TimelineBuilder timeline;
    DeflateThread deflate;
    size_t handed = 0;  // stream bytes handed to `deflate`
    const auto handOn = [&] {
        deflate.add(builder.stream().substr(handed));
        handed = builder.streamBytes();
    };
    bool complete = false;
    part.read = view::readMatchFrames(
        path,
        [&](const view::MatchFrame& f) {
            if (part.frames.size() >= limit.load(std::memory_order_relaxed)) return;
            builder.add(f.info, f.list);
            timeline.add(f.info.index, f.list, f.dropped);
            part.frames.push_back(f.info.index);
            if (builder.streamBytes() - handed >= kReplayPieceBytes) handOn();
        },
        complete, part.error);
    if (!part.read) return part;
    handOn();
    const std::string packed = deflate.finish();
    part.data =
        view::base64Encode({reinterpret_cast<const uint8_t*>(packed.data()), packed.size()});
    part.shipsLost = timeline.shipsLost();
    part.wavesCleared = timeline.wavesCleared();
    part.saucers = timeline.saucers();
    return part;
}

// The mind stream of `rerun` as the page carries it: deflated, in base64.
std::string mindData(const RerunResult& rerun) {
    MindEncoder encoder;
    std::string stream;
    encoder.head(stream);
    for (const RerunFrame& f : rerun.frames) encoder.frame(f.mind, stream);
    const std::string packed =
        view::deflateBytes({reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
    return view::base64Encode({reinterpret_cast<const uint8_t*>(packed.data()), packed.size()});
}

bool sameFrames(const ReplayPart& replay, const RerunResult& rerun) {
    if (replay.frames.size() != rerun.frames.size()) return false;
    for (size_t i = 0; i < replay.frames.size(); ++i)
        if (replay.frames[i] != rerun.frames[i].index) return false;
    return true;
}

// The page of `rerun` of the recording at `path`, from its replay part and mind data.
bool pageOf(const std::string& path, const RerunResult& rerun, const ReplayPart& replay,
            const std::string& data, std::string& page, MindPageFigures& figures,
            std::string& error) {
    if (!replay.read) {
        error = replay.error;
        return false;
    }
    if (!sameFrames(replay, rerun)) {
        error = path + ": the replay's frames do not line up with the re-run's";
        return false;
    }

    std::string unanswered = "[";
    for (size_t i = 0; i + 1 < rerun.frames.size(); ++i) {
        const RerunFrame& f = rerun.frames[i];
        if (f.mind.seen && !f.answered)
            unanswered += (unanswered.size() > 1 ? "," : "") + std::to_string(f.index);
    }
    unanswered += "]";

    view::PageExtras extras;
    view::TimelineMarks calibrations, lost;
    mindMarks(rerun, calibrations, lost);
    extras.timeline = {replay.shipsLost, replay.wavesCleared, replay.saucers, calibrations, lost};
    extras.banner = bannerOf(rerun);
    extras.extensionScript = detail::kMindScript;
    extras.extensionConfig =
        "{\"data\":\"" + data + "\",\"holdoff\":" + std::to_string(kAimHoldoffStamps) +
        ",\"saucerId\":" + std::to_string(kSaucerId) + ",\"unanswered\":" + unanswered + "}";
    page = view::replayPageOf(replay.data, extras);
    figures.frames = replay.frames.size();
    figures.mindBytes = data.size();
    figures.pageBytes = page.size();
    return true;
}

}  // namespace

ReplayAhead::ReplayAhead(std::string path) : path_(std::move(path)) {
    const auto make = [this] { return makeReplayPart(path_, limit_); };
    try {
        part_ = std::async(std::launch::async, make);
    } catch (const std::system_error&) {
        // No thread to be had: the part is made when it is taken, after the re-run, as before.
        part_ = std::async(std::launch::deferred, make);
    }
}

ReplayAhead::~ReplayAhead() {
    limit(0);
}

bool mindPage(const std::string& path, const RerunResult& rerun, std::string& page,
              MindPageFigures& figures, std::string& error) {
    const std::atomic<size_t> limit{rerun.frames.size()};
    const ReplayPart replay = makeReplayPart(path, limit);
    return pageOf(path, rerun, replay, mindData(rerun), page, figures, error);
}

bool mindPage(ReplayAhead& ahead, const RerunResult& rerun, std::string& page,
              MindPageFigures& figures, std::string& error) {
    ahead.limit(rerun.frames.size());
    const std::string data = mindData(rerun);  // while the replay part's thread goes on
    ReplayPart replay = ahead.take();
    // It had taken more frames than the re-run has before it was told: made again, to there.
    if (replay.frames.size() > rerun.frames.size()) {
        const std::atomic<size_t> limit{rerun.frames.size()};
        replay = makeReplayPart(ahead.path(), limit);
    }
    return pageOf(ahead.path(), rerun, replay, data, page, figures, error);
}

}  // namespace fels::mind
