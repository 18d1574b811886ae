// The command line of the project's tools (felsserver, felsview, felsarena, felsmind and the
// programs under bench/), from one option table: parsing, the error messages and the help text
// all come from it, with GNU conventions: --name VALUE and --name=VALUE, -h/--help, --version,
// "--" ends the options, errors on standard error with status 2. The player has a fixed command
// line of its own and does not use this.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;

// Takes one option's value; returns an error text (without the option's name), or nothing.
using Take = std::function<std::optional<std::string>(std::string_view value)>;

struct Option {
    Option(std::string longName_, char shortName_, std::string valueName_, std::string help_,
           Take take_)
        : longName(std::move(longName_)),
          shortName(shortName_),
          valueName(std::move(valueName_)),
          help(std::move(help_)),
          take(std::move(take_)) {}

    std::string longName;        // without "--"
    char shortName = 0;          // 0: none
    std::string valueName;       // empty: a flag
    std::string help;            // may hold line breaks; wrapped as written
    Take take;                   // for a flag, called with an empty value
    bool optionalValue = false;  // value only through '=' or a next argument not starting with '-'
    std::string fallback;        // the value an optional value takes when none is given
    bool repeatable = false;     // otherwise a second use is an error
    // Old long names still accepted, so that scripts written against them keep working; the
    // help shows only `longName`, and messages name the option by it.
    std::vector<std::string> oldNames;
    // What "{default}" and "{range}" in `help` stand for. The kinds below fill them from the
    // value their output holds when the option is added and from their bounds ("MIN..MAX"), so
    // that the help says what the table does.
    std::string defaultValue;
    std::string range;
};

enum class Outcome {
    Run,      // options parsed: go on
    Help,     // --help given: usage printed
    Version,  // --version given: version printed
    Error,    // bad command line: message printed
};

class Parser {
  public:
    // `program` names the tool in messages; `synopsis` is the text after "Usage: program";
    // `about` is the paragraph under it.
    Parser(std::string program, std::string synopsis, std::string about);

    // Starts a titled group of options in the help text ("Match:", "Output:").
    Parser& section(std::string title);
    Parser& add(Option option);
    // Accepts `oldName` (without "--") for the option added last, as one of its `oldNames`.
    Parser& oldName(std::string oldName);

    // Ready-made kinds. Ranges are inclusive; each error names the range. Their help may say
    // "{default}" and "{range}" (see Option).
    Parser& flag(std::string longName, char shortName, std::string help, bool& out);
    Parser& text(std::string longName, std::string valueName, std::string help, std::string& out);
    Parser& texts(std::string longName, std::string valueName, std::string help,
                  std::vector<std::string>& out);  // repeatable, in order
    Parser& integer(std::string longName, std::string valueName, std::string help, int64_t min,
                    int64_t max, int64_t& out);
    Parser& unsignedInteger(std::string longName, std::string valueName, std::string help,
                            uint64_t min, uint64_t max, uint64_t& out);
    Parser& real(std::string longName, std::string valueName, std::string help, double min,
                 double max, double& out);

    // Arguments that are not options: at least `min`, at most `max`, described by `valueName`
    // ("MATCH.rec") in the synopsis and in errors.
    Parser& positionals(std::string valueName, size_t min, size_t max,
                        std::vector<std::string>& out);

    // Text after the options in the help (exit statuses, notes).
    Parser& epilog(std::string text);

    // A rule between options ("--a and --b exclude each other"), checked in the order added
    // after every option was taken, unless --help or --version was given. It returns an error
    // text, or nothing; the first error is reported as any bad command line is.
    using Rule = std::function<std::optional<std::string>()>;
    Parser& rule(Rule check);

    // Parses the arguments after the program name. Help and version go to `out`, errors to
    // `err` as "program: message" and a hint to --help.
    Outcome parse(std::span<const std::string> args, std::FILE* out = stdout,
                  std::FILE* err = stderr);
    Outcome parse(int argc, char** argv, std::FILE* out = stdout, std::FILE* err = stderr);

    std::string usage() const;
    // Reports a bad command line found after the parse, in the parser's own form ("program:
    // message" and the hint to --help) on `err`; returns kExitUsage.
    int usageError(const std::string& message, std::FILE* err = stderr) const;
    // The error of the last parse, without the program's name; empty after a good one.
    const std::string& error() const { return error_; }
    // Whether an option was given in the last parse (by its long name).
    bool given(std::string_view longName) const;

  private:
    struct Entry {
        Option option;
        std::string section;
        int uses = 0;
    };
    Entry* find(std::string_view longName);
    Entry* findShort(char shortName);
    bool fail(std::string message);
    // What an argument starting with '-' names: an option of the table (with the value written
    // into it, if any), or --help or --version. The steps below return false after fail().
    struct Named {
        Entry* entry = nullptr;
        std::optional<std::string> inlineValue;
        bool help = false, version = false;
    };
    bool named(const std::string& arg, Named& out);
    // Takes the value of option `e`, the argument after args[i] when it needs one (i moves on).
    bool takeValue(Entry& e, const std::optional<std::string>& inlineValue,
                   std::span<const std::string> args, size_t& i);
    bool takePositionals(const std::vector<std::string>& loose);
    // Every argument in order: options take their values, the others are positionals.
    bool takeArguments(std::span<const std::string> args, bool& help, bool& version);

    std::string program_;
    std::string synopsis_;
    std::string about_;
    std::string epilog_;
    std::string currentSection_;
    std::vector<Entry> entries_;
    std::string positionalName_;
    size_t positionalMin_ = 0;
    size_t positionalMax_ = 0;
    std::vector<std::string>* positionals_ = nullptr;
    std::vector<Rule> rules_;
    std::string error_;
};

// The status a tool ends with when a parse does not let it run: kExitOk after --help or
// --version, kExitUsage after a bad command line; nothing after Outcome::Run.
std::optional<int> exitStatus(Outcome outcome);

// Value parsers the kinds above use, for tables of one's own.
std::optional<int64_t> parseInteger(std::string_view text);
std::optional<uint64_t> parseUnsigned(std::string_view text);
std::optional<double> parseReal(std::string_view text);  // finite only
// A number as the help shows it ("%g": 0.1, 60), and "MIN..MAX" of whole numbers.
std::string numberText(double v);
std::string rangeOf(uint64_t min, uint64_t max);

}  // namespace cli
