#include "server/net/match.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace fels {

namespace {
// Pending names of senders that are not (yet) the client; a flood beyond this is counted.
constexpr size_t kMaxPendingNames = 16;
// Senders remembered as refused by MatchOptions::acceptClient.
constexpr size_t kMaxRefusedSenders = 64;
// Datagrams read in one drain, and its longest time, so that a flood cannot hold the match up:
// at 256 a drain takes some 0.1 ms of reads, far under a frame at 1000 frames per second.
constexpr int kMaxDrainDatagrams = 256;
constexpr Nanos kMaxDrainNs = 2 * kNanosPerMs;
// Answers up to which a copy of the client's first keys datagram can still come: the client's
// own socket is read first, so a copy queued at the server's port may come out behind the first
// answers; 16 is many times as many as can pass it, and far below the 256 answers after which
// the player's ping comes round to the first one's again.
constexpr uint64_t kCopyAnswers = 16;
}  // namespace

Match::Match(const MatchOptions& options, Rules& rules, Transport& transport, const Clock& clock,
             MatchObserver* observer)
    : options_(options),
      rules_(rules),
      transport_(transport),
      clock_(clock),
      observer_(observer),
      faults_(options.seed, options.faults) {
    assert(options.frames >= 1);
    assert(options.pacing == Pacing::Lockstep || options.fps > 0);
}

Nanos Match::frameDue(Nanos start, uint32_t fpsMilli, uint32_t n) {
    // From n each time, never by adding periods, so rounding cannot add up to drift; in two
    // parts so that n × 10^12 cannot overflow. Rounded to the nearest nanosecond.
    constexpr int64_t kMilliNanos = 1000 * kNanosPerSecond;
    const int64_t m = fpsMilli;
    return start + (n / m) * kMilliNanos + ((n % m) * kMilliNanos + m / 2) / m;
}

uint32_t fpsToMilli(double fps) {
    return static_cast<uint32_t>(std::lround(fps * 1000));
}

bool Match::handle(const Datagram& d) {
    const ParsedDatagram p = parseDatagram(d.kept(), d.size);
    if (!result_.client) {
        if (p.kind == DatagramKind::Keys && !acceptable(d.from)) {
            ++result_.ignoredStrangers;
            return false;
        }
        if (p.kind == DatagramKind::Keys) {
            result_.client = d.from;
            for (const auto& pending : pendingNames_) {
                if (pending.from == d.from) {
                    result_.name = pending.name;
                } else {
                    ++result_.ignoredStrangers;
                }
            }
            pendingNames_.clear();
        } else if (p.kind == DatagramKind::Name) {
            auto same = std::find_if(pendingNames_.begin(), pendingNames_.end(),
                                     [&](const PendingName& x) { return x.from == d.from; });
            if (same != pendingNames_.end()) {
                same->name = p.name;
            } else if (pendingNames_.size() < kMaxPendingNames) {
                pendingNames_.push_back({d.from, p.name});
            } else {
                ++result_.ignoredInvalid;
            }
            return false;
        } else {
            ++result_.ignoredInvalid;
            return false;
        }
        // The datagram that made the client known is its first keys datagram.
        if (observer_ && result_.name) observer_->nameReceived(*result_.name);
        transport_.clientKnown(d.from);
    } else if (!(d.from == *result_.client)) {
        ++result_.ignoredStrangers;
        return false;
    } else if (p.kind == DatagramKind::Name) {
        result_.name = p.name;
        if (observer_) observer_->nameReceived(p.name);
        ++namesAgain_;
        return false;
    } else if (p.kind != DatagramKind::Keys) {
        ++result_.ignoredInvalid;
        return false;
    } else if (resent(p)) {
        // A player that saw no frame yet sends its name and first keys again; the copy may
        // come after frame 0 went out (queued, or a slow link), and must not answer it.
        ++result_.keysResent;
        --namesAgain_;
        return false;
    }
    if (result_.keysReceived == 0) {
        firstKeys_ = p.keys;
        firstPing_ = p.ping;
    }
    ++result_.keysReceived;
    latestKeys_ = p.keys;
    latestPing_ = p.ping;
    lastAnswerAt_ = clock_.now();
    if (observer_) observer_->keysReceived(p.keys, p.ping);
    return true;
}

