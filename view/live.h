// The live view: an HTTP server that serves the viewer page and streams the frames of the match
// being played to every browser that opens it. A browser that connects late joins the match
// where it is.
//
// It is safe to expose to clients that misbehave: one thread serves every connection without
// blocking on any of them; requests are small and bodies are refused unread; connections are
// bounded, and so is what each may have waiting to be sent, so a client that stops reading is
// cut off instead of holding memory or a place that a watching browser needs. The match never
// waits for any of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "view/encode.h"
#include "view/render.h"

namespace fels::view {

// Frames kept for the streams: more than a stream sends at once (see kLiveMaxBatchFrames).
inline constexpr int kLiveBufferFrames = 32;
// Every frame is encoded once for all streams. A stream further behind than this many frames
// skips to the newest one, which it gets as a sync (the dictionary of shapes and the two newest
// frames, a few kilobytes): a slow browser misses frames rather than falling ever further behind.
inline constexpr uint64_t kLiveMaxBatchFrames = 8;
// Browsers that may watch at once; more are turned away with 503 unless one of those watching
// has stopped reading, which then makes room.
inline constexpr int kLiveMaxClients = 48;
// Open connections beside the streams (page requests, tokens sent back, requests still
// arriving, answers lingering), so that short requests never take a place a stream needs. When
// all are taken, a new connection takes the place of the oldest one already answered, or else
// of the oldest one whose request is still arriving; without either it waits in the kernel's
// queue (kLiveListenBacklog).
inline constexpr int kLiveMaxConnections = 80;
// Connections the kernel queues before they are accepted: every viewer of a page that retries
// after a server restart, with its page request.
inline constexpr int kLiveListenBacklog = 128;
// The request line and headers; a request with a body is refused (413) without reading it.
inline constexpr size_t kLiveMaxRequestBytes = 8 * 1024;
// A request whose headers have not all arrived by then is dropped.
inline constexpr std::chrono::milliseconds kLiveRequestTimeout{3000};
// Bytes a connection may have queued beyond its socket's send buffer (kLiveSocketSendBytes).
// A stream past it drops the frames of its queue that have not begun to go out and gets the
// newest one in their place, so it holds at most this much plus that one frame (and its tokens).
inline constexpr size_t kLiveSendBudgetBytes = 32 * 1024;
inline constexpr int kLiveSocketSendBytes = 16 * 1024;
// A connection with an answer queued that its peer has taken none of for this long is cut off.
// (Streams go by their tokens, below.)
inline constexpr std::chrono::milliseconds kLiveStallTimeout{1000};
// A peer's kernel may take megabytes of a stream that its program never reads, so that the
// sending side notices nothing for many minutes. A stream therefore carries a fresh token this
// often, and after every kLiveSeenEveryBytes of frames (event "seen"), which the page sends
// back (GET /seen?TOKEN) as it reads it; a stream whose page has sent none back for
// kLiveSeenTimeout is cut off, and one that missed two gives its place up to a new viewer when
// all are taken. The tokens go out in order with the frames, so a page behind a backlog reads
// them late but at the same pace: each stays good until it or a later one comes back, for the
// last kLiveTokensKept of them (half a minute of backlog at two a second). A page that reads
// less than a quarter of the stream, and less than 8 KB/s, gets its tokens more than
// kLiveSeenTimeout apart, and is cut off.
inline constexpr std::chrono::milliseconds kLiveSeenEvery{500};
inline constexpr size_t kLiveSeenEveryBytes = 16 * 1024;
inline constexpr std::chrono::milliseconds kLiveSeenTimeout{2000};
inline constexpr size_t kLiveTokensKept = 64;

// Splits "HOST:PORT" (or a bare "PORT", on 127.0.0.1) into its parts. False on anything else.
bool parseViewAddress(const std::string& text, std::string& host, int& port);

// What the live view is doing, for tests and diagnostics.
struct LiveStats {
    int connections = 0;          // open now
    int streams = 0;              // browsers watching now
    uint64_t streamsStarted = 0;  // since start
    uint64_t stalledDropped = 0;  // connections cut off because their peer did not read
    uint64_t refused = 0;         // requests answered with an error status
    uint64_t timedOut = 0;        // connections dropped before their request had arrived
    uint64_t framesDropped = 0;   // frames dropped from the queues of streams that read slowly
    uint64_t mostQueued = 0;      // the most bytes a stream has had queued, since start
};

class LiveView {
  public:
    LiveView();
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Binds HOST:PORT, and only that address, and serves from a thread of its own. On failure
    // returns false with one line in `error`.
    bool start(const std::string& address, std::string& error);
    // The address served, as "http://HOST:PORT/".
    std::string url() const;
    // Hands a frame to the streams. Never waits for a browser: the frame is copied into a
    // bounded buffer, and a slow browser misses frames rather than holding up the match.
    void publish(const FrameInfo& info, ListBytes list);
    // Tells every browser that the match is over and shuts the server down, giving the streams
    // at most a second to send what they have. Idempotent.
    void stop();

    LiveStats stats() const;
    // Waits until `done` holds for the stats, at most `timeout`; whether it held.
    bool waitUntil(const std::function<bool(const LiveStats&)>& done,
                   std::chrono::milliseconds timeout) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace fels::view
