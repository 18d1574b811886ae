/*
 * Turns a finished match into one line of JSON and reads such lines back. lineOf flattens a result
 * and its conditions into a MatchLine and formatLine writes that as text; in the other direction
 * readLines splits a file or standard input into lines and gives each to parseLine, which takes
 * the fields out through the Fields helper. Writer and reader share their keys through constants,
 * so a field added to one needs its counterpart in the other. Failures travel as a false result
 * and a message: Fields names the field, and readLines puts the file and the line number in front.
 */
#include "arena/match_line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "server/net/faults.h"
#include "server/net/match_fields.h"
#include "server/net/report.h"

namespace arena {

namespace {

using Json = nlohmann::ordered_json;

namespace field = fels::match_field;

// The names of the line's own fields; those it shares with felsserver's report are in
// server/net/match_fields.h.
constexpr char kScoreByMinute[] = "score_by_minute";
constexpr char kPlayerVersion[] = "player_version";
// A probability from 0 to 1 on the line, while the conditions hold parts per million; formatLine
// and parseLine convert.
constexpr char kDrop[] = "drop";
constexpr char kKeysDelay[] = "keys_delay";
constexpr char kContinue[] = "continue";
// A timed link's, present only for one.
constexpr char kDelayUpMs[] = "delay_up_ms";
constexpr char kDelayDownMs[] = "delay_down_ms";
constexpr char kJitterMs[] = "jitter_ms";
constexpr char kStepMs[] = "step_ms";
// How much of a file that is no JSON lines is read to tell what it is instead.
constexpr size_t kMaxDocumentBytes = size_t{1} << 20;

// The inverse of Fields::millis: 1,500,000 ns is written as 1.5.
double nanosToMs(fels::Nanos ns) {
    return static_cast<double>(ns) / fels::kNanosPerMs;
}

// Reads one field of an object; false with a message when it is missing or of another kind.
class Fields {
  public:
    // Keeps references to both, so the JSON object and the error string must outlive the reader.
    Fields(const Json& object, std::string& error) : o_(object), error_(error) {}

    // A whole number from `min` up to the largest that Int holds.
    template <class Int>
    bool whole(const char* key, Int& out, int64_t min = 0) {
        const Json* v = find(key);
        if (v == nullptr) return false;
        // A number with a fraction part is refused even when it is whole in value: 5.0 is held as
        // floating point and fails here.
        if (!v->is_number_integer()) return fail(key, "is not a whole number");
        // Held as unsigned 64 bits, so that it can be compared with an unsigned value without a
        // signed conversion.
        constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<Int>::max());
        // The JSON library keeps parsed numbers from 0 up as unsigned and negative ones as signed.
        // Reading each in its own kind means a value above the signed range is compared as it is
        // and does not turn negative first.
        if (v->is_number_unsigned()) {
            const uint64_t u = v->get<uint64_t>();
            // The minimum is cast only when positive, since a negative one would become a huge
            // number. For a 32-bit field 4294967296 is above the maximum of 4294967295 and is
            // refused.
            if (u > kMax || (min > 0 && u < static_cast<uint64_t>(min)))
                return fail(key, "is out of range");
            out = static_cast<Int>(u);
        } else {
            const int64_t x = v->get<int64_t>();
            if (x < min || (x > 0 && static_cast<uint64_t>(x) > kMax))
                return fail(key, "is out of range");
            out = static_cast<Int>(x);
        }
        return true;
    }
    bool real(const char* key, double& out, double min, double max) {
        const Json* v = find(key);
        if (v == nullptr) return false;
        if (!v->is_number()) return fail(key, "is not a number");
        out = v->get<double>();
        // Written as a negated condition so that a value which is no number at all, for which both
        // comparisons are false, is refused too.
        if (!(out >= min && out <= max)) return fail(key, "is out of range");
        return true;
    }
    bool text(const char* key, std::string& out) {
        const Json* v = find(key);
        if (v == nullptr) return false;
        if (!v->is_string()) return fail(key, "is not a string");
        out = v->get<std::string>();
        return true;
    }
    bool flag(const char* key, bool& out) {
        const Json* v = find(key);
        if (v == nullptr) return false;
        if (!v->is_boolean()) return fail(key, "is not true or false");
        out = v->get<bool>();
        return true;
    }
    bool wholes(const char* key, std::vector<int64_t>& out) {
        const Json* v = find(key);
        if (v == nullptr) return false;
        if (!v->is_array()) return fail(key, "is not a list");
        out.clear();
        for (const Json& x : *v) {
            if (!x.is_number_integer())
                return fail(key, "holds something other than whole numbers");
            out.push_back(x.get<int64_t>());
        }
        return true;
    }
    // Opens a nested object and reports through `ok` whether there was one. On failure the reader
    // returned is still usable but finds nothing. The empty object it then reads is static because
    // Fields only refers to it, and a local one would be gone on return.
    Fields object(const char* key, bool& ok) {
        static const Json kEmpty = Json::object();
        const Json* v = find(key);
        ok = v != nullptr && (v->is_object() || fail(key, "is not an object"));
        return Fields(ok ? *v : kEmpty, error_);
    }

