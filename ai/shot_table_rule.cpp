// The shot table and its rows' headings, built from the rule by the compiler.
#include "ai/shot_table_rule.h"

constexpr ShotTableData ShotTable = shot_rule::makeShotTable();

namespace {
consteval std::array<ShotHeading, kShotRows> makeShotRowHeadings() {
    std::array<ShotHeading, kShotRows> headings{};
    for (int j = 0; j < kShotRows; ++j) {
        const int a = shotRowDirection(j);
        headings[j] = ShotHeading{static_cast<int8_t>(shot_rule::roundedCos127(a)),
                                  static_cast<int8_t>(shot_rule::roundedSin127(a))};
    }
    return headings;
}
}  // namespace

constexpr std::array<ShotHeading, kShotRows> ShotRowHeadings = makeShotRowHeadings();
