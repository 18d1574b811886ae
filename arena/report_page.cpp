/*
 * Builds a whole HTML page as one string, in memory, from one or two sets of match lines.
 * reportPage puts the sections together in reading order: the text block, the score histogram, the
 * paired differences when there are two sides, the chart over time, and the table of seeds. Each
 * chart sets up two Axis maps and uses them both for the labels drawn by axes and for its own
 * marks, so the two cannot drift apart. With one side, the matches come in `b` and `a` is not
 * read. The sets must not be empty, because the charts take medians of them.
 */
#include "arena/report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace arena {

namespace {

// Chart geometry in the units of the SVG's view box; the page scales a chart to its width.
constexpr double kWidth = 1200, kHeight = 300;
// The margins hold the text around the plot: y labels and the turned title on the left, x labels
// and title below. The plot itself runs from 80 to 1180 across and from 16 to 254 down.
constexpr double kLeft = 80, kRight = 20, kTop = 16, kBottom = 46;
constexpr int kBins = 30;
// Room above the tallest bar or band, as a share of it, before rounding up to a label step.
constexpr double kHeadroom = 0.05;
// Either side of a single value that every match shares, so that its bar stands alone.
constexpr double kLoneValueMargin = 5;
// The page text calls these orange and blue, so a change here needs one there too. A page with one
// side uses B's colour, because its matches come in `b`.
const char* const kColourA = "#d9822b";
const char* const kColourB = "#2b7bd9";

// Fixed notation, never an exponent. One decimal is a tenth of a view box unit, fine enough for
// coordinates; labels ask for none. snprintf cuts text longer than the buffer instead of
// overrunning it.
std::string num(double v, int decimals = 1) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    // A label at zero reads "0", never "-0".
    if (buf[0] == '-' && std::strspn(buf + 1, "0.") == std::strlen(buf + 1)) return buf + 1;
    return buf;
}

// Makes text fit for element content and for attributes in double quotes. The single quote stays
// as it is, so the result must not go into an attribute quoted with one. Bytes of multi-byte
// characters pass through unchanged.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// A linear map from data to pixels along one axis.
struct Axis {
    // `lo` and `hi` are data values, `from` and `to` the pixels they land on. `from` may be the
    // larger one: y axes start at the bottom of the plot, since SVG's y grows downwards. Values
    // outside the range are extended along the line, not clamped.
    double lo, hi, from, to;
    double operator()(double v) const {
        // A range without length would divide by zero, so its single value goes to the middle.
        return hi == lo ? (from + to) / 2 : from + (v - lo) * (to - from) / (hi - lo);
    }
};

// Round steps for axis labels: 1, 2 or 5 times a power of ten, about `count` of them.
double niceStep(double span, int count) {
    // log10 has no finite result for an empty span; 1 is a step callers can still divide by and
    // count with.
    if (span <= 0) return 1;
    const double raw = span / count;
    // The power of ten at or below the raw step. A span of 1050 with a count of 5 gives raw 210
    // and p 100; 100 and 200 are too small, so the step is 500. Rounding up means there can be
    // clearly fewer steps than `count`.
    const double p = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    // Reached only if rounding in log10 or pow leaves even ten times p just short of the raw step.
    return 10 * p;
}

// Rounds `top` up, with some headroom, to the axis step above it, so that nothing touches the
// top of the chart.
double roomyTop(double top, bool whole) {
    // A top of 1000 wants 1050, the step is 500 and the axis ends at 1500. For whole things a top
    // of 1 wants 1.05, the step is raised from 0.5 to 1 and the axis ends at 2.
    const double want = top * (1 + kHeadroom);
    const double step = whole ? std::max(1.0, niceStep(want, 5)) : niceStep(want, 5);
    return std::ceil(want / step) * step;
}

// Leaves the svg element open: the caller adds the content and the closing tag. The label is what
// a screen reader announces for the chart.
std::string svgOpen(const std::string& label) {
    return "<svg class=\"chart\" role=\"img\" aria-label=\"" + escape(label) + "\" viewBox=\"0 0 " +
           num(kWidth, 0) + " " + num(kHeight, 0) + "\" preserveAspectRatio=\"xMinYMin meet\">\n";
}

