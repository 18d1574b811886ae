// The live view: an HTTP server that serves the viewer page and streams the frames of the match
// being played to every browser that opens it. A browser that connects late joins the match
// where it is.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "view/encode.h"
#include "view/render.h"

namespace fels::view {

// Frames kept for the streams: more than a stream sends at once (see kLiveMaxBatchFrames).
inline constexpr int kLiveBufferFrames = 32;
// A stream further behind than this many frames skips to the newest one: a slow browser misses
// frames rather than falling ever further behind the match.
inline constexpr uint64_t kLiveMaxBatchFrames = 8;
// Browsers that may watch at once; more are turned away with 503.
inline constexpr int kLiveMaxClients = 16;

// Splits "HOST:PORT" (or a bare "PORT", on 127.0.0.1) into its parts. False on anything else.
bool parseViewAddress(const std::string& text, std::string& host, int& port);

class LiveView {
  public:
    LiveView();
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Binds HOST:PORT, and only that address, and serves from threads of its own. On failure
    // returns false with one line in `error`.
    bool start(const std::string& address, std::string& error);
    // The address served, as "http://HOST:PORT/".
    std::string url() const;
    // Hands a frame to the streams. Never waits for a browser: the frame is copied into a
    // bounded buffer, and a slow browser misses frames rather than holding up the match.
    void publish(const FrameInfo& info, ListBytes list);
    // Tells every browser that the match is over and shuts the server down. Idempotent.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace fels::view
