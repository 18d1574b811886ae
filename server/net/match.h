// One match: the client handshake, pacing (lockstep or real time), fault injection, and the
// counts the report shows. It runs over any Transport and Clock, so tests drive it on a
// virtual network and clock, and the server on a UDP socket and the system clock.
//
// Lockstep. After frame n is sent the match waits for a keys datagram from the client, then
// reads whatever else is already queued and applies the newest keys: one step per wait, never
// one step per datagram. A player that drains its socket (felsbot does) reads both copies of
// a duplicated frame in one pass and answers once. One that answers every datagram on its own
// also answers the second copy; nothing in a keys datagram tells that stale answer from a
// fresh one, so it is taken as the next answer and a frame may be computed early with the
// newest keys. Since every step needs an answer read after the previous frame was sent and
// queued answers merge, steps never outnumber answers, and the lead stays within what fits
// into the player's round trip instead of growing over the match.
// A dropped frame, and the first frame of a swapped pair, are not waited for: the match goes
// on at once with the keys it has (nothing was sent that the player could answer).
//
// Real time. Frame n leaves at start + n/F on an absolute schedule: a late frame leaves as
// soon as it can, and the frames after it keep their times. Each step applies the newest keys
// that arrived before it; an answer that a later one replaced within the same interval is
// counted as overwritten.
//
// Faults. A dropped frame is computed, recorded and counted but not sent. A duplicated frame
// is sent twice in a row. A swapped frame is held back and sent right after the next frame,
// which takes no faults of its own; the last frame of a match is never held, and one still
// held when a match ends early (a silent or exited player in real time) goes out alone; a
// pair counts as swapped once it is sent. With a keys delay of D, the keys that would act on frame
// n+1 act on frame n+1+D; until then the keys of the datagram that made the client known are
// applied.
// With a latency of L, a slow uplink: the newest keys datagram that has arrived by a step reaches
// the game L steps later, so its keys act L frames late and the frames echo the ping of the
// newest datagram that has reached the game. The datagram that made the client known counts
// as reached from the start: frame n echoes it up to n = L. Lockstep still waits for every
// answer before the step it belongs to; the uplink holds it. A keys delay comes on top of the
// latency and delays the keys alone.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format/recording.h"
#include "server/game/keys.h"
#include "server/net/datagram.h"
#include "server/net/faults.h"
#include "server/net/rules_interface.h"
#include "server/net/transport.h"

namespace fels {

enum class Pacing { Lockstep, RealTime };

// Frames per second in thousandths, the resolution of the real-time schedule.
uint32_t fpsToMilli(double fps);

struct MatchOptions {
    uint64_t seed = kDefaultSeed;  // seeds the faults; the rules get it from their owner
    uint32_t frames = kDefaultMatchFrames;
    Pacing pacing = Pacing::Lockstep;
    double fps = kDefaultFps;  // real time only
    Nanos lateNs = kDefaultLateMs * kNanosPerMs;
    Nanos abortNs = kDefaultAbortMs * kNanosPerMs;
    // Also give up when no client appears within abortNs (a player the server started);
    // otherwise the match waits for its client as long as it takes.
    bool clientDeadline = false;
    FaultOptions faults;
    // When set, a sender becomes the client only if this says yes (the player the server
    // started); the keys datagrams of any other are counted as from other senders.
    std::function<bool(const Endpoint&)> acceptClient;
};

// Sees everything the match does, in order: the recording and the progress line hang here.
class MatchObserver {
  public:
    virtual ~MatchObserver() = default;
    virtual void frameSent(const FrameBytes& /*datagram*/) {}
    virtual void frameDropped(const FrameBytes& /*datagram*/) {}
    virtual void keysReceived(uint8_t /*keys*/, uint8_t /*ping*/) {}
    virtual void nameReceived(const std::string& /*name*/) {}
    // After frame `frame` was computed (and sent, unless a fault held it).
    virtual void frameDone(uint32_t /*frame*/, const Rules& /*rules*/) {}
};

struct MatchResult {
    EndReason end = EndReason::FrameLimit;
    std::string error;  // why a match ended early, for the error line
    uint32_t framesPlayed = 0;
    std::optional<Endpoint> client;
    std::optional<std::string> name;
    uint64_t keysReceived = 0;  // valid keys datagrams from the client, the first included
    // The client's first keys datagram sent again after its name: a player that saw no frame yet
    // says hello again. No answer, not counted in keysReceived.
    uint64_t keysResent = 0;
    uint64_t lateAnswers = 0;
    // Real time: answers replaced by a later one that arrived in the same frame interval, so
    // that no step applied them. Lockstep merges queued answers by design and counts none.
    uint64_t answersOverwritten = 0;
    uint64_t framesDropped = 0;
    uint64_t framesDuplicated = 0;
    uint64_t framesSwapped = 0;     // pairs sent in reverse order (counted once sent)
    uint64_t ignoredInvalid = 0;    // wrong size or magic, from the client or before one
    uint64_t ignoredStrangers = 0;  // anything from another sender once the client is known
    GameStats stats;
    int ships = 0;

