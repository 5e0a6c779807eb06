// What the files of the store share about its tables: their names and the text of a time in
// them. For the files of the store only.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <array>
#include <string>
#include <string_view>

#include "core/records/timestamp.hpp"

namespace korvanta::detail {

inline constexpr std::array<std::string_view, 4> TABLES = {
    "consumption_snapshots", "metrics_snapshots", "model_metrics", "history"};

// Stored timestamps are all UTC with the same layout, so that comparing their texts
// orders them by time.
std::string timestamp_text(const Timestamp& t);
// Now minus `days` days as timestamp text. Far beyond the calendar's range the cutoff
// becomes a text below (or above) every timestamp text.
std::string cutoff_text(const Timestamp& now, int days);

}  // namespace korvanta::detail
