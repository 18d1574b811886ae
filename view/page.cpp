#include "view/page.h"

#include <stdexcept>
#include <string_view>

namespace fels::view {

namespace detail {
extern const char kPageTemplate[];
}

namespace {

constexpr std::string_view kConfigMarker = "__FELS_CONFIG__";

// The page with its configuration, a JSON object, in place of the marker.
std::string pageWith(const std::string& config) {
    std::string page = detail::kPageTemplate;
    size_t at = page.find(kConfigMarker);
    if (at == std::string::npos) throw std::logic_error("page template without its marker");
    page.replace(at, kConfigMarker.size(), config);
    return page;
}

std::string viewJson() {
    return "[" + std::to_string(kViewMinX) + "," + std::to_string(kViewMinY) + "," +
           std::to_string(kViewMaxX) + "," + std::to_string(kViewMaxY) + "]";
}

}  // namespace

std::string replayPage(std::span<const uint8_t> stream) {
    std::string packed = deflateBytes(stream);
    std::string data =
        base64Encode({reinterpret_cast<const uint8_t*>(packed.data()), packed.size()});
    return pageWith("{\"mode\":\"replay\",\"view\":" + viewJson() + ",\"data\":\"" + data + "\"}");
}

std::string livePage() {
    return pageWith("{\"mode\":\"live\",\"view\":" + viewJson() + "}");
}

ReplayBuilder::ReplayBuilder() {
    encoder_.reset(stream_);
}

void ReplayBuilder::add(const FrameInfo& info, ListBytes list) {
    segments_.clear();
    renderList(list, segments_);
    encoder_.encode(info, segments_, stream_);
    ++frames_;
}

std::string ReplayBuilder::page() const {
    return replayPage({reinterpret_cast<const uint8_t*>(stream_.data()), stream_.size()});
}

}  // namespace fels::view