    uint64_t ignored() const { return ignoredInvalid + ignoredStrangers; }
};

class Match {
  public:
    Match(const MatchOptions& options, Rules& rules, Transport& transport, const Clock& clock,
          MatchObserver* observer = nullptr);
    MatchResult run();

    // The same match one frame at a time, for a caller that holds the other end of the
    // transport itself and answers between frames: start() waits for the client and produces
    // frame 0; each advance() waits for the answer to the frame before, steps the rules and
    // produces the next frame. Both return false once the match has ended, when result() holds
    // what run() would have returned; advance() must not be called after that.
    bool start();
    bool advance();
    const MatchResult& result() const { return result_; }
    bool ended() const { return ended_; }
    // The number of the frame produced last.
    uint32_t frame() const { return n_; }

    // When frame n of a real-time match is due, for a match that started at `start`, at
    // fpsMilli / 1000 frames per second.
    static Nanos frameDue(Nanos start, uint32_t fpsMilli, uint32_t n);

  private:
    enum class Wait { Answered, Late, Silent, Interrupted };

    bool waitForClient();
    // Whether `from` may become the client (MatchOptions::acceptClient).
    bool acceptable(const Endpoint& from);
    // Whether a keys datagram from the client is its greeting sent again (MatchResult::keysResent):
    // a copy of its first keys datagram (keys and ping) after a name datagram that no copy took
    // yet, while the client's answers are few.
    bool resent(const ParsedDatagram& p) const;
    Wait awaitAnswer();
    Wait collectUntil(Nanos due);
    // Reads what the client has queued, up to the first datagram of another sender and at most
    // kMaxDrainDatagrams or kMaxDrainNs; the number of keys datagrams from the client in it.
    int drainQueued();
    // Takes one datagram; true when it was a keys datagram from the client.
    bool handle(const Datagram& d);
    void produceFrame(uint32_t n, bool isLast);
    void sendFrame(const FrameBytes& f);
    // Sends the first frame of a swapped pair whose partner will not come.
    void releaseHeld();
    uint8_t keysToApply();
    // Produces frame n_; false, with the match finished, when it is the last.
    bool produce();
    void finish(EndReason end, uint32_t framesPlayed);

    MatchOptions options_;
    Rules& rules_;
    Transport& transport_;
    const Clock& clock_;
    MatchObserver* observer_;
    FaultSource faults_;
    MatchResult result_;
    Nanos start_ = 0;
    uint32_t n_ = 0;
    bool ended_ = false;

    uint8_t latestKeys_ = kIdleKeys;
    uint8_t latestPing_ = 0;
    uint8_t firstKeys_ = 0;  // the client's first keys datagram
    uint8_t firstPing_ = 0;
    uint64_t namesAgain_ = 0;  // name datagrams from the client that no copy took yet
    Nanos lastAnswerAt_ = 0;
    // Keys datagrams on their way to the game (--latency), one entry per step, oldest first.
    struct Arrived {
        uint8_t keys;
        uint8_t ping;
    };
    std::deque<Arrived> uplink_;
    uint8_t echoPing_ = 0;  // the ping the next frame echoes: the newest that reached the game
    std::deque<uint8_t> delayLine_;
    struct PendingName {
        Endpoint from;
        std::string name;
    };
    std::vector<PendingName> pendingNames_;  // names sent before the client was known
    std::vector<Endpoint> refused_;          // senders acceptClient said no to, a few
    bool framesWentOut_ = false;             // the frame just produced reached the wire
    std::optional<FrameBytes> held_;         // the first frame of a swapped pair
    bool partnerOfSwap_ = false;             // the frame being produced follows a held one
    FrameBytes frame_{};  // the frame being produced; the rules write its list in place
    Datagram datagram_;
};

}  // namespace fels
