// What hangs on a match besides its result: the recording and the progress line.
#pragma once

#include <cstdio>
#include <vector>

#include "format/recording.h"
#include "server/net/match.h"

namespace fels {

class RecordingObserver : public MatchObserver {
  public:
    explicit RecordingObserver(RecordingWriter& writer) : writer_(writer) {}
    void frameSent(const FrameBytes& d) override { writer_.frameSent(d); }
    void frameDropped(const FrameBytes& d) override { writer_.frameDropped(d); }
    void keysReceived(uint8_t keys, uint8_t ping) override { writer_.keysReceived(keys, ping); }
    void nameReceived(const std::string& name) override { writer_.nameReceived(name); }

  private:
    RecordingWriter& writer_;
};

// "frame 1234  score 5670  ships 2" on one line that rewrites itself, at most twice a second.
// Only enabled when its stream is a terminal, so logs and pipes never see it.
class ProgressLine : public MatchObserver {
  public:
    ProgressLine(std::FILE* out, const Clock& clock, bool enabled)
        : out_(out), clock_(clock), enabled_(enabled) {}
    void frameDone(uint32_t frame, const Rules& rules) override;
    // Ends the line, if one was printed.
    void finish();
    int printed() const { return printed_; }

  private:
    std::FILE* out_;
    const Clock& clock_;
    bool enabled_;
    int printed_ = 0;
    Nanos lastAt_ = 0;
};

class ObserverList : public MatchObserver {
  public:
    void add(MatchObserver* o) { list_.push_back(o); }
    void frameSent(const FrameBytes& d) override {
        for (auto* o : list_) o->frameSent(d);
    }
    void frameDropped(const FrameBytes& d) override {
        for (auto* o : list_) o->frameDropped(d);
    }
    void keysReceived(uint8_t keys, uint8_t ping) override {
        for (auto* o : list_) o->keysReceived(keys, ping);
    }
    void nameReceived(const std::string& name) override {
        for (auto* o : list_) o->nameReceived(name);
    }
    void frameDone(uint32_t frame, const Rules& rules) override {
        for (auto* o : list_) o->frameDone(frame, rules);
    }

  private:
    std::vector<MatchObserver*> list_;
};

}  // namespace fels