// Axes with labels every round step.
// `xWhole`, `yWhole`: the axis counts whole things, so its steps are at least 1.
std::string axes(const Axis& x, const Axis& y, const std::string& xTitle, const std::string& yTitle,
                 bool xWhole, bool yWhole) {
    std::string s = "<g class=\"axes\">";
    s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(kHeight - kBottom) + "\" x2=\"" +
         num(kWidth - kRight) + "\" y2=\"" + num(kHeight - kBottom) + "\"/>";
    s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(kLeft) +
         "\" y2=\"" + num(kHeight - kBottom) + "\"/>";
    // Labels are printed without decimals, so on an axis of whole things a step below 1 would
    // repeat the same number.
    const double xs = xWhole ? std::max(1.0, niceStep(x.hi - x.lo, 8)) : niceStep(x.hi - x.lo, 8);
    // Starts at the first multiple of the step inside the range. From -0.5 with a step of 2 that
    // is a negative zero, which num prints as "0". The small allowance at the end keeps the last
    // label when repeated addition lands a hair above `hi`.
    for (double v = std::ceil(x.lo / xs) * xs; v <= x.hi + xs * 1e-9; v += xs)
        s += "<text x=\"" + num(x(v)) + "\" y=\"" + num(kHeight - kBottom + 16) +
             "\" text-anchor=\"middle\">" + num(v, 0) + "</text>";
    const double ys = yWhole ? std::max(1.0, niceStep(y.hi - y.lo, 5)) : niceStep(y.hi - y.lo, 5);
    // Text is placed by its baseline, so the 4 units down bring the digits about level with the
    // value they name.
    for (double v = std::ceil(y.lo / ys) * ys; v <= y.hi + ys * 1e-9; v += ys)
        s += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(y(v) + 4) + "\" text-anchor=\"end\">" +
             num(v, 0) + "</text>";
    s += "<text x=\"" + num((kLeft + kWidth - kRight) / 2) + "\" y=\"" + num(kHeight - 6) +
         "\" text-anchor=\"middle\">" + escape(xTitle) + "</text>";
    // Turned about its own anchor point, so the title reads upwards; the centre in the rotation
    // must stay equal to x and y.
    s += "<text x=\"14\" y=\"" + num((kTop + kHeight - kBottom) / 2) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " +
         num((kTop + kHeight - kBottom) / 2) + ")\">" + escape(yTitle) + "</text>";
    return s + "</g>\n";
}

