#include "mind/mind_page.h"

#include "ai/constants.h"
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

}  // namespace

bool mindPage(const std::string& path, const RerunResult& rerun, std::string& page,
              MindPageFigures& figures, std::string& error) {
    view::ReplayBuilder builder;
    view::TimelineBuilder timeline;
    size_t at = 0;
    bool aligned = true;
    bool complete = false;
    std::string readError;
    const bool read = view::readMatchFrames(
        path,
        [&](const view::MatchFrame& f) {
            if (at >= rerun.frames.size() || !aligned) return;  // past where the re-run ended
            if (f.info.index != rerun.frames[at].index) {
                aligned = false;
                return;
            }
            builder.add(f.info, f.list);
            timeline.add(f.info.index, f.list, f.dropped);
            ++at;
        },
        complete, readError);
    if (!read) {
        error = readError;
        return false;
    }
    if (!aligned || at != rerun.frames.size()) {
        error = path + ": the replay's frames do not line up with the re-run's";
        return false;
    }

    MindEncoder encoder;
    std::string stream;
    encoder.head(stream);
    for (const RerunFrame& f : rerun.frames) encoder.frame(f.mind, stream);
    const std::string packed =
        view::deflateBytes({reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
    const std::string data =
        view::base64Encode({reinterpret_cast<const uint8_t*>(packed.data()), packed.size()});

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
    extras.timeline = {timeline.shipsLost(), timeline.wavesCleared(), timeline.saucers(),
                       calibrations, lost};
    extras.banner = bannerOf(rerun);
    extras.extensionScript = detail::kMindScript;
    extras.extensionConfig =
        "{\"data\":\"" + data + "\",\"holdoff\":" + std::to_string(kAimHoldoffStamps) +
        ",\"saucerId\":" + std::to_string(kSaucerId) + ",\"unanswered\":" + unanswered + "}";
    page = builder.page(extras);
    figures.frames = builder.frames();
    figures.mindBytes = data.size();
    figures.pageBytes = page.size();
    return true;
}

}  // namespace fels::mind
