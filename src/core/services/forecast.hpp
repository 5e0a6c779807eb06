// Where the month is heading: the month-end forecast and the budget warning, as pure
// arithmetic over exact decimals (no clock of their own: the caller says when).
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <optional>

#include "core/records/decimal.hpp"
#include "core/records/models.hpp"
#include "core/records/timestamp.hpp"

namespace korvanta::services {

// The month-to-date amount projected linearly to the end of the UTC month that `at` falls in:
// amount × month length / time elapsed since the month began, both to the microsecond, then
// rounded half to even to the kopeck (the screens and `status` show and compare that one
// figure). Absent during the month's first 24 hours, when an hour's spend would be
// multiplied by hundreds.
std::optional<Decimal> month_forecast(const Decimal& month_to_date, const Timestamp& at);

// The spend of the last hour: the month amount now minus the one of an earlier snapshot,
// when that snapshot's figures were fetched (its period) 55 to 65 minutes before `now` (both
// ends included) and it was written and fetched in the UTC month of `now`. A stored amount above
// today's (the cloud corrected its figures) gives 0.
std::optional<Decimal> hour_spend(const Decimal& month_now, const Timestamp& now,
                                  const Decimal& month_then, const Timestamp& then_written,
                                  const Timestamp& then_period);

struct BudgetWarning {
    bool low_remaining = false;        // the spend has reached 90 % of the limit
    bool forecast_over_limit = false;  // the month-end forecast exceeds the limit
    bool any() const { return low_remaining || forecast_over_limit; }
};

// A limit of 0 means no limit, and never a warning.
BudgetWarning budget_warning(const BudgetInfo& budget, const std::optional<Decimal>& forecast);

}  // namespace korvanta::services