    // For optional fields: unlike the readers it leaves the error string alone when the key is
    // missing.
    bool has(const char* key) const { return o_.contains(key); }
    // Milliseconds from 0 up, kept as whole nanoseconds.
    bool millis(const char* key, fels::Nanos& out) {
        // Rounding to the nearest brings back the count that nanosToMs wrote. The upper limit of
        // 1e9 ms is 1e15 ns, while 64 bits hold about 9.2e18.
        double ms = 0;
        if (!real(key, ms, 0, kMaxLineMs)) return false;
        out = std::llround(ms * fels::kNanosPerMs);
        return true;
    }

  private:
    // Far beyond any delay a link is given, and well inside what nanoseconds hold.
    static constexpr double kMaxLineMs = 1e9;

    // The pointer leads into the object itself and is valid as long as that is unchanged. A
    // missing key sets the error, so callers just return false.
    const Json* find(const char* key) {
        const auto it = o_.find(key);
        if (it == o_.end()) {
            error_ = std::string("no field '") + key + "'";
            return nullptr;
        }
        return &*it;
    }
    // Returns false in every case, so that a reader can set the message and leave in one
    // statement.
    bool fail(const char* key, const char* what) {
        error_ = std::string("field '") + key + "' " + what;
        return false;
    }

    // A nested reader from object() shares this same error string, so a failure inside it reaches
    // the caller without copying.
    const Json& o_;
    std::string& error_;
};

}  // namespace

// Copies everything it needs, the conditions included, so the line can be written, compared or
// summarized without the match it came from.
MatchLine lineOf(const Played& played, const Conditions& c, std::string_view playerVersion) {
    const fels::MatchResult& m = played.result;
    const fels::GameStats& s = m.stats;
    MatchLine l;
    l.seed = played.seed;
    l.framesPlayed = m.framesPlayed;
    l.ended = fels::endText(m.end);
    l.score = s.score;
    l.wavesCleared = s.wavesCleared;
    l.shipsLost = s.shipsLost;
    l.shotsFired = s.shotsFired;
    l.hitsLargeRock = s.hitsLargeRock;
    l.hitsMediumRock = s.hitsMediumRock;
    l.hitsSmallRock = s.hitsSmallRock;
    l.hitsLargeSaucer = s.hitsLargeSaucer;
    l.hitsSmallSaucer = s.hitsSmallSaucer;
    // Four decimals, as felsserver's report writes it.
    l.accuracy = std::round(fels::accuracy(s) * 10000) / 10000;
    l.saucersDestroyed = fels::saucersDestroyed(s);
    l.rocksRammed = s.rocksRammed;
    l.lateAnswers = static_cast<int64_t>(m.lateAnswers);
    l.answersOverwritten = static_cast<int64_t>(m.answersOverwritten);
    l.framesDropped = static_cast<int64_t>(m.framesDropped);
    l.scoreByMinute = played.scoreByMinute;
    l.playerVersion = std::string(playerVersion);
    l.conditions = c;
    return l;
}

