#include "view/live.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "view/page.h"

namespace fels::view {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A stream with nothing to send writes a comment this often, so that proxies keep it open.
constexpr milliseconds kStreamIdle{500};
// The loop wakes at least this often to check time-outs.
constexpr milliseconds kLoopTick{100};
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

static_assert(kLiveBufferFrames > static_cast<int>(kLiveMaxBatchFrames),
              "a batch must still be in the buffer");
static_assert(kLiveMaxClients < kLiveMaxConnections, "room for page requests beside streams");

struct Slot {
    FrameInfo info;
    DisplayList list{};
};

// A frame as the loop keeps it: rendered once, however many streams send it.
struct Frame {
    uint64_t seq = UINT64_MAX;
    Slot slot;
    bool rendered = false;
    std::vector<Segment> segments;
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
    std::string out;
    size_t sent = 0;  // bytes of `out` already handed to the socket
    bool endQueued = false;
    bool dead = false;  // the peer is gone, or it is cut off: closed at the end of the turn
    // Streams: each browser gets an encoder of its own, so it starts with a reset.
    bool joined = false;
    bool sentReset = false;
    // The last two tokens the stream carried; the page sends each back as it reads it.
    std::array<std::string, 2> tokens;
    Clock::time_point tokenSent;
    Clock::time_point lastSeen;  // when the page last sent a token back
    uint64_t next = 0;           // sequence number of the next frame to send
    FrameEncoder encoder;
    std::string records;

    size_t pending() const { return out.size() - sent; }
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

struct Request {
    std::string_view method;
    std::string_view path;   // without the query
    std::string_view query;  // after '?'
    bool hasBody = false;
};

// Reads the request line and headers of `head` (up to its empty line). False when malformed.
bool parseRequest(std::string_view head, Request& out) {
    const size_t lineEnd = head.find('\n');
    const std::string_view line = trim(head.substr(0, lineEnd));
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
    out.method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (line.substr(sp2 + 1).rfind("HTTP/", 0) != 0 || target.empty()) return false;
    const size_t question = target.find('?');
    out.path = target.substr(0, question);
    if (question != std::string_view::npos) out.query = target.substr(question + 1);
    for (size_t at = lineEnd; at != std::string_view::npos && at + 1 < head.size();) {
        const size_t end = head.find('\n', at + 1);
        const std::string_view header = head.substr(at + 1, end - at - 1);
        at = end;
        const size_t colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(header.substr(0, colon));
        const std::string_view value = trim(header.substr(colon + 1));
        if (equalsIgnoringCase(name, "Transfer-Encoding")) out.hasBody = true;
        if (equalsIgnoringCase(name, "Content-Length") && value != "0") out.hasBody = true;
    }
    return true;
}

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

std::string response(int status, std::string_view reason, std::string_view type,
                     std::string_view body, bool headOnly, std::string_view extra = {}) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    r += "Content-Type: " + std::string(type) + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "Cache-Control: no-cache\r\nConnection: close\r\n";
    r += extra;
    r += "\r\n";
    if (!headOnly) r += body;
    return r;
}

}  // namespace

struct LiveView::State {
    std::string host;
    int port = 0;
    bool running = false;
    int listenFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::string page;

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
    void acceptAll(Clock::time_point now);
    void takeFrames();
    Frame* frame(uint64_t seq);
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
    c.out = response(status, reason, "text/plain; charset=utf-8", body, headOnly, extra);
    c.sent = 0;
    c.phase = Phase::Respond;
}

void LiveView::State::acceptAll(Clock::time_point now) {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a connection that went away before it was taken
        if (static_cast<int>(connections.size()) >= kLiveMaxConnections) {
            // The oldest request still arriving makes room; without one, the newcomer goes.
            size_t oldest = connections.size();
            for (size_t i = 0; i < connections.size(); ++i) {
                if (connections[i]->phase == Phase::Request &&
                    (oldest == connections.size() ||
                     connections[i]->accepted < connections[oldest]->accepted))
                    oldest = i;
            }
            if (oldest == connections.size()) {
                ::close(fd);
                count([](LiveStats& s) { ++s.refused; });
                continue;
            }
            close(oldest);
            count([](LiveStats& s) { ++s.timedOut; });
        }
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
        f.rendered = false;
    }
    seen = published;
    if (stopping) ending = true;
}

Frame* LiveView::State::frame(uint64_t seq) {
    Frame& f = frames[seq % frames.size()];
    if (f.seq != seq) return nullptr;
    if (!f.rendered) {
        f.segments.clear();
        renderList(f.slot.list, f.segments);
        f.rendered = true;
    }
    return &f;
}

