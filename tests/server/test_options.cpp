// The command line as parsed, and the report as printed, without a process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "server/net/observers.h"
#include "server/net/options.h"
#include "server/net/report.h"

namespace fels {
namespace {

// What one parse leaves behind: its outcome, the options it filled in and the text it printed to
// either stream.
struct Parse {
    cli::Outcome outcome = cli::Outcome::Error;
    ServerOptions options;
    std::string out, err;
};

// Reads the file from the start, since the writer left the position at the end, and closes it, so
// the caller must not use f again. The int c keeps a 0xFF byte apart from EOF.
std::string contents(std::FILE* f) {
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(f);
    return text;
}

// Runs the parser with temporary files in place of standard output and standard error. The command
// line is built on p.options, so what it parses lands in the returned value.
Parse parse(const std::vector<std::string>& args) {
    Parse p;
    ServerCommandLine commandLine(p.options);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    p.outcome = commandLine.parse(args, out, err);
    p.out = contents(out);
    p.err = contents(err);
    return p;
}

// For command lines that must be accepted. It uses EXPECT because gtest's ASSERT macros need a
// function returning void; on failure the parser's own message is shown and the options are
// returned as they are.
ServerOptions parsed(const std::vector<std::string>& args) {
    Parse p = parse(args);
    EXPECT_EQ(p.outcome, cli::Outcome::Run) << p.err;
    return p.options;
}

TEST(Options, DefaultsAreALockstepMatchOfFiveMinutesOnTheLoopback) {
    const ServerOptions o = parsed({});
    EXPECT_EQ(o.bindAddress, 0x7f000001u);
    EXPECT_EQ(o.seed, 1u);
    // At 60 frames a second, 18,000 frames are 300 seconds.
    EXPECT_EQ(o.frames, 18000u);
    EXPECT_EQ(o.pacing, Pacing::Lockstep);
    EXPECT_FALSE(o.bindGiven);
    const MatchOptions m = o.matchOptions();
    EXPECT_EQ(m.lateNs, kNanosPerSecond);
    EXPECT_EQ(m.abortNs, 10 * kNanosPerSecond);
    EXPECT_FALSE(m.clientDeadline);
    EXPECT_EQ(m.faults.dropPpm, 0u);
}

TEST(Options, EveryOptionTakesItsValueEitherWay) {
    // The list mixes "--name=value" with the value as a word of its own. "--fast" after
    // --player-arg must be taken as its value although it looks like an option, and
    // "--player-arg=" must give an empty argument rather than none. The seed is 2^64 - 1, the
    // largest that fits.
    const ServerOptions o = parsed({"--bind=127.0.0.9",
                                    "--seed",
                                    "18446744073709551615",
                                    "--frames=5",
                                    "--continue",
                                    "--run-player",
                                    "./p",
                                    "--player-arg",
                                    "--fast",
                                    "--player-arg=",
                                    "--record",
                                    "r.rec",
                                    "--json=j.json",
                                    "--drop",
                                    "0.25",
                                    "--dup=1",
                                    "--swap",
                                    "0.000001",
                                    "--keys-delay",
                                    "3",
                                    "--latency=30",
                                    "--late-ms=20",
                                    "--abort-ms",
                                    "400"});
    EXPECT_EQ(o.bindAddress, 0x7f000009u);
    EXPECT_EQ(o.bindText, "127.0.0.9");
    EXPECT_TRUE(o.bindGiven);
    // The program comes first, then the player arguments in the order given, with the empty one
    // kept, and the server's address last.
    EXPECT_EQ(o.playerCommand("127.0.0.9"),
              (std::vector<std::string>{"./p", "--fast", "", "127.0.0.9"}));
    EXPECT_EQ(o.seed, UINT64_MAX);
    EXPECT_EQ(o.frames, 5u);
    EXPECT_TRUE(o.continueAfterGameOver);
    EXPECT_EQ(o.runPlayer, "./p");
    EXPECT_EQ(o.recordPath, "r.rec");
    EXPECT_EQ(o.jsonPath, "j.json");
    const MatchOptions m = o.matchOptions();
    // Probabilities are held in parts per million: 0.25 becomes 250,000, 1 becomes 1,000,000, and
    // 0.000001 becomes 1, the smallest step above zero.
    EXPECT_EQ(m.faults.dropPpm, 250'000u);
    EXPECT_EQ(m.faults.dupPpm, 1'000'000u);
    EXPECT_EQ(m.faults.swapPpm, 1u);
    EXPECT_EQ(m.faults.keysDelayFrames, 3u);
    EXPECT_EQ(m.faults.latencyFrames, 30u);
    EXPECT_EQ(m.lateNs, 20 * kNanosPerMs);
    EXPECT_EQ(m.abortNs, 400 * kNanosPerMs);
    EXPECT_TRUE(m.clientDeadline) << "a player the server starts must show up in time";
}

TEST(Options, FpsAloneIsSixtyAndTakesARateAfterItOrAfterAnEqualsSign) {
    struct Case {
        std::vector<std::string> args;
        double fps;
    };
    // The value of --fps is optional, so the word after it counts as a rate in "--fps 59.94" but
    // stays an option of its own in "--fps --seed 3". The last case has nothing after it at all.
    for (const auto& c : std::vector<Case>{{{"--fps"}, 60},
                                           {{"--fps", "--seed", "3"}, 60},
                                           {{"--fps=30"}, 30},
                                           {{"--fps", "59.94"}, 59.94},
                                           {{"--seed", "3", "--fps"}, 60}}) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ServerOptions o = parsed(c.args);
        EXPECT_EQ(o.pacing, Pacing::RealTime);
        EXPECT_DOUBLE_EQ(o.fps, c.fps);
    }
    // The word after a bare --fps must not be swallowed: the seed still arrives.
    EXPECT_EQ(parsed({"--fps", "--seed", "3"}).seed, 3u);
    EXPECT_EQ(parsed({"--lockstep"}).pacing, Pacing::Lockstep);
}

TEST(Options, StandardOutputAndTheEndOfOptions) {
    // A lone "-" is accepted as the value of --json, and a closing "--" with nothing behind it is
    // no error.
    const ServerOptions o = parsed({"--json", "-", "--record=r.rec", "--"});
    EXPECT_EQ(o.jsonPath, "-");
    EXPECT_EQ(o.recordPath, "r.rec");
    for (const auto& args : std::vector<std::vector<std::string>>{{"--", "--seed", "3"}, {"-"}}) {
        const Parse p = parse(args);
        EXPECT_EQ(p.outcome, cli::Outcome::Error);
        // The comparison serves as an index, 0 or 1: with three words the offender is args[1],
        // "--seed", which "--" has turned into a plain argument; with one word it is args[0], "-".
        EXPECT_NE(p.err.find("felsserver: unexpected argument '" + args[args.size() > 1] + "'"),
                  std::string::npos)
            << p.err;
    }
}

TEST(Options, HelpAndVersionGoToStandardOutput) {
    // In the second case help comes after a valid option and still decides the outcome.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-h"}, {"--seed", "3", "--help"}}) {
        const Parse p = parse(args);
        EXPECT_EQ(p.outcome, cli::Outcome::Help);
        // rfind with position 0 can match at the start alone, so a result of 0 means "begins
        // with"; the tests below use the same idiom.
        EXPECT_EQ(p.out.rfind("Usage: felsserver [options]\n", 0), 0u) << p.out;
        EXPECT_EQ(p.err, "");
    }
    const Parse help = parse({"--help"});
    // Sections in order, the exit statuses last.
    size_t at = 0;
    for (const char* piece :
         {"\nMatch:\n", "  --bind ADDR", "  --fps[=F]", "\nPlayers:\n", "  --run-player PATH",
          "  --player-arg ARG", "\nFaults", "\nOutput:\n", "  --json FILE", "  -h, --help",
          "  --version", "A FILE of - is standard output", "\nExit status: 0"}) {
        // The search resumes where the previous piece was found, so a piece that exists but stands
        // too early in the text fails too.
        const size_t found = help.out.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << help.out;
        at = found;
    }
    const Parse version = parse({"--version"});
    EXPECT_EQ(version.outcome, cli::Outcome::Version);
    // Just the prefix is compared, so the test does not depend on which version was built.
    EXPECT_EQ(version.out.rfind("felsserver ", 0), 0u) << version.out;
}

TEST(Options, CombinationsThatCannotWorkAreRefused) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("fels_options_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string file = (dir / "m.out").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything else looks at it. The word is read back at the end of the test.
    std::ofstream(file) << "kept";
    fs::create_symlink(file, dir / "link");
    // Each message is compared as a prefix, so a case may leave off the tail of a long one. The
    // three same-file cases need different means: "-" twice, a symbolic link to an existing file,
    // and two spellings of a path where nothing exists yet, so neither comparing the strings nor
    // looking up existing files would be enough alone.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--seed", "1", "--seed", "2"}, "--seed is given more than once"},
        {{"--json", "a", "--json=b"}, "--json is given more than once"},
        {{"--lockstep", "--fps"}, "--lockstep and --fps exclude each other"},
        {{"--baseline", "--run-player", "p"}, "--baseline and --run-player exclude each other"},
        {{"--player-arg", "x"}, "--player-arg needs --run-player"},
        {{"--json", "-", "--record", "-"}, "--record and --json name the same file"},
        {{"--json", file, "--record", (dir / "link").string()},
         "--record and --json name the same file"},
        {{"--json", (dir / "new").string(), "--record", (dir / "." / "new").string()},
         "--record and --json name the same file"},
        {{"--frames", "0"}, "bad value '0' for --frames: expected a whole number of frames"},
        {{"--keys-delay", "3601"}, "bad value '3601' for --keys-delay"},
        {{"--record", ""}, "bad value '' for --record"},
        {{"--bind", "localhost"}, "bad value 'localhost' for --bind: expected an IPv4 address"},
    };
    for (const auto& c : cases) {
        const Parse p = parse(c.args);
        EXPECT_EQ(p.outcome, cli::Outcome::Error) << c.message;
        EXPECT_EQ(p.err.rfind("felsserver: " + c.message, 0), 0u) << p.err;
        // Refusals go to standard error alone, which keeps standard output clear for a report sent
        // there.
        EXPECT_EQ(p.out, "");
    }
    // A character device takes any number of writers; two different files are fine.
    EXPECT_EQ(parse({"--json", "/dev/null", "--record", "/dev/null"}).outcome, cli::Outcome::Run);
    EXPECT_EQ(parse({"--json", file, "--record", (dir / "other").string()}).outcome,
              cli::Outcome::Run);
    std::ifstream in(file);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "kept") << "parsing touches no file";
    fs::remove_all(dir);
}

