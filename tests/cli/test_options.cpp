// The option table: what each kind takes and refuses, GNU forms, help and version, and the
// messages a user sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/version.h"

namespace {

// A program with one option of each kind; every parse starts from the same values.
struct Tool {
    // The constructor binds these fields to the table, and a parse writes its results straight
    // into them. Their initial values are what a test sees for an option left off the command
    // line.
    bool quick = false;
    std::string out;
    std::vector<std::string> extra;
    int64_t count = 5;
    uint64_t seed = 1;
    double rate = 0.5;
    std::string level = "none";
    std::vector<std::string> files;
    // The first argument, "tool", is the program name that starts every expected error message and
    // the usage line.
    cli::Parser parser{"tool", "[options] FILE...", "Does things to files."};

    // A section heads the options added after it, and oldName belongs to the option just before
    // it, so the order of this chain matters: "output-file" is a second name for --out because it
    // directly follows it.
    Tool() {
        parser.section("Main:")
            .flag("quick", 'q', "go fast", quick)
            .text("out", "FILE", "write to FILE\n(- for standard output)", out)
            .oldName("output-file")
            .texts("extra", "ARG", "one more argument; repeatable", extra)
            .integer("count", "N", "how many", -3, 10, count)
            .unsignedInteger("seed", "N", "the seed", 0, UINT64_MAX, seed)
            .section("Tuning:")
            .real("rate", "P", "a probability", 0, 1, rate);
        // An option with its own value check. The function stores an accepted value and returns an
        // empty optional; a returned text refuses the value and becomes the reason after the colon
        // in the message. Both returns spell out the optional type because a lambda without a
        // declared return type needs them to agree. The local Option is also named level, hence
        // this->level for the field. The lambda holds this, so a copied Tool would write into the
        // object it was copied from.
        cli::Option level{"level", 'l', "L", "a level", [this](std::string_view v) {
                              if (v != "low" && v != "high")
                                  return std::optional<std::string>("expected low or high");
                              this->level = std::string(v);
                              return std::optional<std::string>();
                          }};
        // With an optional value, a bare --level is accepted and yields the fallback "high"
        // instead of the error that a bare --out gets.
        level.optionalValue = true;
        level.fallback = "high";
        // One to three files: an empty command line fails with "no FILE given", and with a b c d
        // the fourth, d, is the unexpected argument.
        parser.add(level).positionals("FILE", 1, 3, files).epilog("Exit status: 0 or 2.");
    }

