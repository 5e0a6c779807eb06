#include "core/services/forecast.hpp"

#include <chrono>
#include <cstdint>

namespace korvanta::services {

namespace {

constexpr std::int64_t DAY_MICROS = std::int64_t{86'400} * 1'000'000;

bool same_month(const Timestamp& a, const Timestamp& b) {
    const Timestamp ua = a.to_utc();
    const Timestamp ub = b.to_utc();
    return ua.year() == ub.year() && ua.month() == ub.month();
}

}  // namespace

std::optional<Decimal> hour_spend(const Decimal& month_now, const Timestamp& now,
                                  const Decimal& month_then, const Timestamp& then_written,
                                  const Timestamp& then_period) {
    using std::chrono::minutes;
    // The amount was true when it was fetched: a snapshot stored again offline carries an
    // old period under a new write time.
    const auto age = now.to_sys() - then_period.to_sys();
    if (age < minutes(55) || age > minutes(65)) {
        return std::nullopt;
    }
    if (!same_month(then_written, now) || !same_month(then_period, now)) {
        return std::nullopt;
    }
    const Decimal spent = month_now - month_then;
    return spent.is_negative() ? Decimal() : spent;
}

std::optional<Decimal> month_forecast(const Decimal& month_to_date, const Timestamp& at) {
    using namespace std::chrono;
    // On the time line, not in calendar fields: December of year 9999 ends in a year that
    // no Timestamp holds.
    const SysMicros instant = at.to_sys();
    const year_month_day date{floor<days>(instant)};
    const year_month month = date.year() / date.month();
    const SysMicros start{sys_days{month / 1}};
    const SysMicros end{sys_days{(month + months{1}) / 1}};
    const std::int64_t elapsed = (instant - start).count();
    if (elapsed < DAY_MICROS) {
        return std::nullopt;
    }
    const std::int64_t length = (end - start).count();
    const Decimal forecast = (month_to_date * Decimal(length)).divided_by(Decimal(elapsed));
    // Beyond 10^32 roubles a kopeck lies below the 34 digits the decimal holds.
    static const Decimal KOPECKS_FIT = Decimal::parse("1E+32");
    if (forecast >= KOPECKS_FIT || forecast <= -KOPECKS_FIT) {
        return forecast;
    }
    return forecast.quantize_cents().unsigned_zero();
}

BudgetWarning budget_warning(const BudgetInfo& budget, const std::optional<Decimal>& forecast) {
    const Decimal& limit = budget.spend_limit_rub();
    if (limit.is_zero()) {
        return {};
    }
    static const Decimal WARN_SHARE = Decimal::parse("0.9");
    return {
        .low_remaining = budget.spend_rub() >= limit * WARN_SHARE,
        .forecast_over_limit = forecast.has_value() && *forecast > limit,
    };
}

}  // namespace korvanta::services