bool Match::resent(const ParsedDatagram& p) const {
    return namesAgain_ > 0 && result_.keysReceived <= kCopyAnswers && p.keys == firstKeys_ &&
           p.ping == firstPing_;
}

bool Match::acceptable(const Endpoint& from) {
    if (!options_.acceptClient) return true;
    if (std::find(refused_.begin(), refused_.end(), from) != refused_.end()) return false;
    if (options_.acceptClient(from)) return true;
    // A sender refused once is refused again without asking, so that a flood of keys
    // datagrams from one place costs one check; beyond a few places each one is asked.
    if (refused_.size() < kMaxRefusedSenders) refused_.push_back(from);
    return false;
}

bool Match::waitForClient() {
    const Nanos deadline = options_.clientDeadline ? clock_.now() + options_.abortNs : kForever;
    while (!result_.client) {
        switch (transport_.receive(datagram_, deadline)) {
            case ReceiveResult::Received:
                handle(datagram_);
                // A flood never lets the wait time out, so the deadline is checked here too.
                if (result_.client || clock_.now() <= deadline) break;
                [[fallthrough]];
            case ReceiveResult::Timeout:
                finish(EndReason::PlayerSilent, 0);
                result_.error = "the player sent no keys datagram within " +
                                std::to_string(options_.abortNs / kNanosPerMs) + " ms";
                return false;
            case ReceiveResult::Interrupted:
                finish(EndReason::Interrupted, 0);
                return false;
        }
    }
    return true;
}

int Match::drainQueued() {
    int answers = 0;
    const Nanos until = clock_.now() + kMaxDrainNs;
    for (int i = 0; i < kMaxDrainDatagrams && clock_.now() <= until; ++i) {
        if (transport_.receive(datagram_, clock_.now()) != ReceiveResult::Received) break;
        if (handle(datagram_)) ++answers;
        // The drain is for the client's queued answers, which a transport hands out first;
        // another sender's datagrams wait for the next wait, where they cost no time.
        if (!(datagram_.from == *result_.client)) break;
    }
    return answers;
}

Match::Wait Match::awaitAnswer() {
    const Nanos late = clock_.now() + options_.lateNs;
    for (;;) {
        const Nanos deadline = std::min(late, lastAnswerAt_ + options_.abortNs);
        switch (transport_.receive(datagram_, deadline)) {
            case ReceiveResult::Received:
                if (handle(datagram_)) {
                    drainQueued();
                    return Wait::Answered;
                }
                // Under a flood the wait never times out: the deadlines are checked after every
                // datagram, and an answer already queued when one passes still counts.
                if (clock_.now() <= deadline) break;
                if (drainQueued() > 0) return Wait::Answered;
                [[fallthrough]];
            case ReceiveResult::Timeout:
                if (clock_.now() >= lastAnswerAt_ + options_.abortNs) return Wait::Silent;
                if (clock_.now() >= late) return Wait::Late;
                break;
            case ReceiveResult::Interrupted:
                return Wait::Interrupted;
        }
    }
}

Match::Wait Match::collectUntil(Nanos due) {
    bool answered = false;
    for (;;) {
        const Nanos deadline = std::min(due, lastAnswerAt_ + options_.abortNs);
        switch (transport_.receive(datagram_, deadline)) {
            case ReceiveResult::Received:
                if (handle(datagram_)) {
                    if (answered) ++result_.answersOverwritten;
                    answered = true;
                }
                // As in awaitAnswer: a flood must not hold the frame schedule or the abort off.
                if (clock_.now() <= deadline) break;
                for (int queued = drainQueued(); queued > 0; --queued) {
                    if (answered) ++result_.answersOverwritten;
                    answered = true;
                }
                [[fallthrough]];
            case ReceiveResult::Timeout:
                if (clock_.now() >= lastAnswerAt_ + options_.abortNs) return Wait::Silent;
                if (clock_.now() >= due) return answered ? Wait::Answered : Wait::Late;
                break;
            case ReceiveResult::Interrupted:
                return Wait::Interrupted;
        }
    }
}

