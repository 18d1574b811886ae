#include "view/live.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "view/http.h"
#include "view/page.h"

namespace fels::view {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A stream with nothing to send writes a comment this often, so that proxies keep it open.
constexpr milliseconds kStreamIdle{500};
// The loop wakes at least this often to check time-outs, and this often while connections
// wait in the kernel's queue for room.
constexpr milliseconds kLoopTick{100};
constexpr milliseconds kAcceptRetry{1};
// A turn that begins this long after the last one follows a hold of the thread (a starved
// machine, a stopped process): the tokens sent back meanwhile still wait in the kernel's queue,
// so that turn cuts no stream as unseen.
constexpr milliseconds kHeldUp{500};
// After an answer that ends its connection, what the client still sends is read and thrown
// away for at most this long, so that it sees the answer rather than a reset.
constexpr milliseconds kLingerTimeout{1000};
// On stop, the time given to the streams to send their last frames and the end of the match.
constexpr milliseconds kStopGrace{1000};
// How long a browser waits before it reconnects after losing the stream.
constexpr int kRetryMs = 2000;
constexpr int kRetryAfterSeconds = 2;
constexpr size_t kReadBytes = 4096;
// Reads from one connection per turn of the loop, so that a client that floods cannot keep the
// loop from the others.
constexpr int kReadsPerTurn = 16;
// Pieces of a queue handed to the socket in one call.
constexpr size_t kChunksPerSend = 64;
// No frame, or no frame at all.
constexpr uint64_t kNoFrame = UINT64_MAX;

static_assert(kLiveBufferFrames > static_cast<int>(kLiveMaxBatchFrames),
              "a batch must still be in the buffer");
static_assert(kLiveListenBacklog >= kLiveMaxClients, "viewers that come at once are all queued");

struct Slot {
    FrameInfo info;
    DisplayList list{};
};

using Bytes = std::shared_ptr<const std::string>;

// A frame as the loop keeps it: rendered and encoded once, however many streams send it.
struct Frame {
    uint64_t seq = kNoFrame;
    Slot slot;
    Bytes event;                   // its records as a stream event; null until encoded
    uint64_t previous = kNoFrame;  // the frame encoded before it, which a decoder must have read
};

// A piece of what a connection sends, shared by every connection that sends the same bytes.
struct Chunk {
    Bytes bytes;
    bool frame = false;  // frame records: may be dropped from the queue before they go out
    uint64_t seq = 0;    // frames: the newest frame a decoder has read after this chunk
};

enum class Phase {
    Request,  // reading the request line and headers
    Respond,  // sending an answer, then the connection ends
    Stream,   // sending frames until the match ends
    Linger,   // answer sent: reading what the client still sends, until it closes
};

struct Connection {
    int fd = -1;
    Phase phase = Phase::Request;
    Clock::time_point accepted;
    Clock::time_point progress;  // when the socket last took bytes, or had none waiting
    Clock::time_point lastSent;  // streams: when anything was last queued
    Clock::time_point lingerUntil;
    std::string in;
    std::deque<Chunk> out;
    size_t offset = 0;  // bytes of out.front() already handed to the socket
    size_t queued = 0;  // bytes of `out` not yet handed to the socket
    bool endQueued = false;
    bool dead = false;  // the peer is gone, or it is cut off: closed at the end of the turn
    // Streams: what its decoder will have read once the queue is out, and what it has begun
    // to read.
    uint64_t last = kNoFrame;
    uint64_t begun = kNoFrame;
    // The tokens the stream carried that have not come back, oldest first. The page sends
    // each back as it reads it, in order, so one that comes back retires those before it.
    std::deque<std::string> tokens;
    Clock::time_point tokenSent;
    size_t sinceToken = 0;       // bytes queued since the last token
    Clock::time_point lastSeen;  // when the page last sent a token back