// Histograms of one or two sets of whole numbers over shared bins, the sets' bars side by side
// in each bin, with a dashed line at each median.
std::string histogram(const std::vector<std::pair<std::vector<double>, const char*>>& sets,
                      const std::string& label, const std::string& xTitle, bool zeroLine) {
    // Infinite ends let the first value replace both. Both sets feed the same range, so their bars
    // can be compared bin by bin.
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& [v, colour] : sets)
        for (double x : v) lo = std::min(lo, x), hi = std::max(hi, x);
    // Brings zero into the range even if all differences lie on one side of it, so that the line
    // at zero falls inside the plot.
    if (zeroLine) lo = std::min(lo, 0.0), hi = std::max(hi, 0.0);
    // If every score is 1200 the range becomes 1195 to 1205, then 1194.5 to 1205.5 in 11 bins,
    // with the bar in the middle one. It also keeps the bin width above zero.
    if (hi == lo) lo -= kLoneValueMargin, hi += kLoneValueMargin;
    // Fewer distinct values than bins: one bin per whole number, centred on it.
    int bins = kBins;
    // Relies on whole values: 3 to 7 becomes 2.5 to 7.5, five bins of width 1. The widest range
    // taken here, 29, gives 30 bins, so there are never more than kBins.
    if (hi - lo < kBins) {
        lo -= 0.5, hi += 0.5;
        bins = static_cast<int>(hi - lo);
    }
    const double width = (hi - lo) / bins;
    std::vector<std::vector<int>> counts;
    // Starting at 1 keeps the y axis from having no length.
    int most = 1;
    for (const auto& [v, colour] : sets) {
        std::vector<int> c(static_cast<size_t>(bins), 0);
        // The largest value of a wide range sits exactly on the upper edge: with 0 to 3000 and a
        // width of 100, 3000 gives index 30, which the minimum moves into the last bin, 29.
        for (double x : v)
            ++c[static_cast<size_t>(std::min(bins - 1, static_cast<int>((x - lo) / width)))];
        most = std::max(most, *std::max_element(c.begin(), c.end()));
        counts.push_back(c);
    }
    const Axis x{lo, hi, kLeft, kWidth - kRight};
    const Axis y{0, roomyTop(most, true), kHeight - kBottom, kTop};
    std::string s = svgOpen(label) + axes(x, y, xTitle, "matches", true, true);
    // Each set gets an equal part of every bin's width, in the order of `sets`.
    const double share = 1.0 / static_cast<double>(sets.size());
    for (size_t k = 0; k < sets.size(); ++k) {
        s += "<g class=\"bars\" fill=\"" + std::string(sets[k].second) + "\">";
        for (int b = 0; b < bins; ++b) {
            const int n = counts[k][static_cast<size_t>(b)];
            if (n == 0) continue;
            const double x0 = x(lo + b * width), x1 = x(lo + (b + 1) * width);
            // With 30 bins a bin is about 36.7 units wide, so each of two sets gets 18.3 and draws
            // 17.3, leaving a gap of one unit. A bar is never drawn narrower than 1.
            const double part = (x1 - x0) * share;
            s += "<rect x=\"" + num(x0 + part * static_cast<double>(k)) + "\" y=\"" + num(y(n)) +
                 "\" width=\"" + num(std::max(1.0, part - 1)) + "\" height=\"" + num(y(0) - y(n)) +
                 "\"/>";
        }
        // Taken from the values, not from the bins, so the line can stand between two bars: the
        // median of 3 and 4 is at 3.5.
        const double m = median(sets[k].first);
        s += "</g><line class=\"median\" stroke=\"" + std::string(sets[k].second) + "\" x1=\"" +
             num(x(m)) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(x(m)) + "\" y2=\"" +
             num(kHeight - kBottom) + "\"/>\n";
    }
    if (zeroLine)
        s += "<line class=\"zero\" x1=\"" + num(x(0)) + "\" y1=\"" + num(kTop) + "\" x2=\"" +
             num(x(0)) + "\" y2=\"" + num(kHeight - kBottom) + "\"/>\n";
    return s + "</svg>\n";
}

// Median line and quartile band of the score at the end of every minute, from 0 at the start.
std::string overTime(
    const std::vector<std::pair<const std::vector<MatchLine>*, const char*>>& sides) {
    // At least one minute, so that the x axis has a length.
    size_t minutes = 1;
    double top = 1;
    for (const auto& [lines, colour] : sides) {
        minutes = std::max(minutes, minutesOf(*lines));
        // The upper quartile is the highest thing drawn, so it alone sets the height; a few very
        // high matches do not flatten the chart.
        for (size_t m = 0; m < minutesOf(*lines); ++m)
            top = std::max(top, quantile(scoresAtMinute(*lines, m), 0.75));
    }
    const Axis x{0, static_cast<double>(minutes), kLeft, kWidth - kRight};
    const Axis y{0, roomyTop(top, false), kHeight - kBottom, kTop};
    const bool two = sides.size() > 1;
    std::string s = svgOpen("score over match time") +
                    axes(x, y, "minutes of match time", "score", true, false);
    for (const auto& [lines, colour] : sides) {
        // Every path starts at minute 0 with score 0, a point that is not in the data.
        std::string upper = num(x(0)) + "," + num(y(0));
        std::string lower = upper, mid = upper;
        std::vector<std::string> back;
        for (size_t m = 0; m < minutesOf(*lines); ++m) {
            const std::vector<double> v = scoresAtMinute(*lines, m);
            // Index m stands for the end of that minute, so the first entry is drawn at 1, not at
            // 0.
            const std::string px = num(x(static_cast<double>(m + 1)));
            upper += " " + px + "," + num(y(quantile(v, 0.75)));
            back.push_back(px + "," + num(y(quantile(v, 0.25))));
            mid += " " + px + "," + num(y(median(v)));
        }
        // A polygon is one closed loop: out along the upper quartile, then back along the lower
        // one from the last minute to the first. Without the reversal the outline would cross
        // itself.
        std::reverse(back.begin(), back.end());
        for (const auto& p : back) upper += " " + p;
        // Two sides: bands as dashed outlines, so that they never mix into a third colour, and
        // A's line wider under B's, so that both show where they meet.
        const bool first = &colour == &sides.front().second;
        const std::string band =
            two ? "<polygon class=\"outline\" stroke=\"" : "<polygon class=\"band\" fill=\"";
        s += band + std::string(colour) + "\" points=\"" + upper +
             "\"/>\n<polyline class=\"line\" stroke=\"" + std::string(colour) +
             "\" stroke-width=\"" + (two && first ? "5" : "2.5") + "\" points=\"" + mid + "\"/>\n";
    }
    return s + "</svg>\n";
}

