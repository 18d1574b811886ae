// The live view's hook on felsserver (--view ADDR): the option, and the rules of the match
// wrapped so that every frame the match produces is also published to the browsers watching.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/net/rules.h"
#include "view/live.h"

namespace fels {

inline constexpr double kViewFps = 60;

inline constexpr char kViewUsage[] = R"(
Viewer:
  --view ADDR         serve a live view of the match at http://ADDR/ (HOST:PORT, or a port on
                      127.0.0.1); without --lockstep or --fps the match runs in real time
)";

struct ViewOption {
    std::string address;  // empty: no live view
    double fps = kViewFps;
};

// Takes `--view ADDR` (or --view=ADDR) out of the arguments; the rest goes to runServer. A
// watched match without a pacing option runs in real time; the viewer paces at the --fps given.
// False when --view has no address.
inline bool takeViewOption(std::vector<std::string>& args, ViewOption& view) {
    bool paced = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--view" || a.rfind("--view=", 0) == 0) {
            const bool inlineValue = a.size() > 6;
            if (!inlineValue && i + 1 >= args.size()) return false;
            view.address = inlineValue ? a.substr(7) : args[i + 1];
            if (view.address.empty()) return false;
            const auto at = args.begin() + static_cast<std::ptrdiff_t>(i);
            args.erase(at, at + (inlineValue ? 1 : 2));
            --i;
        } else if (a == "--lockstep") {
            paced = true;
        } else if (a == "--fps" || a.rfind("--fps=", 0) == 0) {
            paced = true;
            const bool next = i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0;
            const std::string v = a.size() > 5 ? a.substr(6) : next ? args[i + 1] : "";
            const double f = v.empty() ? kViewFps : std::atof(v.c_str());
            if (f > 0) view.fps = f;  // a bad rate is runServer's to report
        }
    }
    if (!view.address.empty() && !paced) args.push_back("--fps");
    return true;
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
    void writeDisplayList(DisplayList& out) const override {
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
