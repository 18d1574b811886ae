/*
 * Builds the replay and live pages by putting a JSON configuration and an extension's script into
 * one HTML template. For a replay, display lists become segments, segments become encoded records,
 * and the whole stream is deflated and put in base64 inside the configuration. The live page
 * carries only its mode and view. Frames accumulate in one growing stream, which is packed anew
 * each time its data is asked for.
 */
#include "view/page.h"

#include <stdexcept>
#include <string_view>

namespace fels::view {

namespace detail {
extern const char kPageTemplate[];
}

namespace {

constexpr std::string_view kConfigMarker = "__FELS_CONFIG__";
constexpr std::string_view kExtensionMarker = "__FELS_EXTENSION__";

void replaceMarker(std::string& page, std::string_view marker, const std::string& with) {
    // Only the first occurrence is replaced; a missing marker throws rather than giving a page
    // without its configuration or script.
    size_t at = page.find(marker);
    if (at == std::string::npos) throw std::logic_error("page template without its marker");
    page.replace(at, marker.size(), with);
}

// The page with its configuration, a JSON object, and an extension's script in place of the
// markers.
std::string pageWith(const std::string& config, const std::string& extensionScript = "") {
    std::string page = detail::kPageTemplate;
    // The script first: the configuration may be long, and holds no marker.
    if (extensionScript.find("</script") != std::string::npos)
        throw std::logic_error("an extension script may not close its script element");
    replaceMarker(page, kExtensionMarker, extensionScript);
    replaceMarker(page, kConfigMarker, config);
    return page;
}

// Minimum corner, then maximum: [0,128,1024,984] with the present constants.
std::string viewJson() {
    return "[" + std::to_string(kViewMinX) + "," + std::to_string(kViewMinY) + "," +
           std::to_string(kViewMaxX) + "," + std::to_string(kViewMaxY) + "]";
}

}  // namespace

std::string replayPage(std::span<const uint8_t> stream, const PageExtras& extras) {
    return replayPageOf(replayData(stream), extras);
}

std::string replayData(std::span<const uint8_t> stream) {
    const std::string packed = deflateBytes(stream);
    return base64Encode({reinterpret_cast<const uint8_t*>(packed.data()), packed.size()});
}

std::string replayPageOf(const std::string& data, const PageExtras& extras) {
    std::string timeline = "[";
    for (size_t i = 0; i < extras.timeline.size(); ++i)
        timeline += (i ? "," : "") + extras.timeline[i].json();
    timeline += "]";
    // Base64 has no quote or backslash, so data needs no escaping. The extension's configuration
    // goes in as it is, so an empty string there would break the JSON.
    return pageWith("{\"mode\":\"replay\",\"view\":" + viewJson() + ",\"timeline\":" + timeline +
                        ",\"banner\":" + jsonString(extras.banner) +
                        ",\"ext\":" + extras.extensionConfig + ",\"data\":\"" + data + "\"}",
                    extras.extensionScript);
}

std::string livePage() {
    return pageWith("{\"mode\":\"live\",\"view\":" + viewJson() + "}");
}

ReplayBuilder::ReplayBuilder() {
    // The stream must start with a reset, so it is written before any frame can be added.
    encoder_.reset(stream_);
}

void ReplayBuilder::add(const FrameInfo& info, ListBytes list) {
    // renderList appends, so the previous frame's segments must go first; clear keeps their
    // storage for reuse.
    segments_.clear();
    renderList(list, segments_);
    encoder_.encode(info, segments_, stream_);
    ++frames_;
}

std::string ReplayBuilder::data() const {
    return replayData({reinterpret_cast<const uint8_t*>(stream_.data()), stream_.size()});
}

std::string ReplayBuilder::page(const PageExtras& extras) const {
    return replayPageOf(data(), extras);
}

}  // namespace fels::view
