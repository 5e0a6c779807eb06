// The figures of where the month is heading, as a refresh hands them to the screens (made by
// forecast.hpp's functions, which need the refresh's record in turn).
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <cstdint>
#include <optional>

#include "core/records/decimal.hpp"

namespace korvanta::services {

// Last month's spend to the same point of the month as now, and this month's to now, both from
// the stored days (the account's).
struct LastMonthFigure {
    Decimal last_month_rub;  // to the same point
    Decimal this_month_rub;  // this month's stored days, today's included
    // This month against the last, rounded half to even to a whole percent; absent when last
    // month's figure is 0.
    std::optional<std::int64_t> change_pct;
};

// linear: month_forecast. weekday: the month to date plus, for each day left (the rest of
// today included), the median of the same weekday's stored days among the 28 before today.
enum class ForecastRule { linear, weekday };

struct Forecast {
    ForecastRule rule = ForecastRule::linear;
    Decimal value;
    // The larger error of the rule on the back-tested months, in whole percent rounded up;
    // absent when no month could be back-tested.
    std::optional<std::int64_t> error_pct;
};

// The stored days a forecast reads: three complete months back-tested and the four weeks
// before the oldest one's point, with a month or two to spare for months with a day missing.
inline constexpr int FORECAST_HISTORY_DAYS = 186;

}  // namespace korvanta::services
