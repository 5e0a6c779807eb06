// Where the month is heading: the month-end forecast and the budget warning, as pure
// arithmetic over exact decimals (no clock of their own: the caller says when).
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/decimal.hpp"
#include "core/records/models.hpp"
#include "core/records/timestamp.hpp"
#include "core/services/data_service.hpp"
#include "core/services/forecast_figures.hpp"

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

// ---------------------------------------------------------------- against the last month

// Last month's spend to the same point as `at`, and this month's to it, both from the
// stored days (the account's): last month's days before today's day of the month, plus its
// point of today's day of the month times the share of today elapsed (UTC); on the 29th to
// 31st after a shorter month, the whole of last month. Absent unless every one of those days,
// and every day of this month to today's, is stored.
std::optional<LastMonthFigure> last_month_to_date(const std::vector<HistoryPoint>& history,
                                                  const Timestamp& at);

// "+12 %", "−3 %" (U+2212), "+0 %".
std::string change_text(std::int64_t pct);
// "Прошлый месяц к этому дню: 1 234,50 ₽ (+12 %)", without the bracket when
// last month's figure is 0.
std::string last_month_line(const LastMonthFigure& figure);

// ---------------------------------------------------------------- the forecast to trust

// Whose month figure it is: billing's is the account's, as the stored days are, so only then
// can they check or refine its forecast. `unknown` (figures read back from the store) is
// treated as the router's.
enum class MonthSource { billing, router, unknown };

// Whose month figure a refresh's is: the router's when the gateway answered it, billing's
// when only billing did, unknown when read back from the store.
MonthSource month_source(const DashboardData& data);

std::string_view rule_name(ForecastRule rule);  // "linear", "weekday"

// One back-tested month: its real total and each rule's projection from the same point of
// it as `at` (absent where a rule had too little to go on).
struct BacktestMonth {
    std::chrono::year_month month;
    Decimal total;
    std::optional<Decimal> linear;
    std::optional<Decimal> weekday;
};

// The last three complete months before that of `at` whose every day is stored and whose
// total is not 0, newest first, each projected from the days before the same day and share
// of a day as `at` (its whole when it is shorter than today's day of the month).
std::vector<BacktestMonth> backtest(const std::vector<HistoryPoint>& history, const Timestamp& at);

// The forecast the month panel, `status` and the alerts show: with billing's figure and at
// least one back-tested month, the rule that erred less on them (the linear one on a tie), and
// that rule's larger error; otherwise the linear forecast with no error. Absent when the
// linear rule gives none (the month's first 24 hours).
std::optional<Forecast> pick_forecast(const Decimal& month_to_date, const Timestamp& at,
                                      MonthSource source, const std::vector<HistoryPoint>& history);

// When the budget next starts anew: its `resets_at` when that lies after `at`, else the end of
// the UTC month `at` falls in.
Timestamp budget_resets(const std::optional<BudgetInfo>& budget, const Timestamp& at);

// The figure compared with the budget's limit: with the budget's reset known, the month to date
// projected linearly to that instant (amount × time from the month's start to the reset / time
// elapsed, to the kopeck; absent in the month's first 24 hours); otherwise `month`, the month
// forecast.
std::optional<Decimal> limit_forecast(const std::optional<Decimal>& month,
                                      const Decimal& month_to_date, const Timestamp& at,
                                      const std::optional<BudgetInfo>& budget);

// "Прогноз на месяц: ≈ 27 364,70 ₽ (±6 %)", without the bracket when the error
// is unknown.
std::string forecast_line(const Forecast& forecast);

}  // namespace korvanta::services