// The statistics and charts work on doubles, which hold whole scores exactly up to 2^53.
std::vector<double> scores(const std::vector<MatchLine>& lines) {
    std::vector<double> v;
    for (const MatchLine& l : lines) v.push_back(static_cast<double>(l.score));
    return v;
}

// Empty for one side, so callers can append it without asking. The square takes the colour of the
// span around it.
std::string legend(bool two) {
    if (!two) return "";
    return std::string("<p class=\"legend\"><span style=\"color:") + kColourA +
           "\">&#9632; A</span> <span style=\"color:" + kColourB + "\">&#9632; B</span></p>\n";
}

// Inserts its text as markup, without escaping; free text such as `ended` must go through escape
// first.
std::string cell(const std::string& s) {
    return "<td>" + s + "</td>";
}

std::string rowsOne(const std::vector<MatchLine>& lines) {
    std::string s =
        "<table id=\"seeds\"><thead><tr><th>seed</th><th>score</th><th>waves</th><th>ships "
        "lost</th><th>shots</th><th>accuracy</th><th>frames</th><th>ended</th></tr></thead>"
        "<tbody>\n";
    for (const MatchLine& l : lines) {
        s += "<tr id=\"seed-" + std::to_string(l.seed) + "\">" + cell(std::to_string(l.seed)) +
             cell(std::to_string(l.score)) + cell(std::to_string(l.wavesCleared)) +
             cell(std::to_string(l.shipsLost)) + cell(std::to_string(l.shotsFired)) +
             cell(num(100 * l.accuracy, 1) + " %") + cell(std::to_string(l.framesPlayed)) +
             cell(escape(l.ended)) + "</tr>\n";
    }
    return s + "</tbody></table>\n";
}

std::string rowsTwo(const std::vector<MatchLine>& a, const std::vector<MatchLine>& b) {
    std::map<uint64_t, const MatchLine*> inA;
    // Pointers into `a`, which outlives the map. If a seed came twice, the later line would
    // replace the earlier one.
    for (const MatchLine& l : a) inA[l.seed] = &l;
    std::string s =
        "<table id=\"seeds\"><thead><tr><th>seed</th><th>A score</th><th>B score</th><th>B "
        "&minus; A</th><th>A ships lost</th><th>B ships lost</th><th>A ended</th><th>B "
        "ended</th></tr></thead><tbody>\n";
    for (const MatchLine& l : b) {
        // Rows follow the order of `b`; a seed that only one side played has no row.
        const auto it = inA.find(l.seed);
        if (it == inA.end()) continue;
        const MatchLine& o = *it->second;
        // B minus A, as in the chart of differences: 1200 for A and 1500 for B gives "+300" and
        // class "win". The stylesheet colours the fourth cell of the row, so moving this column
        // means changing the selector as well.
        const int64_t d = l.score - o.score;
        s += "<tr id=\"seed-" + std::to_string(l.seed) + "\" class=\"" +
             (d > 0   ? "win"
              : d < 0 ? "loss"
                      : "tie") +
             "\">" + cell(std::to_string(l.seed)) + cell(std::to_string(o.score)) +
             cell(std::to_string(l.score)) + cell((d > 0 ? "+" : "") + std::to_string(d)) +
             cell(std::to_string(o.shipsLost)) + cell(std::to_string(l.shipsLost)) +
             cell(escape(o.ended)) + cell(escape(l.ended)) + "</tr>\n";
    }
    return s + "</tbody></table>\n";
}

}  // namespace