    size_t pending() const { return queued; }
    void queue(Bytes bytes, bool frame = false, uint64_t seq = 0) {
        queued += bytes->size();
        sinceToken += bytes->size();
        out.push_back({std::move(bytes), frame, seq});
    }
    void queue(std::string text) { queue(std::make_shared<const std::string>(std::move(text))); }
    void answer(std::string text) {
        out.clear();
        offset = queued = 0;
        queue(std::move(text));
    }
};

// An unguessable token: the page can only send it back after reading it from its stream.
std::string newToken() {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != sizeof v) {
        v = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15u;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

Bytes dataEvent(const std::string& records) {
    const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(records.data()),
                                         records.size()};
    return std::make_shared<const std::string>("data: " + base64Encode(bytes) + "\n\n");
}

}  // namespace

struct LiveView::State {
    std::string host;
    int port = 0;
    bool running = false;
    int listenFd = -1;
    int wakeFd = -1;
    std::thread thread;
    Bytes page, pageHead;  // the answers to GET / and HEAD /

    // Shared with publish() and stop(); the loop holds the lock only to copy frames.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::array<Slot, kLiveBufferFrames> ring{};
    uint64_t published = 0;  // frames published so far; frame k sits in ring[k % size]
    bool stopping = false;
    bool quit = false;
    LiveStats stats;

    // The loop's own.
    std::vector<std::unique_ptr<Connection>> connections;
    std::array<Frame, kLiveBufferFrames> frames{};
    uint64_t seen = 0;  // frames copied out of the ring so far
    bool ending = false;
    // One encoder for every stream: a stream reads its frames in the order encoded, or starts
    // over from a sync of the newest.
    FrameEncoder encoder;
    uint64_t nextToEncode = 0;
    uint64_t lastEncoded = kNoFrame;
    bool encoderIdle = true;  // no stream wanted the frames since nextToEncode
    Bytes sync;
    uint64_t syncOf = kNoFrame;
    std::vector<Segment> segments;
    std::string records;
    bool acceptPaused = false;  // connections wait in the kernel's queue for room

    void wake() const {
        const uint64_t one = 1;
        // The counter saturates long before this could fail for any reason but a full count,
        // which wakes the loop just as well.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void count(const std::function<void(LiveStats&)>& change) {
        {
            std::lock_guard lock(mutex);
            change(stats);
        }
        changed.notify_all();
    }

    void run();
    void endOrCut(Clock::time_point now, bool heldUp);
    void acceptAll(Clock::time_point now);
    bool makeRoom(Clock::time_point now);
    void takeFrames();
    void encodeFrames(bool wanted);
    const Bytes& syncEvent();
    bool chainTo(uint64_t from, std::vector<uint64_t>& chain) const;
    void queueNewest(Connection& c, uint64_t has);
    void queueFrames(Connection& c);
    void dropFrames(Connection& c);
    void feed(Connection& c, Clock::time_point now);
    void readFrom(Connection& c, Clock::time_point now);
    void answer(Connection& c, Clock::time_point now);
    void startStream(Connection& c, Clock::time_point now, bool headOnly);
    void tokenBack(Connection& c, std::string_view token, Clock::time_point now);
    void respond(Connection& c, int status, std::string_view reason, std::string_view body,
                 bool headOnly, std::string_view extra = {});
    void flush(Connection& c, Clock::time_point now);
    void close(size_t i);
};

void LiveView::State::close(size_t i) {
    Connection& c = *connections[i];
    const bool stream = c.phase == Phase::Stream;
    ::close(c.fd);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
    count([&](LiveStats& s) {
        --s.connections;
        if (stream) --s.streams;
    });
}

void LiveView::State::respond(Connection& c, int status, std::string_view reason,
                              std::string_view body, bool headOnly, std::string_view extra) {
    if (status >= 400) count([](LiveStats& s) { ++s.refused; });
    c.answer(httpResponse(status, reason, "text/plain; charset=utf-8", body, headOnly, extra));
    c.phase = Phase::Respond;
}

