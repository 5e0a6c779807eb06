// Stored days for the tests of figures worked out over the history.
#pragma once

#include <array>
#include <vector>

#include "core/records/models.hpp"

namespace korvanta::test {

// One point a day from `first` to `last` (dates, both included), each day's amount by its
// weekday (0 Sunday).
std::vector<HistoryPoint> weekly(const char* first, const char* last,
                                 const std::array<const char*, 7>& by_weekday);

inline constexpr std::array<const char*, 7> WORKING_DAYS = {"0", "10", "10", "10", "10", "10", "0"};
inline constexpr std::array<const char*, 7> EVERY_DAY = {"10", "10", "10", "10", "10", "10", "10"};

}  // namespace korvanta::test