    // Parses with output and errors caught in strings.
    cli::Outcome parse(std::vector<std::string> args) {
        char* o = nullptr;
        char* e = nullptr;
        size_t on = 0, en = 0;
        // open_memstream allocates the buffer itself and sets the pointer and size on a flush or
        // close. Both streams must therefore be closed before o and e are read, and both buffers
        // freed afterwards.
        std::FILE* out = open_memstream(&o, &on);
        std::FILE* err = open_memstream(&e, &en);
        const cli::Outcome r = parser.parse(args, out, err);
        std::fclose(out);
        std::fclose(err);
        // Assigning by length replaces the text of an earlier parse on the same Tool.
        printed.assign(o, on);
        errors.assign(e, en);
        std::free(o);
        std::free(e);
        return r;
    }
    std::string printed, errors;
};

TEST(CliOptions, EveryFormOfAValue) {
    Tool t;
    // Values may follow as the next argument or after an equals sign, and the latter lets --extra
    // take a value that itself begins with dashes. The numbers sit on their bounds, which are
    // inclusive: -3 is the lowest count, 18446744073709551615 is UINT64_MAX and 1 is the highest
    // rate.
    ASSERT_EQ(t.parse({"--out", "a", "--count=-3", "--seed", "18446744073709551615", "-q",
                       "--rate=1", "--extra", "x", "--extra=--y", "f1"}),
              cli::Outcome::Run)
        << t.errors;
    EXPECT_TRUE(t.quick);
    EXPECT_EQ(t.out, "a");
    EXPECT_EQ(t.count, -3);
    EXPECT_EQ(t.seed, UINT64_MAX);
    EXPECT_EQ(t.rate, 1.0);
    EXPECT_EQ(t.extra, (std::vector<std::string>{"x", "--y"}));
    EXPECT_EQ(t.files, (std::vector<std::string>{"f1"}));
    EXPECT_EQ(t.errors, "");
}

TEST(CliOptions, OptionalValuesShortOptionsAndTheEndOfOptions) {
    Tool t;
    ASSERT_EQ(t.parse({"--level", "-", "--", "-q", "--out"}), cli::Outcome::Run) << t.errors;
    EXPECT_EQ(t.level, "high");  // no value given: the fallback; "-" is a file name
    EXPECT_FALSE(t.quick);       // after "--" every argument is a file
    EXPECT_EQ(t.files, (std::vector<std::string>{"-", "-q", "--out"}));

    Tool u;
    // A short option takes its value joined on, so -llow is -l with "low", whereas the long form
    // below takes "low" from the next argument.
    ASSERT_EQ(u.parse({"-llow", "f"}), cli::Outcome::Run) << u.errors;
    EXPECT_EQ(u.level, "low");
    Tool v;
    ASSERT_EQ(v.parse({"--level", "low", "f"}), cli::Outcome::Run) << v.errors;
    EXPECT_EQ(v.level, "low");
    // given() tells an option that was on the command line from one still at its initial value,
    // which the field alone could not show.
    EXPECT_TRUE(v.parser.given("level"));
    EXPECT_FALSE(v.parser.given("quick"));
}

TEST(CliOptions, BadCommandLinesAreRefusedWithTheReason) {
    // Each message is looked for as a part of the error output, so a row may stop before the
    // expected range. The numeric rows sit just past a limit or defeat a loose check: 11 is one
    // above the highest count, 18446744073709551616 is one above UINT64_MAX, and nan compares
    // false with both bounds, so a plain test for too low or too high would let it through.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--frams", "1", "f"}, "unknown option '--frams'"},
        {{"-x", "f"}, "unknown option '-x'"},
        {{"--count", "11", "f"},
         "bad value '11' for --count: expected a whole number from -3 to 10"},
        {{"--count", "2x", "f"}, "bad value '2x' for --count"},
        {{"--count", "", "f"}, "bad value '' for --count"},
        {{"--seed", "-1", "f"}, "bad value '-1' for --seed"},
        {{"--seed", "18446744073709551616", "f"}, "bad value '18446744073709551616' for --seed"},
        {{"--rate", "1.5", "f"}, "bad value '1.5' for --rate: expected a number from 0 .. 1"},
        {{"--rate", "nan", "f"}, "bad value 'nan' for --rate"},
        {{"--out", "", "f"}, "bad value '' for --out"},
        {{"--out"}, "--out needs a value (FILE)"},
        {{"--quick=yes", "f"}, "--quick takes no value"},
        {{"-qx", "f"}, "-q takes no value"},
        {{"--out", "a", "--out", "b", "f"}, "--out is given more than once"},
        {{"--level=mid", "f"}, "bad value 'mid' for --level: expected low or high"},
        {{}, "no FILE given"},
        {{"a", "b", "c", "d"}, "unexpected argument 'd'"},
        {{"--help=1"}, "--help takes no value"},
    };
    for (const auto& c : cases) {
        // A new Tool for each row, so that values stored before an error cannot reach the next
        // one.
        Tool t;
        EXPECT_EQ(t.parse(c.args), cli::Outcome::Error) << c.message;
        EXPECT_NE(t.errors.find("tool: " + c.message), std::string::npos) << t.errors;
        EXPECT_NE(t.errors.find("Try 'tool --help'"), std::string::npos) << t.errors;
        EXPECT_EQ(t.printed, "");
    }
}

TEST(CliOptions, HelpAndVersionWinOverMissingArgumentsAndGoToStandardOutput) {
    // None of these command lines names a FILE, which would be an error on its own; the last also
    // shows that help works after another option.
    for (const auto& args : {std::vector<std::string>{"--help"}, {"-h"}, {"--quick", "-h"}}) {
        Tool t;
        EXPECT_EQ(t.parse(args), cli::Outcome::Help);
        EXPECT_EQ(t.printed, t.parser.usage());
        EXPECT_EQ(t.errors, "");
    }
    Tool t;
    EXPECT_EQ(t.parse({"--version"}), cli::Outcome::Version);
    EXPECT_EQ(t.printed, "tool " + std::string(cli::projectVersion()) + "\n");
    EXPECT_FALSE(cli::projectVersion().empty());
}