// With every place for connections other than streams taken: the oldest answered connection
// gives its place up, or else the oldest request still arriving that has had a turn of the
// loop to arrive. False when none can.
bool LiveView::State::makeRoom(Clock::time_point now) {
    int others = 0;
    for (const auto& c : connections) others += c->phase == Phase::Stream ? 0 : 1;
    if (others < kLiveMaxConnections) return true;
    Connection* oldest = nullptr;
    size_t at = 0;
    const auto rank = [&](const Connection& c) { return c.phase == Phase::Linger ? 0 : 1; };
    for (size_t i = 0; i < connections.size(); ++i) {
        Connection& c = *connections[i];
        const bool candidate =
            c.phase == Phase::Linger || (c.phase == Phase::Request && c.accepted < now);
        if (!candidate) continue;
        if (oldest == nullptr || rank(c) < rank(*oldest) ||
            (rank(c) == rank(*oldest) && c.accepted < oldest->accepted)) {
            oldest = &c;
            at = i;
        }
    }
    if (oldest == nullptr) return false;
    if (oldest->phase == Phase::Request) count([](LiveStats& s) { ++s.timedOut; });
    close(at);
    return true;
}

// Takes the connections waiting; those there is no room for wait in the kernel's queue for a
// later turn.
void LiveView::State::acceptAll(Clock::time_point now) {
    acceptPaused = false;
    for (;;) {
        pollfd waiting{listenFd, POLLIN, 0};
        if (::poll(&waiting, 1, 0) != 1) return;
        if (!makeRoom(now)) {
            acceptPaused = true;
            return;
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a connection that went away before it was taken
        // A small send buffer keeps what a client that does not read can hold in the kernel
        // small, so that the send budget above it notices soon.
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kLiveSocketSendBytes, sizeof kLiveSocketSendBytes);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->accepted = c->progress = c->lastSent = now;
        connections.push_back(std::move(c));
        count([](LiveStats& s) { ++s.connections; });
    }
}

void LiveView::State::takeFrames() {
    std::lock_guard lock(mutex);
    const uint64_t first = std::max(seen, published > ring.size() ? published - ring.size() : 0);
    for (uint64_t k = first; k < published; ++k) {
        Frame& f = frames[k % frames.size()];
        f.seq = k;
        f.slot = ring[k % ring.size()];
        f.event.reset();
        f.previous = kNoFrame;
    }
    seen = published;
    if (stopping) ending = true;
}

// Encodes the frames taken since the last call, while some stream wants them; after a time
// without streams only the newest, which the next viewer starts from.
void LiveView::State::encodeFrames(bool wanted) {
    if (!wanted) {
        encoderIdle = true;
        return;
    }
    uint64_t first = std::max(nextToEncode, seen > frames.size() ? seen - frames.size() : 0);
    if (encoderIdle && seen > first) {
        // No decoder depends on what the encoder knew: the next sync is of one frame alone.
        first = seen - 1;
        records.clear();
        encoder.reset(records);
        lastEncoded = kNoFrame;
    }
    encoderIdle = false;
    for (uint64_t k = first; k < seen; ++k) {
        Frame& f = frames[k % frames.size()];
        segments.clear();
        renderList(f.slot.list, segments);
        records.clear();
        encoder.encode(f.slot.info, segments, records);
        f.event = dataEvent(records);
        f.previous = lastEncoded;
        lastEncoded = k;
    }
    nextToEncode = std::max(nextToEncode, seen);
}

// The event that brings a new decoder to the newest frame encoded; made once for all.
const Bytes& LiveView::State::syncEvent() {
    if (syncOf != lastEncoded) {
        records.clear();
        encoder.sync(records);
        sync = dataEvent(records);
        syncOf = lastEncoded;
    }
    return sync;
}