// The JSON type keeps keys in the order they are added, so the order of the statements here is the
// order on the line. The text has no line break at its end; the caller adds it.
std::string formatLine(const MatchLine& l) {
    Json j;
    j[field::kSeed] = l.seed;
    j[field::kFramesPlayed] = l.framesPlayed;
    j[field::kFrameLimit] = l.conditions.frames;
    j[field::kEnded] = l.ended;
    j[field::kScore] = l.score;
    j[field::kWavesCleared] = l.wavesCleared;
    j[field::kShipsLost] = l.shipsLost;
    j[field::kShotsFired] = l.shotsFired;
    // Paired with kHitKinds by index, so the order here must match that list and the array in
    // parseLine; a kind added there needs an entry in both.
    const int64_t* const hits[] = {&l.hitsLargeRock, &l.hitsMediumRock, &l.hitsSmallRock,
                                   &l.hitsLargeSaucer, &l.hitsSmallSaucer};
    // The reference points into j, whose members lie in a vector that may move when a key is
    // added. The hits are therefore filled in before j gets its next key.
    Json& byKind = j[field::kHits] = Json::object();
    for (size_t i = 0; i < field::kHitKinds.size(); ++i) byKind[field::kHitKinds[i]] = *hits[i];
    j[field::kAccuracy] = l.accuracy;
    j[field::kSaucersDestroyed] = l.saucersDestroyed;
    j[field::kRocksRammed] = l.rocksRammed;
    j[field::kLateAnswers] = l.lateAnswers;
    if (l.conditions.timed) j[field::kAnswersOverwritten] = l.answersOverwritten;
    j[field::kFramesDropped] = l.framesDropped;
    j[kScoreByMinute] = l.scoreByMinute;
    j[kPlayerVersion] = l.playerVersion;
    j[kDrop] = fels::ppmToProbability(l.conditions.dropPpm);
    j[kKeysDelay] = l.conditions.keysDelayFrames;
    j[field::kLatencyFrames] = l.conditions.latencyFrames;
    j[kContinue] = l.conditions.continueAfterGameOver;
    // Lockstep lines read as before; a timed link adds its delays.
    if (l.conditions.timed) {
        const TimedLink& k = l.conditions.link;
        j[kDelayUpMs] = nanosToMs(k.upNs);
        j[kDelayDownMs] = nanosToMs(k.downNs);
        j[kJitterMs] = nanosToMs(k.jitterNs);
        j[kStepMs] = nanosToMs(k.stepNs);
    }
    // Without an indent the output is a single line, and line breaks inside strings are escaped,
    // so one match can never spread over two lines.
    return j.dump();
}

bool parseLine(std::string_view text, MatchLine& out, std::string& error) {
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // With exceptions turned off, malformed text yields a discarded value instead of a throw.
    if (j.is_discarded()) {
        error = "not valid JSON";
        return false;
    }
    if (!j.is_object()) {
        error = "not a JSON object";
        return false;
    }
    MatchLine l;
    Fields f(j, error);
    double drop = 0;
    // The chain stops at the first field that fails, so the error names that one and later fields
    // do not overwrite it. Keys that are not asked for are ignored.
    bool ok =
        f.whole(field::kSeed, l.seed) && f.whole(field::kFramesPlayed, l.framesPlayed, 0) &&
        f.whole(field::kFrameLimit, l.conditions.frames, 1) && f.text(field::kEnded, l.ended) &&
        f.whole(field::kScore, l.score, 0) && f.whole(field::kWavesCleared, l.wavesCleared, 0) &&
        f.whole(field::kShipsLost, l.shipsLost, 0) && f.whole(field::kShotsFired, l.shotsFired, 0);
    if (ok) {
        Fields hits = f.object(field::kHits, ok);
        int64_t* const counts[] = {&l.hitsLargeRock, &l.hitsMediumRock, &l.hitsSmallRock,
                                   &l.hitsLargeSaucer, &l.hitsSmallSaucer};
        // Starts only if the object was there, and ends at the first bad count.
        for (size_t i = 0; ok && i < field::kHitKinds.size(); ++i)
            ok = hits.whole(field::kHitKinds[i], *counts[i], 0);
    }
    ok = ok && f.real(field::kAccuracy, l.accuracy, 0, 1) &&
         f.whole(field::kSaucersDestroyed, l.saucersDestroyed, 0) &&
         f.whole(field::kRocksRammed, l.rocksRammed, 0) &&
         f.whole(field::kLateAnswers, l.lateAnswers, 0) &&
         f.whole(field::kFramesDropped, l.framesDropped, 0) &&
         f.wholes(kScoreByMinute, l.scoreByMinute) && f.text(kPlayerVersion, l.playerVersion) &&
         f.real(kDrop, drop, 0, 1) && f.whole(kKeysDelay, l.conditions.keysDelayFrames, 0) &&
         // Builds before --latency wrote lines without it: their matches had none (0).
         (!j.contains(field::kLatencyFrames) ||
          f.whole(field::kLatencyFrames, l.conditions.latencyFrames, 0)) &&
         f.flag(kContinue, l.conditions.continueAfterGameOver);
    // The upward delay alone marks a line as timed. Once it is present, the other three times and
    // the overwritten answers are required; without it the conditions stay lockstep.
    if (ok && f.has(kDelayUpMs)) {
        TimedLink& k = l.conditions.link;
        l.conditions.timed = true;
        ok = f.millis(kDelayUpMs, k.upNs) && f.millis(kDelayDownMs, k.downNs) &&
             f.millis(kJitterMs, k.jitterNs) && f.millis(kStepMs, k.stepNs) &&
             f.whole(field::kAnswersOverwritten, l.answersOverwritten, 0);
    }
    if (!ok) return false;
    l.conditions.dropPpm = fels::probabilityToPpm(drop);
    // Everything was read into a fresh local, so on failure `out` is untouched, and on success
    // nothing of its former content remains.
    out = std::move(l);
    return true;
}