TEST(CliOptions, TheHelpTextComesFromTheTable) {
    Tool t;
    const std::string u = t.parser.usage();
    // rfind with position 0 can match at the very start alone, so this checks that the text begins
    // with the usage line.
    EXPECT_EQ(u.rfind("Usage: tool [options] FILE...\n\nDoes things to files.\n", 0), 0u) << u;
    // Sections in order, each option with its value name, continued help lines aligned.
    const char* inOrder[] = {"\nMain:\n",
                             "  -q, --quick         go fast\n",
                             "  --out FILE          write to FILE\n"
                             "                      (- for standard output)\n",
                             "  --count N           how many\n",
                             "\nTuning:\n",
                             "  --rate P            a probability\n",
                             "  -l, --level[=L]     a level\n",
                             "  -h, --help          print this help and exit\n",
                             "  --version           print the version and exit\n",
                             "\nExit status: 0 or 2.\n"};
    // Each search starts where the previous piece began, which enforces the order while allowing
    // other lines, such as those of --extra and --seed, in between. Starting at the beginning of
    // the piece, not its end, also lets two pieces share a newline.
    size_t at = 0;
    for (const char* piece : inOrder) {
        const size_t found = u.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n---\n" << u;
        at = found;
    }
}

// The help's defaults and ranges come from each kind's output and bounds, so that a changed
// default or bound shows in the help; an option of one's own says them itself.
TEST(CliOptions, TheHelpSaysEachKindsDefaultAndRange) {
    int64_t count = -2;
    uint64_t frames = 18000;
    double step = 0.1;
    std::string seeds = "1";
    cli::Parser p{"tool", "", ""};
    // The placeholders are filled from the variable's present value and the two bounds: count is
    // -2 here, giving "default -2, -3..10". The frames text repeats {range} to show that both
    // places are filled, and its default of 18000 is printed as it stands although it lies outside
    // 1..4000.
    p.integer("count", "N", "how many (default {default}, {range})", -3, 10, count)
        .unsignedInteger("frames", "N", "frames (default {default}; {range}, {range})", 1, 4000,
                         frames)
        .real("step", "MS", "a step\n(default {default} ms, {range})", 0, 60000, step)
        .text("seeds", "RANGE", "seeds (default {default})", seeds);
    // This option has no output variable or bounds to read from, so its default and range are set
    // by hand below. {other} is no known placeholder and must stay in the text unchanged.
    cli::Option own{"fps", 0, "F", "rate (default {default}, {range}; {other})",
                    [](std::string_view) { return std::optional<std::string>(); }};
    own.defaultValue = cli::numberText(60);
    own.range = cli::rangeOf(1, 1000);
    p.add(own);
    const std::string u = p.usage();
    for (const char* line : {"  --count N           how many (default -2, -3..10)\n",
                             "  --frames N          frames (default 18000; 1..4000, 1..4000)\n",
                             "  --step MS           a step\n"
                             "                      (default 0.1 ms, 0..60000)\n",
                             "  --seeds RANGE       seeds (default 1)\n",
                             "  --fps F             rate (default 60, 1..1000; {other})\n"})
        EXPECT_NE(u.find(line), std::string::npos) << line << "---\n" << u;
    // A value parsed later does not change what the help says the default is.
    const std::vector<std::string> args{"--frames", "7"};
    // This parser declares no positionals, so a command line of options alone is complete. The 7
    // lands in frames, yet the help must still say 18000.
    ASSERT_EQ(p.parse(args), cli::Outcome::Run);
    EXPECT_EQ(frames, 7u);
    EXPECT_NE(p.usage().find("(default 18000;"), std::string::npos);
}
// A renamed option still takes its old name, in every form, as one and the same option; the
// help and the messages show only the new name.
TEST(CliOptions, AnOldNameIsTheSameOptionAndHiddenFromTheHelp) {
    for (const auto& args :
         {std::vector<std::string>{"--output-file", "a", "f"}, {"--output-file=a", "f"}}) {
        Tool t;
        ASSERT_EQ(t.parse(args), cli::Outcome::Run) << t.errors;
        EXPECT_EQ(t.out, "a");
        EXPECT_TRUE(t.parser.given("out"));
    }
    Tool twice;
    EXPECT_EQ(twice.parse({"--out", "a", "--output-file", "b", "f"}), cli::Outcome::Error);
    EXPECT_NE(twice.errors.find("tool: --out is given more than once"), std::string::npos)
        << twice.errors;
    Tool empty;
    EXPECT_EQ(empty.parse({"--output-file", "", "f"}), cli::Outcome::Error);
    EXPECT_NE(empty.errors.find("bad value '' for --out"), std::string::npos) << empty.errors;
    Tool help;
    EXPECT_EQ(help.parser.usage().find("output-file"), std::string::npos);
}