// The frames encoded after `from`, up to the newest, oldest first, when they are all still
// held and few enough to send at once.
bool LiveView::State::chainTo(uint64_t from, std::vector<uint64_t>& chain) const {
    chain.clear();
    for (uint64_t k = lastEncoded; k != from; k = frames[k % frames.size()].previous) {
        if (k == kNoFrame || k < from || chain.size() == kLiveMaxBatchFrames) return false;
        const Frame& f = frames[k % frames.size()];
        if (f.seq != k || !f.event) return false;
        chain.push_back(k);
    }
    std::reverse(chain.begin(), chain.end());
    return true;
}

// Queues the newest frame for a stream whose decoder will have read frame `has`: the frame's
// own records when they follow on, otherwise a sync.
void LiveView::State::queueNewest(Connection& c, uint64_t has) {
    const Frame& newest = frames[lastEncoded % frames.size()];
    if (has != kNoFrame && newest.previous == has)
        c.queue(newest.event, true, lastEncoded);
    else
        c.queue(syncEvent(), true, lastEncoded);
    c.last = lastEncoded;
}

// Queues what a stream has not had: the frames since its last when they follow on, else a
// sync of the newest; past its budget, it drops the frames it has not begun to send.
void LiveView::State::queueFrames(Connection& c) {
    std::vector<uint64_t> chain;
    if (c.last != kNoFrame && chainTo(c.last, chain)) {
        for (uint64_t k : chain) c.queue(frames[k % frames.size()].event, true, k);
        c.last = lastEncoded;
    } else {
        queueNewest(c, kNoFrame);
    }
    if (c.pending() > kLiveSendBudgetBytes) dropFrames(c);
}

// A slow reader misses frames: what of its queue has not begun to go out goes, the newest
// frame comes in its place, and the tokens stay, in their order.
void LiveView::State::dropFrames(Connection& c) {
    uint64_t dropped = 0;
    std::deque<Chunk> kept;
    for (size_t i = 0; i < c.out.size(); ++i) {
        Chunk& chunk = c.out[i];
        if (chunk.frame && !(i == 0 && c.offset > 0)) {
            ++dropped;
            c.queued -= chunk.bytes->size();
        } else {
            kept.push_back(std::move(chunk));
        }
    }
    c.out = std::move(kept);
    queueNewest(c, c.begun);
    count([&](LiveStats& s) { s.framesDropped += dropped; });
}

// Queues the frames a stream has not had yet, the tokens that show it is read, and the end of
// the match once the view stops.
void LiveView::State::feed(Connection& c, Clock::time_point now) {
    if (c.phase != Phase::Stream || c.endQueued) return;
    // What is queued from now on waits from now on.
    if (c.pending() == 0) c.progress = now;
    if (lastEncoded != kNoFrame && c.last != lastEncoded) {
        queueFrames(c);
        c.lastSent = now;
    }
    if (ending) {
        c.queue("event: end\ndata: match over\n\n");
        c.endQueued = true;
        return;
    }
    // Before the match's first frame, and behind a backlog, a stream gets its tokens all the
    // same: they are small, and they go out in order with the frames.
    if (now - c.tokenSent >= kLiveSeenEvery || c.sinceToken >= kLiveSeenEveryBytes) {
        if (c.tokens.size() == kLiveTokensKept) c.tokens.pop_front();
        c.tokens.push_back(newToken());
        c.queue("event: seen\ndata: " + c.tokens.back() + "\n\n");
        c.sinceToken = 0;
        c.tokenSent = c.lastSent = now;
    } else if (now - c.lastSent >= kStreamIdle && c.pending() == 0) {
        c.queue(": still here\n\n");
        c.lastSent = now;
    }
}

