/*
 * Turns the text of a seed range into its first and last seed, and wraps that parsing in a table
 * entry for the command line. The entry's callback parses into a local range and copies it to the
 * caller's only once every check has passed, so a refused value leaves the caller's range as it
 * was.
 */
#include "cli/seeds.h"

namespace cli {

bool parseSeedRange(std::string_view text, SeedRange& out, std::string& error) {
    auto fail = [&](const std::string& why) {
        error = "bad seed range '" + std::string(text) + "': " + why;
        return false;
    };
    const size_t dash = text.find('-');
    const auto first = parseUnsigned(text.substr(0, dash));
    // A lone "7" serves as both ends; "3-9" splits at the first dash into 3 and 9.
    const auto last = dash == std::string_view::npos ? first : parseUnsigned(text.substr(dash + 1));
    if (!first || !last) return fail("expected N or FIRST-LAST, whole numbers from 0");
    if (*first > *last) return fail("the first seed is after the last");
    // Compares the difference because the count of 0 to 2^64-1 would wrap to 0 and pass.
    if (*last - *first >= kMaxSeedsPerRange)
        return fail("more than " + std::to_string(kMaxSeedsPerRange) + " seeds");
    out = {*first, *last};
    return true;
}

Option seedsOption(std::string help, uint64_t maxSeeds, bool rangeOnly, SeedRange& out) {
    // The callback keeps a reference to `out`, which must therefore outlive the option.
    return Option{"seeds", 0, "RANGE", std::move(help),
                  [maxSeeds, rangeOnly, &out](std::string_view v) -> std::optional<std::string> {
                      SeedRange r;
                      std::string error;
                      const std::string n(v);
                      if (rangeOnly && n.find('-') == std::string::npos)
                          return parseUnsigned(n)
                                     ? "a lone number would be seed " + n +
                                           " alone; write FIRST-LAST (1-" + n + " for seeds 1 to " +
                                           n + ", " + n + "-" + n + " for seed " + n + " alone)"
                                     : "expected FIRST-LAST, whole numbers from 0";
                      // Without its "bad seed range 'V': ": the parser names the value.
                      if (!parseSeedRange(v, r, error)) return error.substr(error.find(": ") + 2);
                      if (r.count() > maxSeeds)
                          return "more than " + std::to_string(maxSeeds) + " seeds";
                      out = r;
                      return std::nullopt;
                  }};
}

}  // namespace cli