// `c` alone decides the layout: null means one side. With a comparison, `a` and `b` must be the
// same sides it was made from, since text, charts and table are shown together.
std::string reportPage(const std::vector<MatchLine>& a, const std::vector<MatchLine>& b,
                       const Comparison* c) {
    const bool two = c != nullptr;
    std::string s =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        // Nothing may be fetched: the page is all there is.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
        "'unsafe-inline'\">\n<title>felsarena: " +
        std::string(two ? "B against A" : "matches") +
        "</title>\n<style>\n"
        "body{font:14px system-ui,sans-serif;margin:24px;color:#222;background:#fff}\n"
        "h1{font-size:20px}h2{font-size:16px;margin-top:28px}\n"
        "pre{background:#f4f4f4;padding:10px;overflow-x:auto;font-size:12px}\n"
        ".chart{display:block;width:100%;height:auto}\n"
        ".chart text{font-size:13px;fill:#444}.axes line{stroke:#888}\n"
        ".note{color:#444;margin:4px 0 8px}\n"
        ".bars{fill-opacity:.8}.median{stroke-width:2;stroke-dasharray:5 3}\n"
        ".zero{stroke:#000;stroke-width:1.5}.band{fill-opacity:.25;stroke:none}\n"
        ".line{fill:none}.outline{fill:none;stroke-width:1.5;stroke-dasharray:6 4}\n"
        ".legend span{margin-right:16px;font-weight:600}\n"
        "table{border-collapse:collapse}td,th{padding:2px 10px;text-align:right;"
        "border-bottom:1px solid #ddd}\ntr.win td:nth-child(4){color:#1a7f37}"
        "tr.loss td:nth-child(4){color:#c0392b}\n"
        "</style></head><body>\n<h1>felsarena: " +
        std::string(two ? "B against A" : "matches") + "</h1>\n";
    if (two) {
        // A pre element keeps the line breaks and column alignment of the plain text.
        s += "<pre id=\"comparison\">" + escape(formatComparison(*c)) + "</pre>\n";
    } else {
        s += "<pre id=\"summary\">" + escape(formatSummary(b)) + "</pre>\n";
    }
    s += "<h2>Score distribution</h2>\n<p class=\"note\">How many matches (up) ended with a score "
         "in each of equal bins of score (across); the dashed line is the median" +
         std::string(two ? " of each side. A's bars are orange, B's blue, side by side in each "
                           "bin."
                         : ".") +
         "</p>\n" + legend(two);
    if (two) {
        s += histogram({{scores(a), kColourA}, {scores(b), kColourB}}, "score distribution",
                       "score", false);
        s += "<h2>Paired differences, B &minus; A</h2>\n<p class=\"note\">For each seed, B's score "
             "minus A's on the same seed: how many seeds (up) in each bin of the difference "
             "(across). Right of the black line at zero B scored more; the dashed line is the "
             "median difference." +
             std::string(c->ties == static_cast<int64_t>(c->diff.size())
                             ? " Every seed ties: all differences are 0."
                             : "") +
             "</p>\n";
        // Only this histogram asks for the line at zero, because only here does the sign of a
        // value tell which side did better.
        s += histogram({{c->diff, kColourB}}, "paired differences", "score of B minus score of A",
                       true);
    } else {
        s += histogram({{scores(b), kColourB}}, "score distribution", "score", false);
    }
    s += "<h2>Score over match time</h2>\n<p class=\"note\">The score (up) at the end of every "
         "minute of match time (across): the line is the median, the band " +
         std::string(two ? "(dashed) " : "") +
         "holds the middle half of the matches (from the lower to the upper quartile); a match "
         "over before then counts with its final score.</p>\n" +
         legend(two);
    if (two) {
        s += overTime({{&a, kColourA}, {&b, kColourB}});
    } else {
        s += overTime({{&b, kColourB}});
    }
    s += "<h2>Every seed</h2>\n";
    s += two ? rowsTwo(a, b) : rowsOne(b);
    return s + "</body></html>\n";
}

}  // namespace arena