uint8_t Match::keysToApply() {
    // What reaches the game in this step, through the uplink; the next frame echoes its ping.
    Arrived reached{latestKeys_, latestPing_};
    if (options_.faults.latencyFrames > 0) {
        uplink_.push_back(reached);
        reached = uplink_.front();
        uplink_.pop_front();
    }
    echoPing_ = reached.ping;
    if (options_.faults.keysDelayFrames == 0) return reached.keys;
    delayLine_.push_back(reached.keys);
    const uint8_t k = delayLine_.front();
    delayLine_.pop_front();
    return k;
}

void Match::sendFrame(const FrameBytes& f) {
    transport_.send(f, *result_.client);
    if (observer_) observer_->frameSent(f);
}

void Match::produceFrame(uint32_t n, bool isLast) {
    rules_.writeDisplayList(displayListIn(frame_));
    stampFrame(n, echoPing_, frame_);
    const FaultDraw fault = faults_.draw();
    framesWentOut_ = false;
    if (partnerOfSwap_) {
        // The later frame of a swapped pair goes first and takes no faults of its own.
        sendFrame(frame_);
        sendFrame(*held_);
        held_.reset();
        partnerOfSwap_ = false;
        ++result_.framesSwapped;
        framesWentOut_ = true;
    } else if (fault.drop) {
        ++result_.framesDropped;
        if (observer_) observer_->frameDropped(frame_);
    } else if (fault.swap && !isLast) {
        held_ = frame_;
        partnerOfSwap_ = true;
    } else {
        sendFrame(frame_);
        if (fault.dup) {
            ++result_.framesDuplicated;
            sendFrame(frame_);
        }
        framesWentOut_ = true;
    }
    if (observer_) observer_->frameDone(n, rules_);
}

void Match::releaseHeld() {
    if (!held_) return;
    sendFrame(*held_);
    held_.reset();
    partnerOfSwap_ = false;
}

void Match::finish(EndReason end, uint32_t framesPlayed) {
    result_.end = end;
    result_.framesPlayed = framesPlayed;
    result_.stats = rules_.stats();
    result_.ships = rules_.ships();
}

bool Match::produce() {
    const bool isLast = n_ + 1 >= options_.frames || rules_.over();
    produceFrame(n_, isLast);
    if (!isLast) return true;
    finish(rules_.over() ? EndReason::GameOver : EndReason::FrameLimit, n_ + 1);
    return false;
}

bool Match::start() {
    assert(!ended_ && n_ == 0);
    ended_ = true;
    if (!waitForClient()) return false;
    start_ = clock_.now();
    lastAnswerAt_ = start_;
    echoPing_ = latestPing_;
    uplink_.assign(options_.faults.latencyFrames, Arrived{latestKeys_, latestPing_});
    delayLine_.assign(options_.faults.keysDelayFrames, latestKeys_);
    ended_ = !produce();
    return !ended_;
}

bool Match::advance() {
    assert(!ended_);
    ended_ = true;
    Wait w;
    if (options_.pacing == Pacing::Lockstep) {
        if (framesWentOut_) {
            w = awaitAnswer();
        } else {
            drainQueued();
            w = Wait::Answered;
        }
    } else {
        w = collectUntil(frameDue(start_, fpsToMilli(options_.fps), n_ + 1));
        if (w == Wait::Late && !framesWentOut_) w = Wait::Answered;
    }
    if (w == Wait::Late) ++result_.lateAnswers;
    // A match that ends before the partner of a held frame is made still sends the held
    // frame, late, as a network would: every frame played goes out or is dropped.
    if (w == Wait::Silent || w == Wait::Interrupted) releaseHeld();
    if (w == Wait::Silent) {
        finish(EndReason::PlayerSilent, n_ + 1);
        result_.error =
            "no keys from the player for " + std::to_string(options_.abortNs / kNanosPerMs) + " ms";
        return false;
    }
    if (w == Wait::Interrupted) {
        finish(EndReason::Interrupted, n_ + 1);
        return false;
    }
    rules_.step(keysToApply());
    ++n_;
    ended_ = !produce();
    return !ended_;
}

MatchResult Match::run() {
    if (start()) {
        while (advance()) {
        }
    }
    return result_;
}

}  // namespace fels