void LiveView::State::startStream(Connection& c, Clock::time_point now, bool headOnly) {
    bool room = false;
    int streams = 0;
    {
        std::lock_guard lock(mutex);
        streams = stats.streams;
    }
    room = streams < kLiveMaxClients;
    if (!room) {
        // A stream whose page has not sent back the last token gives its place up.
        Connection* worst = nullptr;
        for (const auto& o : connections) {
            if (o->phase != Phase::Stream || o->dead) continue;
            if (now - o->lastSeen < 2 * kLiveSeenEvery) continue;
            if (worst == nullptr || o->lastSeen < worst->lastSeen) worst = o.get();
        }
        if (worst != nullptr) {
            // Closed at the end of the turn; its place is free from now.
            worst->dead = true;
            worst->phase = Phase::Linger;
            count([](LiveStats& s) {
                --s.streams;
                ++s.stalledDropped;
            });
            room = true;
        }
    }
    if (!room || ending) {
        respond(c, 503, "Service Unavailable", "no room for another viewer\n", headOnly,
                "Retry-After: " + std::to_string(kRetryAfterSeconds) + "\r\n");
        return;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";
    if (headOnly) {
        c.answer(std::move(head));
        c.phase = Phase::Respond;
        return;
    }
    c.answer(head + "retry: " + std::to_string(kRetryMs) + "\n\n");
    c.phase = Phase::Stream;
    c.lastSent = c.lastSeen = now;
    c.tokenSent = now - kLiveSeenEvery;  // the first token goes out at once
    count([](LiveStats& s) {
        ++s.streams;
        ++s.streamsStarted;
    });
}

// A page sends back a token of its stream: it reads it.
void LiveView::State::tokenBack(Connection& c, std::string_view token, Clock::time_point now) {
    for (const auto& o : connections) {
        if (o->phase != Phase::Stream || o->dead || token.empty()) continue;
        const auto it = std::find(o->tokens.begin(), o->tokens.end(), token);
        if (it == o->tokens.end()) continue;
        o->tokens.erase(o->tokens.begin(), it + 1);
        o->lastSeen = now;
        c.answer("HTTP/1.1 204 No Content\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
        c.phase = Phase::Respond;
        return;
    }
    respond(c, 404, "Not Found", "no such stream\n", false);
}

void LiveView::State::answer(Connection& c, Clock::time_point now) {
    const size_t headEnd = httpHeadEnd(c.in);
    if (headEnd == std::string::npos) {
        if (c.in.size() >= kLiveMaxRequestBytes) {
            respond(c, 431, "Request Header Fields Too Large", "request too large\n", false);
        }
        return;
    }
    HttpRequest r;
    if (!parseHttpRequest(std::string_view(c.in).substr(0, headEnd + 1), r)) {
        respond(c, 400, "Bad Request", "bad request\n", false);
        return;
    }
    const bool head = r.method == "HEAD";
    if (r.hasBody) {
        respond(c, 413, "Content Too Large", "request bodies are refused\n", head);
    } else if (r.method != "GET" && !head) {
        respond(c, 405, "Method Not Allowed", "only GET\n", false, "Allow: GET, HEAD\r\n");
    } else if (r.path == "/") {
        c.out.clear();
        c.offset = c.queued = 0;
        c.queue(head ? pageHead : page);
        c.phase = Phase::Respond;
    } else if (r.path == "/frames") {
        startStream(c, now, head);
    } else if (r.path == "/seen") {
        tokenBack(c, r.query, now);
    } else {
        respond(c, 404, "Not Found", "not found\n", head);
    }
    c.in.clear();
    c.in.shrink_to_fit();
}

void LiveView::State::readFrom(Connection& c, Clock::time_point now) {
    char buf[kReadBytes];
    for (int reads = 0; reads < kReadsPerTurn && !c.dead; ++reads) {
        const size_t room =
            c.phase == Phase::Request ? kLiveMaxRequestBytes - c.in.size() : sizeof buf;
        const ssize_t n = ::recv(c.fd, buf, std::min(room, sizeof buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            c.dead = true;  // closed by the peer, or failed
            return;
        }
        // Streams, answers and lingering connections: what the client sends is not needed.
        if (c.phase != Phase::Request) continue;
        c.in.append(buf, static_cast<size_t>(n));
        answer(c, now);
        if (c.phase != Phase::Request) return;
    }
}

// Hands the socket what it takes of the queue, and forgets what it took.
void LiveView::State::flush(Connection& c, Clock::time_point now) {
    while (c.pending() > 0) {
        std::array<iovec, kChunksPerSend> iov{};
        size_t n = 0;
        for (; n < iov.size() && n < c.out.size(); ++n) {
            const std::string& b = *c.out[n].bytes;
            const size_t skip = n == 0 ? c.offset : 0;
            iov[n] = {const_cast<char*>(b.data()) + skip, b.size() - skip};
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = n;
        const ssize_t sent = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (sent <= 0) {
            c.dead = true;  // the peer is gone
            return;
        }
        c.progress = now;
        c.queued -= static_cast<size_t>(sent);
        for (size_t left = static_cast<size_t>(sent); left > 0;) {
            Chunk& front = c.out.front();
            if (front.frame) c.begun = front.seq;
            const size_t rest = front.bytes->size() - c.offset;
            if (left < rest) {
                c.offset += left;
                break;
            }
            left -= rest;
            c.offset = 0;
            c.out.pop_front();
        }
    }
}

// Ends the connections whose work is done and cuts those that went silent or stalled. After a
// hold of the thread (`heldUp`) no stream counts as unseen.
void LiveView::State::endOrCut(Clock::time_point now, bool heldUp) {
    for (const auto& p : connections) {
        Connection& c = *p;
        if (c.dead) continue;
        // An answer sent, or the end of the match: the write side ends, and the connection
        // lingers until the client closes it.
        if (c.pending() == 0 &&
            (c.phase == Phase::Respond || (c.phase == Phase::Stream && c.endQueued))) {
            ::shutdown(c.fd, SHUT_WR);
            if (c.phase == Phase::Stream) count([](LiveStats& s) { --s.streams; });
            c.phase = Phase::Linger;
            c.lingerUntil = now + kLingerTimeout;
        }
        const bool unseen =
            c.phase == Phase::Stream && !heldUp && now - c.lastSeen >= kLiveSeenTimeout;
        // A stream shows that it is read by its tokens alone: behind a slow reader the
        // socket may take nothing for seconds while the peer's buffer drains.
        const bool stalled =
            c.phase != Phase::Stream && c.pending() > 0 && now - c.progress >= kLiveStallTimeout;
        if (unseen || stalled) {
            c.dead = true;
            count([](LiveStats& s) { ++s.stalledDropped; });
        } else if (c.phase == Phase::Request && now - c.accepted >= kLiveRequestTimeout) {
            c.dead = true;
            count([](LiveStats& s) { ++s.timedOut; });
        } else if (c.phase == Phase::Linger && now >= c.lingerUntil) {
            c.dead = true;
        }
    }
}

void LiveView::State::run() {
    std::vector<pollfd> fds;
    Clock::time_point lastTurn = Clock::now();
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (quit) break;
        }
        fds.clear();
        // While there is no room, the loop comes back to the waiting connections each turn
        // rather than being woken by them at once.
        fds.push_back({listenFd, static_cast<short>(acceptPaused ? 0 : POLLIN), 0});
        fds.push_back({wakeFd, POLLIN, 0});
        for (const auto& c : connections) {
            const short events = static_cast<short>(POLLIN | (c->pending() > 0 ? POLLOUT : 0));
            fds.push_back({c->fd, events, 0});
        }
        // Connections waiting for room are taken at the next turn, soon: the place of one
        // taken in this turn may be given up in the next.
        const milliseconds wait = acceptPaused ? kAcceptRetry : kLoopTick;
        ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        const Clock::time_point now = Clock::now();
        const bool heldUp = now - lastTurn >= kHeldUp;
        lastTurn = now;
        if (fds[1].revents & POLLIN) {
            uint64_t n = 0;
            [[maybe_unused]] const ssize_t r = ::read(wakeFd, &n, sizeof n);
        }
        takeFrames();
        for (size_t i = 0; i < connections.size(); ++i) {
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) readFrom(*connections[i], now);
        }
        const bool watched = std::any_of(connections.begin(), connections.end(), [](const auto& c) {
            return c->phase == Phase::Stream && !c->dead;
        });
        encodeFrames(watched);
        size_t mostQueued = 0;
        for (const auto& c : connections) {
            if (c->dead) continue;
            feed(*c, now);
            if (c->phase == Phase::Stream) mostQueued = std::max(mostQueued, c->pending());
            if (c->pending() > 0) flush(*c, now);
        }
        endOrCut(now, heldUp);
        for (size_t i = connections.size(); i-- > 0;) {
            if (connections[i]->dead) close(i);
        }
        if (acceptPaused || (fds[0].revents & POLLIN)) acceptAll(now);
        {
            std::lock_guard lock(mutex);
            stats.mostQueued = std::max(stats.mostQueued, static_cast<uint64_t>(mostQueued));
        }
        changed.notify_all();
    }
    while (!connections.empty()) close(connections.size() - 1);
}

bool parseViewAddress(const std::string& text, std::string& host, int& port) {
    size_t colon = text.rfind(':');
    std::string h = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    std::string p = colon == std::string::npos ? text : text.substr(colon + 1);
    in_addr addr{};
    if (inet_pton(AF_INET, h.c_str(), &addr) != 1) return false;
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int n = std::stoi(p);
    if (n > 65535) return false;
    host = h;
    port = n;
    return true;
}

LiveView::LiveView() : state_(std::make_unique<State>()) {}

LiveView::~LiveView() {
    stop();
}

bool LiveView::start(const std::string& address, std::string& error) {
    State& s = *state_;
    if (s.running) {
        error = "live view already running";
        return false;
    }
    if (!parseViewAddress(address, s.host, s.port)) {
        error = "bad address for the live view: " + address + " (expected HOST:PORT)";
        return false;
    }
    const std::string where = s.host + ":" + std::to_string(s.port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        return false;
    }
    // Plain SO_REUSEADDR: a second server on the same address must fail, not share the port.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port));
    ::inet_pton(AF_INET, s.host.c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, kLiveListenBacklog) != 0) {
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);
    s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wakeFd < 0) {
        error = std::string("cannot start the live view: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    s.listenFd = fd;
    const std::string page = livePage();
    s.page = std::make_shared<const std::string>(
        httpResponse(200, "OK", "text/html; charset=utf-8", page, false));
    s.pageHead = std::make_shared<const std::string>(
        httpResponse(200, "OK", "text/html; charset=utf-8", page, true));
    s.thread = std::thread([st = &s] { st->run(); });
    s.running = true;
    return true;
}

std::string LiveView::url() const {
    return "http://" + state_->host + ":" + std::to_string(state_->port) + "/";
}

void LiveView::publish(const FrameInfo& info, ListBytes list) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        Slot& slot = s.ring[s.published % s.ring.size()];
        slot.info = info;
        std::copy(list.begin(), list.end(), slot.list.begin());
        ++s.published;
    }
    if (s.running) s.wake();
}

void LiveView::stop() {
    State& s = *state_;
    if (!s.running) return;
    {
        std::unique_lock lock(s.mutex);
        s.stopping = true;
    }
    s.wake();
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait_for(lock, kStopGrace, [&] { return s.stats.streams == 0; });
        s.quit = true;
    }
    s.wake();
    s.thread.join();
    ::close(s.listenFd);
    ::close(s.wakeFd);
    s.listenFd = s.wakeFd = -1;
    s.running = false;
}

LiveStats LiveView::stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->stats;
}

bool LiveView::waitUntil(const std::function<bool(const LiveStats&)>& done,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return done(state_->stats); });
}

}  // namespace fels::view
