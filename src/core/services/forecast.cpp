#include "core/services/forecast.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>

namespace korvanta::services {

namespace {

constexpr std::int64_t DAY_MICROS = std::int64_t{86'400} * 1'000'000;

bool same_month(const Timestamp& a, const Timestamp& b) {
    const Timestamp ua = a.to_utc();
    const Timestamp ub = b.to_utc();
    return ua.year() == ub.year() && ua.month() == ub.month();
}

// A projection as the screens show and compare it: to the kopeck, half to even.
Decimal to_kopecks(const Decimal& forecast) {
    // Beyond 10^32 roubles a kopeck lies below the 34 digits the decimal holds.
    static const Decimal KOPECKS_FIT = Decimal::parse("1E+32");
    if (forecast >= KOPECKS_FIT || forecast <= -KOPECKS_FIT) {
        return forecast;
    }
    return forecast.quantize_cents().unsigned_zero();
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
    return to_kopecks((month_to_date * Decimal(length)).divided_by(Decimal(elapsed)));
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

namespace {

using std::chrono::sys_days;
using DayNumber = std::int64_t;  // days since 1970-01-01
using Amounts = std::map<DayNumber, Decimal>;

// Where `at` stands: its UTC day, the microseconds of that day gone, the month's first day and
// the next month's.
struct Point {
    DayNumber day = 0;
    std::int64_t micros = 0;
    DayNumber month_start = 0;
    DayNumber month_end = 0;  // exclusive
    int day_of_month = 0;
};

DayNumber day_number(const sys_days& day) {
    return day.time_since_epoch().count();
}

Point point_of(const SysMicros& instant) {
    using namespace std::chrono;
    const sys_days day = floor<days>(instant);
    const year_month_day date{day};
    const year_month month = date.year() / date.month();
    return {
        .day = day_number(day),
        .micros = (instant - SysMicros(day)).count(),
        .month_start = day_number(sys_days{month / 1}),
        .month_end = day_number(sys_days{(month + months{1}) / 1}),
        .day_of_month = static_cast<int>(static_cast<unsigned>(date.day())),
    };
}

Amounts by_day(const std::vector<HistoryPoint>& history) {
    Amounts out;
    for (const HistoryPoint& p : history) {
        out[day_number(std::chrono::floor<std::chrono::days>(p.timestamp().to_sys()))] =
            p.amount_rub();
    }
    return out;
}

// The days [from, to) summed, or nothing when one of them is not stored.
std::optional<Decimal> sum_days(const Amounts& amounts, DayNumber from, DayNumber to) {
    Decimal sum;
    auto it = amounts.lower_bound(from);
    for (DayNumber day = from; day < to; ++day, ++it) {
        if (it == amounts.end() || it->first != day) {
            return std::nullopt;
        }
        sum += it->second;
    }
    return sum;
}

// A day's spend times the share of it elapsed: one division, so a half stays a half exactly.
Decimal share_of_day(const Decimal& amount, std::int64_t micros) {
    return (amount * Decimal(micros)).divided_by(Decimal(DAY_MICROS));
}

// The spend of the month starting on `month_start` up to day `day_of_month` and `micros` into
// it, the whole month when it is shorter; nothing with a day missing.
std::optional<Decimal> to_same_point(const Amounts& amounts, DayNumber month_start,
                                     DayNumber month_end, int day_of_month, std::int64_t micros) {
    const DayNumber day = month_start + day_of_month - 1;
    if (day >= month_end) {
        return sum_days(amounts, month_start, month_end);
    }
    const auto before = sum_days(amounts, month_start, day);
    const auto it = amounts.find(day);
    if (!before || it == amounts.end()) {
        return std::nullopt;
    }
    return *before + share_of_day(it->second, micros);
}

// The whole number a decimal holds, its fraction cut, and whether there was one; saturated
// where it does not fit.
std::pair<std::int64_t, bool> whole_part(const Decimal& value) {
    const Decimal::Parts parts = value.parts();
    const auto length = static_cast<int>(parts.digits.size());
    const int integer_digits = length + parts.exponent;
    constexpr std::int64_t LARGEST = 999'999'999'999'999'999;
    std::int64_t whole = 0;
    bool fraction = false;
    if (integer_digits > 18) {
        whole = LARGEST;
    } else {
        for (int i = 0; i < std::max(integer_digits, 0); ++i) {
            whole = whole * 10 + (i < length ? parts.digits[static_cast<std::size_t>(i)] - '0' : 0);
        }
        for (int i = std::max(integer_digits, 0); i < length; ++i) {
            fraction = fraction || parts.digits[static_cast<std::size_t>(i)] != '0';
        }
    }
    return {parts.negative ? -whole : whole, fraction};
}

std::int64_t round_half_even(const Decimal& value) {
    // x / 100 is exact, and its kopecks are x rounded half to even to a whole number.
    return whole_part(value.divided_by(100).quantize_cents() * Decimal(100)).first;
}

std::int64_t round_up(const Decimal& non_negative) {
    const auto [whole, fraction] = whole_part(non_negative);
    return fraction ? whole + 1 : whole;
}

// The month to date plus, for each day left from `at` to `month_end` (the rest of `at`'s day
// included), the median of the same weekday among the 28 days before `at`'s day. Nothing when a
// weekday has no stored day among them.
std::optional<Decimal> weekday_projection(const Amounts& amounts, const Decimal& month_to_date,
                                          const Point& at, DayNumber month_end) {
    constexpr int WEEK = 7;
    constexpr int WEEKS = 4;
    std::array<Decimal, WEEK> medians;
    for (int offset = 0; offset < WEEK; ++offset) {
        std::vector<Decimal> same;
        for (int week = 1; week <= WEEKS; ++week) {
            const auto it = amounts.find(at.day + offset - DayNumber{WEEK} * week);
            if (it != amounts.end()) {
                same.push_back(it->second);
            }
        }
        if (same.empty()) {
            return std::nullopt;
        }
        std::sort(same.begin(), same.end(),
                  [](const Decimal& a, const Decimal& b) { return a < b; });
        const std::size_t mid = same.size() / 2;
        medians[static_cast<std::size_t>(offset)] =
            same.size() % 2 == 1 ? same[mid] : (same[mid - 1] + same[mid]).divided_by(2);
    }
    Decimal total = month_to_date + share_of_day(medians[0], DAY_MICROS - at.micros);
    for (DayNumber day = at.day + 1; day < month_end; ++day) {
        total += medians[static_cast<std::size_t>((day - at.day) % WEEK)];
    }
    return to_kopecks(total);
}

// |projection − total| as a share of the total, in percent.
Decimal error_pct(const Decimal& projection, const Decimal& total) {
    const Decimal miss = projection - total;
    return ((miss.is_negative() ? -miss : miss) * Decimal(100)).divided_by(total);
}

// The larger error of a rule over the months, or nothing when it projected one of them not.
template <class Rule>
std::optional<Decimal> largest_error(const std::vector<BacktestMonth>& months, const Rule& rule) {
    Decimal largest;
    for (const BacktestMonth& m : months) {
        const std::optional<Decimal>& projection = rule(m);
        if (!projection) {
            return std::nullopt;
        }
        largest = std::max(largest, error_pct(*projection, m.total),
                           [](const Decimal& a, const Decimal& b) { return a < b; });
    }
    return largest;
}

}  // namespace

std::optional<LastMonthFigure> last_month_to_date(const std::vector<HistoryPoint>& history,
                                                  const Timestamp& at) {
    using namespace std::chrono;
    const Point now = point_of(at.to_sys());
    const Amounts amounts = by_day(history);
    const auto this_month = sum_days(amounts, now.month_start, now.day + 1);
    const year_month_day first{sys_days{days{now.month_start}}};
    const DayNumber last_start =
        day_number(sys_days{(first.year() / first.month() - months{1}) / 1});
    const auto last_month =
        to_same_point(amounts, last_start, now.month_start, now.day_of_month, now.micros);
    if (!this_month || !last_month) {
        return std::nullopt;
    }
    LastMonthFigure out{.last_month_rub = last_month->unsigned_zero(),
                        .this_month_rub = *this_month,
                        .change_pct = {}};
    if (!last_month->is_zero()) {
        out.change_pct =
            round_half_even(((*this_month - *last_month) * Decimal(100)).divided_by(*last_month));
    }
    return out;
}

std::string change_text(std::int64_t pct) {
    return (pct < 0 ? "\u2212" + std::to_string(-pct) : "+" + std::to_string(pct)) + " %";
}

std::string last_month_line(const LastMonthFigure& figure) {
    std::string line = "Прошлый месяц к этому дню: " + format_rub(figure.last_month_rub);
    if (figure.change_pct) {
        line += " (" + change_text(*figure.change_pct) + ")";
    }
    return line;
}

MonthSource month_source(const DashboardData& data) {
    if (data.offline || data.source == FiguresSource::cache || !data.month_consumption) {
        return MonthSource::unknown;
    }
    // The gateway's figure replaces billing's as the last thing its stage does: an error of the
    // stage leaves billing's.
    const bool gateway_failed =
        std::any_of(data.errors.begin(), data.errors.end(),
                    [](const SourceError& e) { return e.source == ErrorSource::gateway; });
    return gateway_failed ? MonthSource::billing : MonthSource::router;
}

std::string_view rule_name(ForecastRule rule) {
    return rule == ForecastRule::weekday ? "weekday" : "linear";
}

std::vector<BacktestMonth> backtest(const std::vector<HistoryPoint>& history, const Timestamp& at) {
    using namespace std::chrono;
    constexpr std::size_t MONTHS = 3;
    std::vector<BacktestMonth> out;
    const Amounts amounts = by_day(history);
    if (amounts.empty()) {
        return out;
    }
    const Point now = point_of(at.to_sys());
    const year_month_day first{sys_days{days{now.month_start}}};
    const DayNumber earliest = amounts.begin()->first;
    for (year_month month = first.year() / first.month() - months{1}; out.size() < MONTHS;
         month -= months{1}) {
        const DayNumber start = day_number(sys_days{month / 1});
        if (start < earliest) {
            break;
        }
        const DayNumber end = day_number(sys_days{(month + months{1}) / 1});
        const auto total = sum_days(amounts, start, end);
        if (!total || total->is_zero()) {
            continue;
        }
        BacktestMonth m{.month = month, .total = *total, .linear = {}, .weekday = {}};
        const DayNumber day = start + now.day_of_month - 1;
        if (day >= end) {
            // Shorter than today's day of the month: seen whole, nothing left to project.
            m.linear = to_kopecks(*total);
            m.weekday = m.linear;
        } else {
            const auto to_date = to_same_point(amounts, start, end, now.day_of_month, now.micros);
            const SysMicros instant = SysMicros(sys_days{days{day}}) + microseconds{now.micros};
            m.linear = month_forecast(*to_date, Timestamp::from_sys(instant));
            m.weekday = weekday_projection(amounts, *to_date, point_of(instant), end);
        }
        out.push_back(m);
    }
    return out;
}

std::optional<Forecast> pick_forecast(const Decimal& month_to_date, const Timestamp& at,
                                      MonthSource source,
                                      const std::vector<HistoryPoint>& history) {
    const auto linear = month_forecast(month_to_date, at);
    if (!linear) {
        return std::nullopt;
    }
    Forecast out{.rule = ForecastRule::linear, .value = *linear, .error_pct = {}};
    if (source != MonthSource::billing) {
        return out;
    }
    const std::vector<BacktestMonth> months = backtest(history, at);
    if (months.empty()) {
        return out;
    }
    const auto linear_error = largest_error(
        months, [](const BacktestMonth& m) -> const auto& { return m.linear; });
    const auto weekday_error = largest_error(
        months, [](const BacktestMonth& m) -> const auto& { return m.weekday; });
    if (!linear_error) {
        return out;  // the back-tested point lies in a month's first day: nothing to trust
    }
    out.error_pct = round_up(*linear_error);
    if (weekday_error && *weekday_error < *linear_error) {
        const Point now = point_of(at.to_sys());
        if (const auto weekday =
                weekday_projection(by_day(history), month_to_date, now, now.month_end)) {
            out = {.rule = ForecastRule::weekday,
                   .value = *weekday,
                   .error_pct = round_up(*weekday_error)};
        }
    }
    return out;
}

namespace {

std::optional<Timestamp> known_reset(const std::optional<BudgetInfo>& budget, const Timestamp& at) {
    if (budget && budget->resets_at() && *budget->resets_at() > at) {
        return *budget->resets_at();
    }
    return std::nullopt;
}

}  // namespace

Timestamp budget_resets(const std::optional<BudgetInfo>& budget, const Timestamp& at) {
    using namespace std::chrono;
    if (const auto reset = known_reset(budget, at)) {
        return *reset;
    }
    const Point now = point_of(at.to_sys());
    return Timestamp::from_sys(SysMicros(sys_days{days{now.month_end}}));
}

std::optional<Decimal> limit_forecast(const std::optional<Decimal>& month,
                                      const Decimal& month_to_date, const Timestamp& at,
                                      const std::optional<BudgetInfo>& budget) {
    using namespace std::chrono;
    const auto reset = known_reset(budget, at);
    if (!reset) {
        return month;
    }
    const SysMicros instant = at.to_sys();
    const SysMicros start{sys_days{days{point_of(instant).month_start}}};
    const std::int64_t elapsed = (instant - start).count();
    if (elapsed < DAY_MICROS) {
        return std::nullopt;
    }
    const std::int64_t span = (reset->to_sys() - start).count();
    return to_kopecks((month_to_date * Decimal(span)).divided_by(Decimal(elapsed)));
}

std::string forecast_line(const Forecast& forecast) {
    std::string line = "Прогноз на месяц: ≈ " + format_rub(forecast.value);
    if (forecast.error_pct) {
        line += " (±" + std::to_string(*forecast.error_pct) + " %)";
    }
    return line;
}

}  // namespace korvanta::services