TEST(CliOptions, RulesBetweenOptionsSeeEveryOptionAndAreBadCommandLines) {
    // Adds a rule that returns a message to refuse the command line or nullopt to accept it. It
    // refers to the given Tool, which must outlive every parse that runs the rule.
    const auto withRule = [](Tool& t) {
        t.parser.rule([&t]() -> std::optional<std::string> {
            // Sees the values of options given after --quick as well.
            if (t.quick && !t.out.empty()) return "--quick and --out exclude each other";
            return std::nullopt;
        });
    };
    Tool a;
    withRule(a);
    // --out comes last, after a file, so the rule can catch the clash only if it runs once the
    // whole line has been read.
    EXPECT_EQ(a.parse({"-q", "f", "--out", "x"}), cli::Outcome::Error);
    EXPECT_EQ(a.errors,
              "tool: --quick and --out exclude each other\nTry 'tool --help' for more "
              "information.\n");
    EXPECT_EQ(a.printed, "");
    Tool b;
    withRule(b);
    // The same clash and a missing FILE, but --help still wins.
    EXPECT_EQ(b.parse({"-q", "--out", "x", "--help"}), cli::Outcome::Help) << b.errors;
    Tool c;
    withRule(c);
    EXPECT_EQ(c.parse({"-q", "f"}), cli::Outcome::Run) << c.errors;
    // An option's own error comes before any rule.
    Tool d;
    withRule(d);
    // 99 is above the limit of 10, and the line breaks the rule too; the message must be the one
    // about --count.
    EXPECT_EQ(d.parse({"-q", "--out", "x", "--count", "99", "f"}), cli::Outcome::Error);
    EXPECT_NE(d.errors.find("bad value '99' for --count"), std::string::npos) << d.errors;
}

TEST(CliOptions, ValueParsers) {
    // The whole text must be the number. A leading plus, spaces on either side and a minus sign on
    // an unsigned zero are all refused, though the C library's strtoll and strtoull accept a sign
    // and leading spaces.
    EXPECT_EQ(cli::parseInteger("-12"), -12);
    EXPECT_EQ(cli::parseInteger("+1"), std::nullopt);
    EXPECT_EQ(cli::parseInteger(" 1"), std::nullopt);
    EXPECT_EQ(cli::parseInteger("1 "), std::nullopt);
    EXPECT_EQ(cli::parseUnsigned("0"), 0u);
    EXPECT_EQ(cli::parseUnsigned("-0"), std::nullopt);
    EXPECT_EQ(cli::parseReal("0.25"), 0.25);
    EXPECT_EQ(cli::parseReal("inf"), std::nullopt);
    // 1e999 is beyond the largest double, about 1.8e308, so it is refused rather than turned into
    // infinity.
    EXPECT_EQ(cli::parseReal("1e999"), std::nullopt);
    EXPECT_EQ(cli::parseReal(""), std::nullopt);
}

}  // namespace

namespace {

TEST(CliOptions, ExitStatusAfterAParseAndErrorsFoundLater) {
    // nullopt means the program should carry on; the other outcomes give the status to exit with,
    // so help and version end as a success.
    EXPECT_EQ(cli::exitStatus(cli::Outcome::Run), std::nullopt);
    EXPECT_EQ(cli::exitStatus(cli::Outcome::Help), cli::kExitOk);
    EXPECT_EQ(cli::exitStatus(cli::Outcome::Version), cli::kExitOk);
    EXPECT_EQ(cli::exitStatus(cli::Outcome::Error), cli::kExitUsage);

    // A check made after the parse reads as one the table made.
    Tool t;
    char* e = nullptr;
    size_t en = 0;
    std::FILE* err = open_memstream(&e, &en);
    // usageError writes the message with the same prefix and closing hint as a failed parse and
    // returns the usage status, so a caller can print and exit in one step.
    EXPECT_EQ(t.parser.usageError("no output given", err), cli::kExitUsage);
    // Closing comes first here too, since e and en are not settled until then.
    std::fclose(err);
    EXPECT_EQ(std::string(e, en),
              "tool: no output given\nTry 'tool --help' for more information.\n");
    std::free(e);
}

}  // namespace
