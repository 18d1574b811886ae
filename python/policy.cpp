#include "python/policy.h"

namespace felspy {

Policy::Policy(bool watch)
    : ai_(std::make_unique<AIControl>()),
      loop_(*ai_),
      watch_(watch ? std::make_unique<fels::mind::StepObserver>() : nullptr) {
    // felsbot's first pass sends the idle keys before any frame; the game the policy plays
    // counts that datagram as the one that made the player known.
    const KeysPacket& first = loop_.nextKeys();
    keys_ = first.keys;
    ping_ = first.ping;
}

bool Policy::act(const FramePacket& frame, uint8_t& keys, std::string& error) {
    if (watch_) watch_->before(*ai_);
    if (!loop_.receive(frame)) {
        keys = keys_;
        return true;
    }
    if (watch_) {
        fels::mind::MindFrame m;
        if (!watch_->after(*ai_, loop_.status(), loop_.lost(), loop_.latency(),
                           loop_.keysPacket().keys, m, error)) {
            return false;
        }
        mind_ = std::move(m);
    }
    const KeysPacket& answer = loop_.nextKeys();
    keys_ = answer.keys;
    ping_ = answer.ping;
    if (mind_) mind_->ping = ping_;
    keys = keys_;
    return true;
}

}  // namespace felspy
