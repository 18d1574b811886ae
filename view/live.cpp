#include "view/live.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "view/page.h"

namespace fels::view {

namespace {

// A stream wakes at least this often, so that it notices a browser that has gone away.
constexpr auto kStreamWakeMs = std::chrono::milliseconds(500);
// On stop, the time given to the streams to send their last frames and the end of the match.
constexpr auto kStopGraceMs = std::chrono::milliseconds(1000);
constexpr auto kStartTimeoutMs = std::chrono::milliseconds(5000);
constexpr time_t kKeepAliveSeconds = 1;
constexpr time_t kWriteTimeoutSeconds = 3;
// How long a browser waits before it reconnects after losing the stream.
constexpr int kRetryMs = 2000;

static_assert(kLiveBufferFrames > kLiveMaxBatchFrames, "a batch must still be in the buffer");

struct Slot {
    FrameInfo info;
    DisplayList list{};
};

// One browser's stream: its own encoder, so that it starts with a reset and its own dictionary.
struct Client {
    bool joined = false;
    uint64_t next = 0;  // sequence number of the next frame to send
    bool sentReset = false;
    FrameEncoder encoder;
    std::vector<Segment> segments;
    std::string records;
};

}  // namespace

struct LiveView::State {
    httplib::Server server;
    std::thread thread;
    std::string host;
    int port = 0;
    bool running = false;

    std::mutex mutex;
    std::condition_variable changed;
    std::array<Slot, kLiveBufferFrames> ring{};
    uint64_t published = 0;  // frames published so far; frame k sits in ring[k % size]
    bool stopping = false;
    int clients = 0;

    // One turn of a browser's stream: waits for frames and writes them as events. False ends
    // the connection.
    bool stream(Client& c, httplib::DataSink& sink) {
        std::vector<Slot> batch;
        bool end = false;
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, kStreamWakeMs, [&] { return stopping || published > c.next; });
            if (!c.joined) {
                c.next = published > 0 ? published - 1 : 0;  // join the match where it is
                c.joined = true;
            }
            if (published > c.next + kLiveMaxBatchFrames) c.next = published - 1;
            for (; c.next < published; ++c.next) batch.push_back(ring[c.next % ring.size()]);
            end = stopping;
        }
        std::string out;
        for (const Slot& slot : batch) {
            c.records.clear();
            if (!c.sentReset) {
                out += "retry: " + std::to_string(kRetryMs) + "\n";
                c.encoder.reset(c.records);
                c.sentReset = true;
            }
            c.segments.clear();
            renderList(slot.list, c.segments);
            c.encoder.encode(slot.info, c.segments, c.records);
            out += "data: ";
            out += base64Encode(
                {reinterpret_cast<const uint8_t*>(c.records.data()), c.records.size()});
            out += "\n\n";
        }
        if (end) out += "event: end\ndata: match over\n\n";
        if (out.empty()) out = ": still here\n\n";  // finds out whether the browser is still there
        if (!sink.write(out.data(), out.size())) return false;
        if (end) sink.done();
        return true;
    }
};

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
    httplib::Server& server = s.server;
    // Room for every stream plus the page requests.
    server.new_task_queue = [] { return new httplib::ThreadPool(kLiveMaxClients + 4); };
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_write_timeout(kWriteTimeoutSeconds, 0);
    // Plain SO_REUSEADDR: a second server on the same address must fail, not share the port.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    std::string page = livePage();
    server.Get("/", [page](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-cache");
        res.set_content(page, "text/html; charset=utf-8");
    });
    State* st = &s;
    server.Get("/frames", [st](const httplib::Request&, httplib::Response& res) {
        {
            std::lock_guard lock(st->mutex);
            if (st->clients >= kLiveMaxClients || st->stopping) {
                res.status = 503;
                res.set_content("no room for another viewer\n", "text/plain");
                return;
            }
            ++st->clients;
        }
        auto client = std::make_shared<Client>();
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider(
            "text/event-stream",
            [st, client](size_t, httplib::DataSink& sink) { return st->stream(*client, sink); },
            [st](bool) {
                std::lock_guard lock(st->mutex);
                --st->clients;
                st->changed.notify_all();
            });
    });

    if (s.port == 0) {
        s.port = server.bind_to_any_port(s.host);
        if (s.port <= 0) {
            error = "cannot listen on " + s.host;
            return false;
        }
    } else {
        errno = 0;
        if (!server.bind_to_port(s.host, s.port)) {
            error = "cannot listen on " + s.host + ":" + std::to_string(s.port);
            if (errno != 0) error += std::string(": ") + std::strerror(errno);
            return false;
        }
    }
    s.thread = std::thread([st] { st->server.listen_after_bind(); });
    // Until the server runs, a stop would not reach it: wait for it to start its loop.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeoutMs;
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server.is_running()) {
        server.stop();
        s.thread.join();
        error = "live view on " + s.host + ":" + std::to_string(s.port) + " did not start";
        return false;
    }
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
    s.changed.notify_all();
}

void LiveView::stop() {
    State& s = *state_;
    if (!s.running) return;
    {
        std::unique_lock lock(s.mutex);
        s.stopping = true;
        s.changed.notify_all();
        s.changed.wait_for(lock, kStopGraceMs, [&] { return s.clients == 0; });
    }
    s.server.stop();
    s.thread.join();
    s.running = false;
}

}  // namespace fels::view
