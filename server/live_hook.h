// The live view's hook on felsserver (--view ADDR): the option, added to felsserver's table,
// and the rules of the match wrapped so that every frame the match produces is also published
// to the browsers watching. Only felsserver's main joins the server and the view.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cli/options.h"
#include "server/net/options.h"
#include "server/net/rules_interface.h"
#include "view/live.h"

namespace fels {

struct ViewOption {
    std::string address;  // empty: no live view
    double fps = kDefaultFps;
};

// Adds `--view ADDR` to felsserver's table, in a section of its own.
inline void addViewOption(cli::Parser& parser, ViewOption& view) {
    parser.section("Viewer:").add(
        {"view", 0, "ADDR",
         "serve a live view of the match at http://ADDR/ (HOST:PORT, or a port on\n"
         "127.0.0.1); without --lockstep or --fps the match runs in real time",
         [&view](std::string_view v) -> std::optional<std::string> {
             std::string host;
             int port = 0;
             if (!view::parseViewAddress(std::string(v), host, port))
                 return "expected HOST:PORT or a port";
             view.address = std::string(v);
             return std::nullopt;
         }});
}

// After parsing: a watched match without a pacing option runs in real time, and the viewer
// paces its frames at the match's rate (60 per second unless --fps said otherwise).
inline void applyViewOption(const cli::Parser& parser, ViewOption& view, ServerOptions& options) {
    if (view.address.empty()) return;
    if (!parser.given("lockstep") && !parser.given("fps")) options.pacing = Pacing::RealTime;
    view.fps = options.fps;
}

// Publishes every frame to the live view. The frames are paced to real time here as well, so a
// match on a virtual clock (--baseline) or in lockstep with a fast player is still watchable.
class ViewedRules : public Rules {
  public:
    ViewedRules(std::unique_ptr<Rules> inner, view::LiveView& live, double fps)
        : inner_(std::move(inner)), live_(live), frameTime_(1.0 / fps) {}

    void step(uint8_t keys) override {
        inner_->step(keys);
        keys_ = keys;
        ++frame_;
    }
    // Called once per frame, as the match produces it: waits for the frame's time, publishes.
    void writeDisplayList(std::span<uint8_t, list::kDisplayListBytes> out) const override {
        inner_->writeDisplayList(out);
        const auto now = std::chrono::steady_clock::now();
        if (!started_) start_ = now, started_ = true;
        const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      frameTime_ * static_cast<double>(frame_));
        if (due > now) std::this_thread::sleep_until(due);
        live_.publish({frame_, keys_, inner_->stats().score, inner_->ships()}, out);
    }
    GameStats stats() const override { return inner_->stats(); }
    int ships() const override { return inner_->ships(); }
    bool over() const override { return inner_->over(); }

  private:
    std::unique_ptr<Rules> inner_;
    view::LiveView& live_;
    std::chrono::duration<double> frameTime_;
    uint32_t frame_ = 0;  // frames stepped: the number of the frame the rules now hold
    uint8_t keys_ = 0;    // the keys that made this frame
    mutable bool started_ = false;
    mutable std::chrono::steady_clock::time_point start_;
};

}  // namespace fels
