/*
 * Checks sparkline() against a table of series and the exact text each must draw, one cell a
 * value, gaps included.
 */
#include "base/sparkline.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvanta {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// The span from -MAX to MAX is twice the largest double, so it overflows to infinity.
constexpr double MAX = std::numeric_limits<double>::max();

TEST(Sparkline, LevelsSpanTheSeriesFromItsMinimumToItsMaximum) {
    using V = std::vector<std::optional<double>>;
    // The rounding rows follow from eight levels, 0 to 7, over the span: 0.07 * 7 = 0.49 stays at
    // level 0, 0.08 * 7 = 0.56 goes up to 1, and a middle value's 3.5 goes up to 4.
    const struct {
        const char* about;
        V values;
        std::string expected;
    } cases[] = {
        {"nothing", {}, ""},
        {"only gaps", {std::nullopt, std::nullopt}, ""},
        {"one value: flat middle", {42.0}, "▄"},
        {"all equal: flat middle", {99.5, 99.5, 99.5}, "▄▄▄"},
        {"eight steps", {0, 1, 2, 3, 4, 5, 6, 7}, "▁▂▃▄▅▆▇█"},
        {"scale is the series', not zero-based", {99.0, 99.5, 100.0}, "▁▅█"},
        {"rounded to the nearest level", {0, 0.07, 0.08, 1}, "▁▁▂█"},
        {"a gap is a blank cell", {1.0, std::nullopt, 3.0}, "▁ █"},
        {"non-finite values are gaps", {NaN, 1.0, INF, 2.0}, " ▁ █"},
        {"a span that overflows draws flat", {-MAX, MAX}, "▄▄"},
        {"negative values", {-10.0, -5.0, 0.0}, "▁▅█"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sparkline(c.values), c.expected) << c.about;
    }
}

}  // namespace
}  // namespace korvanta