TEST(Report, ShowsEveryCountAndTheJsonAgrees) {
    MatchReport r;
    r.program = "felsbot";
    r.seed = 7;
    r.frameLimit = 18000;
    r.result.framesPlayed = 18000;
    r.result.name = "fels";
    r.result.stats.score = 12340;
    r.result.stats.wavesCleared = 3;
    r.result.stats.shipsLost = 2;
    r.result.stats.shotsFired = 400;
    // The hits add up to 10 + 20 + 30 + 1 + 2 = 63. Over 400 shots that is 0.1575, which the JSON
    // gives as it is and the text rounds to 15.8 %.
    r.result.stats.hitsLargeRock = 10;
    r.result.stats.hitsMediumRock = 20;
    r.result.stats.hitsSmallRock = 30;
    r.result.stats.hitsLargeSaucer = 1;
    r.result.stats.hitsSmallSaucer = 2;
    r.result.stats.saucersDestroyed = 4;
    r.result.lateAnswers = 5;
    r.result.framesDropped = 6;
    r.result.framesDuplicated = 7;
    r.result.framesSwapped = 8;
    // The report adds the two kinds of ignored datagrams: 9 + 10 = 19.
    r.result.ignoredInvalid = 9;
    r.result.ignoredStrangers = 10;
    r.playerExit = PlayerExit{true, 9};
    // Formatted once, while latency, overwritten answers and re-sent keys are still zero; the
    // checks further down that those lines are absent rely on this copy.
    const std::string text = formatReport(r);
    for (const char* line :
         {"player             fels\n", "seed               7\n", "pacing             lockstep\n",
          "frames played      18000 of 18000\n", "score              12340\n",
          "waves cleared      3\n", "ships lost         2\n", "shots fired        400\n",
          "hits               large rocks 10, medium rocks 20, small rocks 30, large saucers 1, "
          "small saucers 2\n",
          "accuracy           15.8 %\n", "saucers destroyed  4\n", "late answers       5\n",
          "frames dropped     6\n", "frames duplicated  7\n", "frames swapped     8\n",
          "datagrams ignored  19 (9 malformed, 10 from other senders)\n",
          "player exit        killed by signal 9\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    const std::string json = formatReportJson(r);
    for (const char* field :
         {"\"player\": \"fels\",", "\"score\": 12340,", "\"accuracy\": 0.1575,",
          "\"hits\": {\"large_rock\": 10, \"medium_rock\": 20, \"small_rock\": 30, "
          "\"large_saucer\": 1, \"small_saucer\": 2},",
          "\"datagrams_ignored\": 19,", "\"fps\": null,",
          "\"player_exit\": {\"signalled\": true, \"code\": 9},\n"})
        EXPECT_NE(json.find(field), std::string::npos) << field << json;

    // The latency is shown only when set, so that reports without it read as they always did.
    EXPECT_EQ(text.find("latency"), std::string::npos) << text;
    EXPECT_EQ(json.find("latency"), std::string::npos) << json;
    // The expected strings span two lines, so they fix the place of the new line, right after the
    // pacing, as well as its wording. Each optional count below is checked in this way and then
    // set back to zero.
    r.latencyFrames = 2;
    EXPECT_NE(formatReport(r).find("pacing             lockstep\nlatency            2 frames\n"),
              std::string::npos)
        << formatReport(r);
    EXPECT_NE(formatReportJson(r).find("\"fps\": null,\n  \"latency_frames\": 2,\n"),
              std::string::npos)
        << formatReportJson(r);
    r.latencyFrames = 0;

    // Overwritten answers likewise: only a match that had some shows the count.
    EXPECT_EQ(text.find("overwritten"), std::string::npos) << text;
    EXPECT_EQ(json.find("overwritten"), std::string::npos) << json;
    r.result.answersOverwritten = 11;
    EXPECT_NE(formatReport(r).find("late answers       5\noverwritten        11\n"),
              std::string::npos)
        << formatReport(r);
    EXPECT_NE(formatReportJson(r).find("\"late_answers\": 5,\n  \"answers_overwritten\": 11,\n"),
              std::string::npos)
        << formatReportJson(r);
    r.result.answersOverwritten = 0;

    // And the first keys sent again, which only a player that saw no frame for a while sends.
    EXPECT_EQ(text.find("re-sent"), std::string::npos) << text;
    EXPECT_EQ(json.find("resent"), std::string::npos) << json;
    r.result.keysResent = 3;
    EXPECT_NE(formatReport(r).find("frames swapped     8\nkeys re-sent       3\n"),
              std::string::npos)
        << formatReport(r);
    EXPECT_NE(formatReportJson(r).find("\"frames_swapped\": 8,\n  \"keys_resent\": 3,\n"),
              std::string::npos)
        << formatReportJson(r);
    r.result.keysResent = 0;

    r.result.name.reset();
    // The hits are still 63 here, so accuracy must be given as 0.0 % when no shot was fired
    // instead of dividing by zero.
    r.result.stats.shotsFired = 0;
    EXPECT_NE(formatReport(r).find("player             (no name sent)\n"), std::string::npos);
    EXPECT_NE(formatReport(r).find("accuracy           0.0 %\n"), std::string::npos);
    EXPECT_NE(formatReportJson(r).find("\"player\": null,"), std::string::npos);
}

TEST(Report, SaysWhatRunsAreComparedBy) {
    MatchReport r;
    r.version = "0123456789ab";
    r.program = "build/link/felsbot";
    // The printed command is quoted for a shell. Plain words stay bare, "--a b" needs quotes for
    // its space, and "it's" becomes 'it'\''s': the quote is closed, an escaped apostrophe added,
    // and the quote opened again.
    r.playerCommand = {"build/link/felsbot", "--a b", "it's", "127.0.0.2"};
    r.server = "127.0.0.2:1979";
    r.pacing = Pacing::RealTime;
    r.fps = 59.94;
    // Both forms round to milliseconds, 12.3456 to 12.346.
    r.wallSeconds = 12.3456;
    // The stop time differs between the forms: 0.0123 s reads 0.01 in the text and 0.012 in the
    // JSON.
    r.playerStopped = PlayerStop{{true, 15}, 0.0123};
    const std::string text = formatReport(r);
    for (const char* line :
         {"command            build/link/felsbot '--a b' 'it'\\''s' 127.0.0.2\n",
          "server             127.0.0.2:1979\n", "pacing             59.940 fps\n",
          "player stopped     killed by signal 15, 0.01 s after SIGTERM\n",
          "wall time          12.346 s\n", "version            0123456789ab\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;

    const auto doc = nlohmann::json::parse(formatReportJson(r));
    // The JSON is read back with a real parser, so these checks do not depend on spacing or on the
    // order of the fields.
    EXPECT_EQ(doc["schema"], kReportSchema);
    EXPECT_EQ(doc["version"], "0123456789ab");
    EXPECT_EQ(doc["player_command"], nlohmann::json(r.playerCommand));
    EXPECT_EQ(doc["server"], "127.0.0.2:1979");
    EXPECT_EQ(doc["pacing"], "realtime");
    EXPECT_EQ(doc["fps"], 59.94);
    EXPECT_EQ(doc["wall_seconds"], 12.346);
    EXPECT_EQ(doc["player_stopped"],
              nlohmann::json::parse(R"({"signalled": true, "code": 15, "seconds": 0.012})"));
    // A value that was not set appears as null, so a reader finds the key in either case.
    EXPECT_TRUE(doc["player_exit"].is_null());
    EXPECT_TRUE(doc["client"].is_null());

    // Tools read the report one top-level field per line.
    std::istringstream lines(formatReportJson(r));
    std::string line;
    // Counts the lines that begin with exactly two spaces and a quote. The total matches the
    // number of parsed keys if nested values stay on their field's line; two fields sharing a
    // line, or a key written twice, would make the numbers differ.
    int fields = 0;
    while (std::getline(lines, line)) fields += line.rfind("  \"", 0) == 0;
    EXPECT_EQ(fields, static_cast<int>(doc.size()));
}

TEST(Report, EveryByteOfAPathGivesJsonThatParses) {
    // Each byte alone, and all of them in one string, as the program and an argument.
    std::vector<std::string> texts;
    std::string all;
    // The counter is an int because an 8-bit one would wrap to 0 before reaching 256 and the loop
    // would not end.
    for (int b = 0; b < 256; ++b) {
        // The count-and-character constructor keeps the zero byte; a C string would end at it and
        // give an empty text.
        texts.emplace_back(1, static_cast<char>(b));
        all.push_back(static_cast<char>(b));
    }
    texts.push_back(all);
    texts.push_back("caf\xc3\xa9 \xe2\x82\xac");  // UTF-8 stays as it is
    for (const std::string& t : texts) {
        MatchReport r;
        // The fixed prefix gives every program name a part that must survive whatever follows it.
        r.program = "/tmp/" + t;
        r.playerCommand = {r.program, t, "127.0.0.1"};
        r.result.name = t;
        const std::string json = formatReportJson(r);
        nlohmann::json doc;
        // The parser throws on raw control characters and on bytes that are not UTF-8, so escaping
        // and replacement are both tested here. ASSERT stops before an unparsed doc is used.
        ASSERT_NO_THROW(doc = nlohmann::json::parse(json)) << json;
        const std::string program = doc["program"];
        bool ascii = true;
        // The cast matters where char is signed: there a byte such as 0xE9 would be negative and
        // pass as ASCII.
        for (char c : t) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        // Texts that are valid UTF-8 must come back unchanged: the 128 ASCII bytes alone and the
        // "caf" string. The bytes from 0x80 up alone, and the string of all 256, take the other
        // branch.
        if (ascii || t.rfind("caf", 0) == 0) {
            EXPECT_EQ(program, r.program);
            EXPECT_EQ(doc["player_command"][1], t);
            EXPECT_EQ(doc["player"], t);
        } else {
            // Bytes that are no UTF-8 become U+FFFD; the rest stays.
            EXPECT_NE(program.find("\xef\xbf\xbd"), std::string::npos);
            EXPECT_EQ(program.rfind("/tmp/", 0), 0u);
        }
        // The plain report is meant for a terminal, so apart from its line breaks no control byte
        // from a name or path may come through raw.
        for (char c : formatReport(r))
            EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    }
}

}  // namespace
}  // namespace fels

namespace fels {
namespace {

// Time stands still until the test sets t, so the timing checks need no waiting and give the same
// result on every run.
struct ManualClock : Clock {
    Nanos t = 0;
    Nanos now() const override { return t; }
};

// A game frozen at score 1230 with 2 ships. What changes between the printed progress lines is
// then the frame number alone.
struct StillRules : Rules {
    void step(uint8_t) override {}
    void writeDisplayList(std::span<uint8_t, list::kDisplayListBytes> out) const override {
        // Fills the whole span, so a caller does not read bytes that were left unset.
        std::fill(out.begin(), out.end(), uint8_t{0});
    }
    GameStats stats() const override {
        GameStats s;
        s.score = 1230;
        return s;
    }
    int ships() const override { return 2; }
    bool over() const override { return false; }
};

// Feeds one finished frame per entry in times, numbered from 0, and returns everything the line
// printed. finish() comes before the file is read back because it writes the closing newline.
std::string progressText(bool enabled, const std::vector<Nanos>& times) {
    std::FILE* f = std::tmpfile();
    ManualClock clock;
    StillRules rules;
    ProgressLine line(f, clock, enabled);
    uint32_t frame = 0;
    for (Nanos t : times) {
        // The clock must be set before frameDone, which decides by the current time whether to
        // print.
        clock.t = t;
        line.frameDone(frame++, rules);
    }
    line.finish();
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(f);
    return text;
}

TEST(ProgressLine, AtMostTwiceASecondAndOnlyWhenEnabled) {
    // Frame 0 prints at once. Those at 100 and 499 ms come less than 500 ms later and are skipped,
    // and 500 prints as frame 3. Then 900 and 999 are skipped, 1000 prints as frame 6, and 1001 is
    // too soon again. The values sit on both sides of the limit to catch an off-by-one comparison.
    const std::vector<Nanos> ms = {0, 100, 499, 500, 900, 999, 1000, 1001};
    std::vector<Nanos> times;
    for (Nanos t : ms) times.push_back(t * kNanosPerMs);
    EXPECT_EQ(progressText(true, times),
              "\rframe 0  score 1230  ships 2   \rframe 3  score 1230  ships 2   "
              "\rframe 6  score 1230  ships 2   \n");
    // When disabled, even finish() writes nothing, not so much as a newline.
    EXPECT_EQ(progressText(false, times), "");
}

}  // namespace
}  // namespace fels