// Queues the frames a stream has not had yet, unless its queue is over the budget; then the
// end of the match once the view stops.
void LiveView::State::feed(Connection& c, Clock::time_point now) {
    if (c.phase != Phase::Stream || c.endQueued) return;
    if (!c.joined && (seen > 0 || ending)) {
        c.next = seen > 0 ? seen - 1 : 0;  // join the match where it is
        c.joined = true;
    }
    // What is queued from now on waits from now on.
    if (c.pending() == 0) c.progress = now;
    // Before the match's first frame a stream gets its tokens all the same.
    if (c.joined && c.pending() <= kLiveSendBudgetBytes) {
        if (seen > c.next + kLiveMaxBatchFrames) c.next = seen - 1;
        for (; c.next < seen; ++c.next) {
            const Frame* f = frame(c.next);
            if (f == nullptr) continue;
            c.records.clear();
            if (!c.sentReset) {
                c.encoder.reset(c.records);
                c.sentReset = true;
            }
            c.encoder.encode(f->slot.info, f->segments, c.records);
            c.out += "data: ";
            c.out += base64Encode(
                {reinterpret_cast<const uint8_t*>(c.records.data()), c.records.size()});
            c.out += "\n\n";
            c.lastSent = now;
        }
    }
    if (ending) {
        c.out += "event: end\ndata: match over\n\n";
        c.endQueued = true;
        return;
    }
    if (now - c.tokenSent >= kLiveSeenEvery && c.pending() <= kLiveSendBudgetBytes) {
        c.tokens[1] = std::move(c.tokens[0]);
        c.tokens[0] = newToken();
        c.out += "event: seen\ndata: " + c.tokens[0] + "\n\n";
        c.tokenSent = c.lastSent = now;
    } else if (now - c.lastSent >= kStreamIdle && c.pending() == 0) {
        c.out += ": still here\n\n";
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
        // A stream that has taken nothing for a while gives its place up.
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
    c.out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";
    if (headOnly) {
        c.phase = Phase::Respond;
        return;
    }
    c.out += "retry: " + std::to_string(kRetryMs) + "\n\n";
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
        if (token == o->tokens[0] || token == o->tokens[1]) {
            o->lastSeen = now;
            c.out =
                "HTTP/1.1 204 No Content\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
            c.phase = Phase::Respond;
            return;
        }
    }
    respond(c, 404, "Not Found", "no such stream\n", false);
}

void LiveView::State::answer(Connection& c, Clock::time_point now) {
    const size_t end = c.in.find("\r\n\r\n");
    const size_t bareEnd = c.in.find("\n\n");
    const size_t headEnd = std::min(end, bareEnd);
    if (headEnd == std::string::npos) {
        if (c.in.size() >= kLiveMaxRequestBytes) {
            respond(c, 431, "Request Header Fields Too Large", "request too large\n", false);
        }
        return;
    }
    Request r;
    if (!parseRequest(std::string_view(c.in).substr(0, headEnd + 1), r)) {
        respond(c, 400, "Bad Request", "bad request\n", false);
        return;
    }
    const bool head = r.method == "HEAD";
    if (r.hasBody) {
        respond(c, 413, "Content Too Large", "request bodies are refused\n", head);
    } else if (r.method != "GET" && !head) {
        respond(c, 405, "Method Not Allowed", "only GET\n", false, "Allow: GET, HEAD\r\n");
    } else if (r.path == "/") {
        c.out = response(200, "OK", "text/html; charset=utf-8", page, head);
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

void LiveView::State::flush(Connection& c, Clock::time_point now) {
    while (c.pending() > 0) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.pending(), MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            c.progress = now;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c.dead = true;  // the peer is gone
        return;
    }
    c.out.clear();
    c.sent = 0;
}

void LiveView::State::run() {
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (quit) break;
        }
        fds.clear();
        fds.push_back({listenFd, POLLIN, 0});
        fds.push_back({wakeFd, POLLIN, 0});
        for (const auto& c : connections) {
            const short events = static_cast<short>(POLLIN | (c->pending() > 0 ? POLLOUT : 0));
            fds.push_back({c->fd, events, 0});
        }
        ::poll(fds.data(), fds.size(), static_cast<int>(kLoopTick.count()));
        const Clock::time_point now = Clock::now();
        if (fds[1].revents & POLLIN) {
            uint64_t n = 0;
            [[maybe_unused]] const ssize_t r = ::read(wakeFd, &n, sizeof n);
        }
        takeFrames();
        for (size_t i = 0; i < connections.size(); ++i) {
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) readFrom(*connections[i], now);
        }
        for (const auto& c : connections) {
            if (c->dead) continue;
            feed(*c, now);
            if (c->pending() > 0) flush(*c, now);
        }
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
            const bool unseen = c.phase == Phase::Stream && now - c.lastSeen >= kLiveSeenTimeout;
            if (unseen || (c.pending() > 0 && now - c.progress >= kLiveStallTimeout)) {
                c.dead = true;
                count([](LiveStats& s) { ++s.stalledDropped; });
            } else if (c.phase == Phase::Request && now - c.accepted >= kLiveRequestTimeout) {
                c.dead = true;
                count([](LiveStats& s) { ++s.timedOut; });
            } else if (c.phase == Phase::Linger && now >= c.lingerUntil) {
                c.dead = true;
            }
        }
        for (size_t i = connections.size(); i-- > 0;) {
            if (connections[i]->dead) close(i);
        }
        if (fds[0].revents & POLLIN) acceptAll(now);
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
    s.page = livePage();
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
