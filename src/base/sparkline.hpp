// A one-line chart of a short series: one cell per value, eight levels of block.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(BASE);

#include <optional>
#include <span>
#include <string>

namespace korvanta {

// The eight levels, lowest first.
inline constexpr const char* SPARK_LEVELS[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

// One cell per value: the lowest level at the series' minimum, the highest at its maximum,
// linear between (rounded to the nearest level). A missing or non-finite value is a blank
// cell. When every present value is the same, each shows the middle level "▄": a flat line
// says "steady", where the lowest would read as "bad". Empty when no value is present, so a
// caller can leave the line out.
std::string sparkline(std::span<const std::optional<double>> values);

}  // namespace korvanta
