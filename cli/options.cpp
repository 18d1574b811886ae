/*
 * Builds a command line interface from registered options and turns arguments into values in the
 * caller's own variables. Registration calls chain on a Parser and store entries, each with a
 * `take` callback that checks its text and writes through a captured reference. A parse resets the
 * use counts, walks the arguments, hands stray ones to the positionals, then runs the rules, which
 * can therefore look at the filled variables. The first failure puts its message in `error_` and
 * travels back as false, and parse() prints it. The same entries, in registration order, produce
 * the help text.
 */
#include "cli/options.h"

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cli/version.h"

namespace cli {

namespace {

// Where help lines start: option names and values are padded to this column.
constexpr size_t kHelpColumn = 22;

// std::to_string gives six decimals, so trailing zeros go first and then a bare point: 2.5 is
// "2.500000", then "2.5"; 10 is "10.000000", "10.", then "10". The point stops the erasing, so the
// zeros of a whole number survive.
std::string rangeText(double min, double max) {
    auto show = [](double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    };
    return show(min) + " .. " + show(max);
}

// The option's help with "{default}" and "{range}" filled in.
std::string filledHelp(const Option& o) {
    std::string help = o.help;
    // The pairs refer to the option's own strings, so nothing is copied. Each search resumes
    // behind the inserted text, so a default that itself contains "{default}" is not expanded
    // again, which would never end.
    for (const auto& [mark, text] :
         {std::pair<std::string_view, const std::string&>{"{default}", o.defaultValue},
          {"{range}", o.range}})
        for (size_t at = help.find(mark); at != std::string::npos;
             at = help.find(mark, at + text.size()))
            help.replace(at, mark.size(), text);
    return help;
}

}  // namespace

// %g keeps six significant digits and drops trailing zeros: 0.5 stays "0.5", while 1000000 becomes
// "1e+06".
std::string numberText(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string rangeOf(uint64_t min, uint64_t max) {
    return std::to_string(min) + ".." + std::to_string(max);
}

// Accepts the whole text or nothing. The first character must be a digit or a minus sign because
// strtoll itself would skip leading blanks and take a plus sign.
std::optional<int64_t> parseInteger(std::string_view text) {
    const std::string s(text);
    if (s.empty() || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // A set errno means the value overflowed, a leftover character means text such as "12x", and
    // an unmoved `end` means no digits, as with a lone "-".
    if (errno != 0 || *end != '\0' || end == s.c_str()) return std::nullopt;
    return v;
}

std::optional<uint64_t> parseUnsigned(std::string_view text) {
    const std::string s(text);
    // Requiring a leading digit keeps out "-1", which strtoull would accept and wrap to the
    // largest value. It also guarantees that at least one digit is read, so `end` needs no
    // comparison with the start.
    if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return v;
}

std::optional<double> parseReal(std::string_view text) {
    const std::string s(text);
    if (s.empty() || s[0] == ' ') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // strtod reads "inf" and "nan" without an error, so the finite check is what refuses them.
    // Callers can then compare the result with their bounds without meeting a NaN.
    if (errno != 0 || *end != '\0' || end == s.c_str() || !std::isfinite(v)) return std::nullopt;
    return v;
}

Parser::Parser(std::string program, std::string synopsis, std::string about)
    : program_(std::move(program)), synopsis_(std::move(synopsis)), about_(std::move(about)) {}

// The title applies to the options added after this call, until the next section() call.
Parser& Parser::section(std::string title) {
    currentSection_ = std::move(title);
    return *this;
}

Parser& Parser::add(Option option) {
    entries_.push_back(Entry{std::move(option), currentSection_, 0});
    return *this;
}

// Attaches to the option added last, so it must directly follow that option's registration; with
// no option yet, the assert fires.
Parser& Parser::oldName(std::string oldName) {
    assert(!entries_.empty());
    entries_.back().option.oldNames.push_back(std::move(oldName));
    return *this;
}

// The empty value name is what marks an option as a flag for the parser and the help. `out` is
// only ever set to true, so the caller gives it its starting value, and it must outlive the
// parsing.
Parser& Parser::flag(std::string longName, char shortName, std::string help, bool& out) {
    return add(Option{std::move(longName), shortName, "", std::move(help),
                      [&out](std::string_view) -> std::optional<std::string> {
                          out = true;
                          return std::nullopt;
                      }});
}

Parser& Parser::text(std::string longName, std::string valueName, std::string help,
                     std::string& out) {
    Option o{std::move(longName), 0, std::move(valueName), std::move(help),
             [&out](std::string_view v) -> std::optional<std::string> {
                 if (v.empty()) return "expected a value, not an empty one";
                 out = std::string(v);
                 return std::nullopt;
             }};
    // The default shown in the help is whatever `out` holds at registration, so the variable must
    // be initialized before this call.
    o.defaultValue = out;
    return add(std::move(o));
}

// Each use appends, so entries already in `out` stay in front of those from the command line.
// Unlike text(), this accepts an empty value.
Parser& Parser::texts(std::string longName, std::string valueName, std::string help,
                      std::vector<std::string>& out) {
    Option o{std::move(longName), 0, std::move(valueName), std::move(help),
             [&out](std::string_view v) -> std::optional<std::string> {
                 out.emplace_back(v);
                 return std::nullopt;
             }};
    o.repeatable = true;
    return add(std::move(o));
}

namespace {

// A whole-number option from min to max, read by `parse` (parseInteger or parseUnsigned),
// with its default and range for the help.
template <typename T, std::optional<T> (*parse)(std::string_view)>
Option boundedWhole(std::string longName, std::string valueName, std::string help, T min, T max,
                    T& out) {
    // The bounds are captured by value but `out` by reference, so the target must still exist when
    // the arguments are parsed. It is written only after the range check, so a refused value
    // leaves it as it was.
    Option o{std::move(longName), 0, std::move(valueName), std::move(help),
             [&out, min, max](std::string_view v) -> std::optional<std::string> {
                 const auto n = parse(v);
                 if (!n || *n < min || *n > max)
                     return "expected a whole number from " + std::to_string(min) + " to " +
                            std::to_string(max);
                 out = *n;
                 return std::nullopt;
             }};
    o.defaultValue = std::to_string(out);
    o.range = std::to_string(min) + ".." + std::to_string(max);
    return o;
}

}  // namespace

Parser& Parser::integer(std::string longName, std::string valueName, std::string help, int64_t min,
                        int64_t max, int64_t& out) {
    return add(boundedWhole<int64_t, parseInteger>(std::move(longName), std::move(valueName),
                                                   std::move(help), min, max, out));
}

Parser& Parser::unsignedInteger(std::string longName, std::string valueName, std::string help,
                                uint64_t min, uint64_t max, uint64_t& out) {
    return add(boundedWhole<uint64_t, parseUnsigned>(std::move(longName), std::move(valueName),
                                                     std::move(help), min, max, out));
}

Parser& Parser::real(std::string longName, std::string valueName, std::string help, double min,
                     double max, double& out) {
    // The error message and the help format the bounds differently: a maximum of 1000000 reads
    // "1000000" in the message, through rangeText, and "1e+06" in the help, through numberText.
    Option o{std::move(longName), 0, std::move(valueName), std::move(help),
             [&out, min, max](std::string_view v) -> std::optional<std::string> {
                 const auto d = parseReal(v);
                 if (!d || *d < min || *d > max)
                     return "expected a number from " + rangeText(min, max);
                 out = *d;
                 return std::nullopt;
             }};
    o.defaultValue = numberText(out);
    o.range = numberText(min) + ".." + numberText(max);
    return add(std::move(o));
}

// Keeps a pointer to `out`, and a null pointer means that the program takes no positionals. A
// second call replaces the first.
Parser& Parser::positionals(std::string valueName, size_t min, size_t max,
                            std::vector<std::string>& out) {
    positionalName_ = std::move(valueName);
    positionalMin_ = min;
    positionalMax_ = max;
    positionals_ = &out;
    return *this;
}

Parser& Parser::epilog(std::string text) {
    epilog_ = std::move(text);
    return *this;
}

// Rules run in the order they were added, after all arguments are taken, and the first that
// returns a message ends the parse as an error. They are skipped when help or version was asked
// for.
Parser& Parser::rule(Rule check) {
    rules_.push_back(std::move(check));
    return *this;
}

// Current names are searched completely before old ones, so a name in use today wins over the same
// name kept as another option's old one.
Parser::Entry* Parser::find(std::string_view longName) {
    for (Entry& e : entries_)
        if (e.option.longName == longName) return &e;
    for (Entry& e : entries_)
        for (const std::string& old : e.option.oldNames)
            if (old == longName) return &e;
    return nullptr;
}

Parser::Entry* Parser::findShort(char shortName) {
    // Zero stands for "no short name"; without this test, looking up zero would match the first
    // option that has none.
    for (Entry& e : entries_)
        if (shortName != 0 && e.option.shortName == shortName) return &e;
    return nullptr;
}

// Looks up current names only, but a use typed under an old or short name counts too, since the
// count belongs to the entry. An unregistered name gives false.
bool Parser::given(std::string_view longName) const {
    for (const Entry& e : entries_)
        if (e.option.longName == longName) return e.uses > 0;
    return false;
}

// Returns false so that a caller can record the message and leave in one statement.
bool Parser::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

Outcome Parser::parse(int argc, char** argv, std::FILE* out, std::FILE* err) {
    // Skips the program name. With argc 0 both ends are argv itself, giving an empty list instead
    // of a range that ends before it starts.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    return parse(args, out, err);
}

// Relies on takeArguments to pass only arguments that start with '-' and have at least two
// characters, which makes `arg[1]` valid. It identifies the option and any value attached to it;
// takeValue does the rest.
bool Parser::named(const std::string& arg, Named& out) {
    if (arg.rfind("--", 0) == 0) {
        // Splits at the first '=', so the value may contain more of them: "--seed=7" has it at 6,
        // giving the four characters "seed" and the value "7". "--seed=" yields an empty inline
        // value, which is distinct from none.
        const size_t eq = arg.find('=');
        const std::string name =
            arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (eq != std::string::npos) out.inlineValue = arg.substr(eq + 1);
        // The built-in meaning applies only while the program has not registered an option of that
        // name, current or old.
        if (name == "help" && !find("help")) {
            if (out.inlineValue) return fail("--help takes no value");
            out.help = true;
            return true;
        }
        if (name == "version" && !find("version")) {
            if (out.inlineValue) return fail("--version takes no value");
            out.version = true;
            return true;
        }
        out.entry = find(name);
        if (!out.entry) return fail("unknown option '--" + name + "'");
        return true;
    }
    // A short option: -x, -xVALUE or -x VALUE.
    const char c = arg[1];
    if (arg == "-h" && !findShort('h')) {
        out.help = true;
        return true;
    }
    out.entry = findShort(c);
    if (!out.entry) return fail("unknown option '" + arg.substr(0, 2) + "'");
    // Everything after the letter is the value, so "-n5" gives "5". Flags therefore cannot be
    // bundled: "-ab" with a flag `a` is an error, not `-a -b`.
    if (arg.size() > 2) {
        if (out.entry->option.valueName.empty())
            return fail("-" + std::string(1, c) + " takes no value");
        out.inlineValue = arg.substr(2);
    }
    return true;
}

// `i` is the index of the option in `args`; it is advanced when the next argument is used as the
// value, so that the caller's loop does not read that argument again. Messages show the current
// long name, whichever spelling was typed.
bool Parser::takeValue(Entry& e, const std::optional<std::string>& inlineValue,
                       std::span<const std::string> args, size_t& i) {
    const Option& o = e.option;
    const std::string shown = "--" + o.longName;
    // Short, long and old spellings share one count, so mixing them is still a repeat.
    if (e.uses > 0 && !o.repeatable) return fail(shown + " is given more than once");
    ++e.uses;
    std::string value;
    if (o.valueName.empty()) {
        if (inlineValue) return fail(shown + " takes no value");
    } else if (inlineValue) {
        value = *inlineValue;
    } else if (o.optionalValue) {
        // An optional value is taken from the next argument unless that is empty or starts with
        // '-'; such a value has to be attached to the option.
        if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-')
            value = args[++i];
        else
            value = o.fallback;
    } else {
        // A required value is taken as it stands, even with a leading '-', so "--seed -1" reaches
        // the range check as "-1" and is not read as another option.
        if (i + 1 >= args.size()) return fail(shown + " needs a value (" + o.valueName + ")");
        value = args[++i];
    }
    if (auto problem = o.take(value)) {
        if (o.valueName.empty()) return fail(shown + ": " + *problem);
        return fail("bad value '" + value + "' for " + shown + ": " + *problem);
    }
    return true;
}

// Once the count fits, the caller's vector is replaced as a whole, so preset entries vanish even
// when no positional was given and the minimum is 0.
bool Parser::takePositionals(const std::vector<std::string>& loose) {
    if (!positionals_) {
        if (!loose.empty()) return fail("unexpected argument '" + loose.front() + "'");
        return true;
    }
    if (loose.size() < positionalMin_)
        return fail(positionalMin_ == 1 ? "no " + positionalName_ + " given"
                                        : "expected at least " + std::to_string(positionalMin_) +
                                              " " + positionalName_);
    if (loose.size() > positionalMax_)
        return fail(positionalMax_ == 1 ? "more than one " + positionalName_ + " given"
                                        : "unexpected argument '" + loose[positionalMax_] + "'");
    *positionals_ = loose;
    return true;
}

bool Parser::takeArguments(std::span<const std::string> args, bool& help, bool& version) {
    std::vector<std::string> loose;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as positionals. One such as "-5" is looked up as
        // an option unless "--" came before it.
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            loose.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        Named n;
        if (!named(arg, n)) return false;
        help = help || n.help;
        version = version || n.version;
        if (n.entry != nullptr && !takeValue(*n.entry, n.inlineValue, args, i)) return false;
    }
    // Help or version waives the positional count, but only after the whole line was read, so an
    // unknown option beside --help is still an error.
    if (help || version) return true;
    return takePositionals(loose);
}

Outcome Parser::parse(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
    error_.clear();
    // Clearing the counts lets one parser run again. The bound variables are not reset: they keep
    // values from an earlier parse, and also those taken before an error.
    for (Entry& e : entries_) e.uses = 0;
    bool help = false, version = false;
    auto checkRules = [&]() -> bool {
        if (help || version) return true;
        for (const Rule& r : rules_)
            if (auto problem = r()) return fail(*problem);
        return true;
    };
    // The rules run only if the arguments were accepted, so they never see a half-read command
    // line.
    if (!takeArguments(args, help, version) || !checkRules()) {
        usageError(error_, err);
        return Outcome::Error;
    }
    if (help) {
        std::fputs(usage().c_str(), out);
        return Outcome::Help;
    }
    if (version) {
        std::fprintf(out, "%s %s\n", program_.c_str(), std::string(projectVersion()).c_str());
        return Outcome::Version;
    }
    return Outcome::Run;
}

// Also meant for checks the caller makes after parsing: it returns the exit status, so main can
// print and leave in one return statement.
int Parser::usageError(const std::string& message, std::FILE* err) const {
    std::fprintf(err, "%s: %s\nTry '%s --help' for more information.\n", program_.c_str(),
                 message.c_str(), program_.c_str());
    return kExitUsage;
}

// An empty result tells the caller to go on with its work; otherwise the value is what main should
// return.
std::optional<int> exitStatus(Outcome outcome) {
    switch (outcome) {
        case Outcome::Run:
            return std::nullopt;
        case Outcome::Help:
        case Outcome::Version:
            return kExitOk;
        case Outcome::Error:
            break;
    }
    return kExitUsage;
}

std::string Parser::usage() const {
    std::string s = "Usage: " + program_ + (synopsis_.empty() ? "" : " " + synopsis_) + "\n";
    if (!about_.empty()) s += "\n" + about_ + (about_.back() == '\n' ? "" : "\n");
    std::string section = "\x01";  // no entry has this title
    auto line = [&](std::string head, const std::string& help) {
        head = "  " + head;
        if (help.empty()) {
            s += head + "\n";
            return;
        }
        size_t start = 0;
        bool first = true;
        while (start <= help.size()) {
            const size_t nl = help.find('\n', start);
            const std::string part =
                help.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            std::string lead = first ? head : "";
            // One space must remain between head and help, so a head of up to 21 characters,
            // indent included, shares its line and a longer one gets a line of its own. "
            // --tolerance-kb KB" has 19 and is padded to 22. Later help lines start with an empty
            // lead and so are only indented.
            if (lead.size() + 1 > kHelpColumn) {
                s += lead + "\n";
                lead.clear();
            }
            lead.resize(kHelpColumn, ' ');
            s += lead + part + "\n";
            first = false;
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    };
    for (const Entry& e : entries_) {
        // A heading is printed whenever the section changes from the previous entry, so a section
        // that is left and taken up again appears twice.
        if (e.section != section) {
            section = e.section;
            s += "\n" + (section.empty() ? std::string("Options:") : section) + "\n";
        }
        const Option& o = e.option;
        std::string head = o.shortName ? std::string("-") + o.shortName + ", " : "";
        head += "--" + o.longName;
        if (!o.valueName.empty())
            head += o.optionalValue ? "[=" + o.valueName + "]" : " " + o.valueName;
        line(head, filledHelp(o));
    }
    // With no entries the marker is still in place and no heading was printed, so the built-in
    // options need their own; otherwise a blank line sets them apart.
    if (section != "\x01")
        s += "\n";
    else
        s += "\nOptions:\n";
    line("-h, --help", "print this help and exit");
    line("--version", "print the version and exit");
    if (!epilog_.empty()) s += "\n" + epilog_ + (epilog_.back() == '\n' ? "" : "\n");
    return s;
}

}  // namespace cli