namespace {

// When a file's first line is no match line, what the file is instead, read from that line
// and what follows (one JSON document over several lines, felsserver's --json report among
// them), as a hint to append to the error; empty when it is neither.
std::string whatInstead(const std::string& first, std::istream& rest) {
    // Puts back the line break that readLines took off, then gathers the rest of the document up
    // to the cap. A longer document is cut short, does not parse and gets no hint.
    std::string text = first + "\n";
    std::string line;
    while (text.size() < kMaxDocumentBytes && std::getline(rest, line)) text += line + "\n";
    const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return "";
    // These two keys together are taken as the mark of felsserver's report.
    if (j.is_object() && j.contains("schema") && j.contains("pacing"))
        return " (this is felsserver's --json report of one match, not felsarena's JSON lines: "
               "felsarena --seeds N --output FILE plays seed N in process and writes its line)";
    return " (this is one JSON document over several lines; felsarena reads one match a line, "
           "as felsarena --output writes them)";
}

}  // namespace

// Appends to `out`, so several files can be read into one vector. On failure the lines read before
// the bad one stay in it, and the callers then give up the whole side.
bool readLines(const std::string& path, std::vector<MatchLine>& out, std::string& error) {
    std::ifstream file;
    std::istream* in = &std::cin;
    const std::string name = path == "-" ? "standard input" : path;
    if (path != "-") {
        file.open(path);
        if (!file) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        in = &file;
    }
    std::string text;
    size_t number = 0;
    // Tells this file's lines from those that earlier calls left in `out`; both the hint and the
    // check for an empty file depend on it.
    const size_t before = out.size();
    // Read in pieces, so that a line without end (/dev/zero) stops at the cap instead of filling
    // memory.
    auto nextLine = [&]() {
        text.clear();
        // `c` is an int so that the end of the input differs from every possible character.
        for (int c; (c = in->get()) != std::char_traits<char>::eof();) {
            if (c == '\n') return true;
            if (text.size() >= kMaxLineBytes) return true;
            text.push_back(static_cast<char>(c));
        }
        // At the end of the input a last line without a line break still counts, while nothing
        // left ends the loop.
        return !text.empty();
    };
    while (nextLine()) {
        // Blank lines count too, so the number in an error is the one an editor shows.
        ++number;
        if (text.size() >= kMaxLineBytes) {
            error = name + ":" + std::to_string(number) + ": a line longer than " +
                    std::to_string(kMaxLineBytes) + " bytes is no match line";
            return false;
        }
        // The carriage return is in the set, so an empty line from a file with Windows line ends
        // is skipped as well.
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        MatchLine l;
        std::string why;
        if (!parseLine(text, l, why)) {
            error = name + ":" + std::to_string(number) + ": " + why;
            // The hint is looked for only at the first match of a file, and only if the line is no
            // JSON by itself; a complete object with a bad field is already explained by `why`.
            // whatInstead uses up the stream, which is fine as reading ends here.
            if (out.size() == before && !Json::accept(text)) error += whatInstead(text, *in);
            return false;
        }
        out.push_back(std::move(l));
    }
    // A read error and the end of the file both end the loop above. Without this check a file that
    // broke off halfway would pass as a shorter but complete one.
    if (in->bad()) {
        error = "cannot read " + name;
        return false;
    }
    // A file that is empty or holds only blank lines is an error, not a side with zero matches.
    if (out.size() == before) {
        error = name + ": no matches in it";
        return false;
    }
    return true;
}

}  // namespace arena
