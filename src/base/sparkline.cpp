/*
 * Draws the series in two passes: the first finds the lowest and highest usable values, the second
 * turns each value into one cell scaled between them.
 */
#include "base/sparkline.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

namespace korvanta {

std::string sparkline(std::span<const std::optional<double>> values) {
    const auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
    bool any = false;
    double low = 0;
    double high = 0;
    for (const std::optional<double>& v : values) {
        if (!usable(v)) {
            continue;
        }
        // The first usable value replaces both starting zeros, so the series 5, 7 gets low 5, not
        // 0.
        low = any ? std::min(low, *v) : *v;
        high = any ? std::max(high, *v) : *v;
        any = true;
    }
    if (!any) {
        return {};
    }
    constexpr auto TOP = static_cast<double>(std::size(SPARK_LEVELS) - 1);
    constexpr std::size_t FLAT = 3;
    const double span = high - low;
    std::string out;
    for (const std::optional<double>& v : values) {
        if (!usable(v)) {
            out += ' ';
            continue;
        }
        std::size_t level = FLAT;
        // A span too small to divide by (or one that overflows) draws as flat.
        if (span > 0 && std::isfinite(span)) {
            // With low 10 and high 20, the value 13 gives 0.3 * 7 = 2.1, which rounds to level 2,
            // "▃".
            const double at = std::round((*v - low) / span * TOP);
            level = static_cast<std::size_t>(std::clamp(at, 0.0, TOP));
        }
        out += SPARK_LEVELS[level];
    }
    return out;
}

}  // namespace korvanta
