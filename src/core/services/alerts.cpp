#include "core/services/alerts.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/files/fileio.hpp"
#include "core/files/syserror.hpp"
#include "core/services/data_service.hpp"
#include "core/services/forecast.hpp"

namespace korvanta::services {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::sys_days;

constexpr std::int64_t HOUR_MICROS = std::int64_t{3'600} * 1'000'000;
constexpr std::int64_t DAY_MICROS = 24 * HOUR_MICROS;
// The spike's baseline: the days before today among these, and no fewer with spend than this.
constexpr int BASELINE_DAYS = 30;
constexpr std::size_t MIN_BASELINE_DAYS = 7;

// The whole part of a value that is not below zero, in digits: 99.99 gives "99".
std::string floor_digits(const Decimal& value) {
    const Decimal::Parts parts = value.parts();
    if (parts.negative || parts.digits == "0") {
        return "0";
    }
    if (parts.exponent >= 0) {
        return parts.digits + std::string(static_cast<std::size_t>(parts.exponent), '0');
    }
    const auto cut = static_cast<std::size_t>(-parts.exponent);
    return cut >= parts.digits.size() ? "0" : parts.digits.substr(0, parts.digits.size() - cut);
}

// What share of `whole` `part` is, in whole percent cut down: 89.99 % shows as "89%", so the
// text never claims a threshold the figure has not reached.
std::string whole_percent(const Decimal& part, const Decimal& whole) {
    return floor_digits((part * Decimal(100)).divided_by(whole)) + "%";
}

std::string share_of(const Decimal& limit, int percent) {
    return (limit * Decimal(percent)).divided_by(std::int64_t{100}).to_string();
}

// "04.01 14:20" in the local time of the machine: the user reads it against their own clock.
std::string local_day_and_time(const Timestamp& at) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(at.to_sys()));
    std::tm local{};
    if (localtime_r(&tt, &local) == nullptr) {
        return at.to_utc().to_string();
    }
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%d.%m %H:%M", &local);
    return std::string(buf, n);
}

Condition make(std::string id, AlertSeverity severity, ConditionState state, std::string text = {},
               std::string value = {}, std::string threshold = {}) {
    return Condition{.id = std::move(id),
                     .severity = severity,
                     .state = state,
                     .text = std::move(text),
                     .value = std::move(value),
                     .threshold = std::move(threshold)};
}

ConditionState state_of(bool holds) {
    return holds ? ConditionState::holds : ConditionState::clear;
}

AlertSeverity budget_severity(int percent) {
    return percent >= 100  ? AlertSeverity::critical
           : percent >= 90 ? AlertSeverity::warning
                           : AlertSeverity::info;
}

std::vector<int> thresholds_of(const AlertSettings& settings) {
    std::vector<int> thresholds = settings.budget_thresholds;
    std::erase_if(thresholds, [](int n) { return n <= 0; });
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    return thresholds;
}

void budget_conditions(const AlertInputs& in, const AlertSettings& settings,
                       std::vector<Condition>& out) {
    for (const int n : thresholds_of(settings)) {
        std::string id = "budget:" + std::to_string(n);
        if (!in.budget) {
            out.push_back(make(std::move(id), budget_severity(n), ConditionState::unknown));
            continue;
        }
        const Decimal& limit = in.budget->spend_limit_rub();
        const Decimal& spend = in.budget->spend_rub();
        if (limit.is_zero()) {
            out.push_back(make(std::move(id), budget_severity(n), ConditionState::clear, {},
                               spend.to_string()));
            continue;
        }
        const std::string threshold = share_of(limit, n);
        const bool holds = spend * Decimal(100) >= limit * Decimal(n);
        out.push_back(make(std::move(id), budget_severity(n), state_of(holds),
                           "Бюджет роутера: израсходовано " + whole_percent(spend, limit) + " (" +
                               format_rub(spend) + " из " + format_rub(limit) + ")",
                           spend.to_string(), threshold));
    }
}

Condition forecast_condition(const AlertInputs& in) {
    if (!in.budget) {
        return make("forecast", AlertSeverity::warning, ConditionState::unknown);
    }
    const Decimal& limit = in.budget->spend_limit_rub();
    if (limit.is_zero()) {
        return make("forecast", AlertSeverity::warning, ConditionState::clear);
    }
    if (!in.forecast) {
        return make("forecast", AlertSeverity::warning, ConditionState::unknown, {}, {},
                    limit.to_string());
    }
    return make(
        "forecast", AlertSeverity::warning, state_of(*in.forecast > limit),
        "Прогноз на месяц " + format_rub(*in.forecast) + " больше бюджета " + format_rub(limit),
        in.forecast->to_string(), limit.to_string());
}

Condition runout_condition(const AlertInputs& in) {
    if (!in.budget) {
        return make("runout", AlertSeverity::critical, ConditionState::unknown);
    }
    if (in.budget->spend_limit_rub().is_zero()) {
        return make("runout", AlertSeverity::critical, ConditionState::clear);
    }
    if (!in.hour_spend) {
        return make("runout", AlertSeverity::critical, ConditionState::unknown);
    }
    const std::optional<Timestamp> at = budget_runout(in);
    const Decimal hours_left =
        at ? Decimal((at->to_sys() - in.now.to_sys()).count()).divided_by(HOUR_MICROS) : Decimal();
    const bool holds = at && (at->to_sys() - in.now.to_sys()).count() <= DAY_MICROS;
    if (!holds) {
        return make("runout", AlertSeverity::critical, ConditionState::clear, {},
                    at ? hours_left.to_string() : std::string(), "24");
    }
    return make("runout", AlertSeverity::critical, ConditionState::holds,
                "Остаток бюджета " + format_rub(in.budget->remaining_rub()) + " при расходе " +
                    format_rub(*in.hour_spend) + " в час: бюджет закончится ≈ " +
                    local_day_and_time(*at),
                hours_left.to_string(), "24");
}

void key_conditions(const AlertInputs& in, std::vector<Condition>& out) {
    if (!in.keys) {
        return;  // no key is known: the fired ones keep their state, as unknown does
    }
    std::unordered_set<std::string> seen;
    seen.reserve(in.keys->size() * 2);
    for (const ApiKeyUsage& key : *in.keys) {
        // The prefix names the key in the record; two keys showing the same one are one.
        const std::string prefix = visible(key.prefix().empty() ? key.name() : key.prefix());
        if (!seen.insert(prefix).second) {
            continue;
        }
        const Decimal& limit = key.spend_limit_rub();
        const Decimal& spend = key.spend_rub();
        const std::string name = visible(key.name().empty() ? key.prefix() : key.name());
        for (const int n : {90, 100}) {
            const AlertSeverity severity =
                n >= 100 ? AlertSeverity::critical : AlertSeverity::warning;
            std::string id = "key:" + prefix + ":" + std::to_string(n);
            if (limit.is_zero()) {
                out.push_back(make(std::move(id), severity, ConditionState::clear));
                continue;
            }
            const bool holds = spend * Decimal(100) >= limit * Decimal(n);
            out.push_back(make(std::move(id), severity, state_of(holds),
                               "Ключ " + name + ": израсходовано " + whole_percent(spend, limit) +
                                   " лимита (" + format_rub(spend) + " из " + format_rub(limit) +
                                   ")",
                               spend.to_string(), share_of(limit, n)));
        }
    }
}

// The median day's spend among the stored days of the 30 before today; absent with fewer
// than 7 of them that had any spend. An even count takes the mean of the two middle days.
std::optional<Decimal> baseline_day(const AlertInputs& in) {
    const auto today = floor<days>(in.now.to_sys());
    std::map<sys_days, Decimal> stored;
    for (const HistoryPoint& point : in.history) {
        const auto day = floor<days>(point.timestamp().to_sys());
        if (day < today && day >= today - days(BASELINE_DAYS)) {
            stored.insert_or_assign(day, point.amount_rub());
        }
    }
    std::vector<Decimal> amounts;
    amounts.reserve(stored.size());
    std::size_t with_spend = 0;
    for (const auto& [day, amount] : stored) {
        amounts.push_back(amount);
        with_spend += amount.is_zero() ? 0 : 1;
    }
    if (with_spend < MIN_BASELINE_DAYS) {
        return std::nullopt;
    }
    std::sort(amounts.begin(), amounts.end(),
              [](const Decimal& a, const Decimal& b) { return a < b; });
    const std::size_t mid = amounts.size() / 2;
    if (amounts.size() % 2 == 1) {
        return amounts[mid];
    }
    return (amounts[mid - 1] + amounts[mid]).divided_by(std::int64_t{2});
}

Condition spike_condition(const AlertInputs& in, const AlertSettings& settings) {
    if (!in.hour_spend) {
        return make("spike", AlertSeverity::warning, ConditionState::unknown);
    }
    const std::optional<Decimal> day = baseline_day(in);
    if (!day) {
        // Too short a history to know what is usual: no spike can be told.
        return make("spike", AlertSeverity::warning, ConditionState::clear, {},
                    in.hour_spend->to_string());
    }
    const Decimal rate = day->divided_by(std::int64_t{24});
    const Decimal over = settings.spike_factor * rate;
    const Decimal& hour = *in.hour_spend;
    const bool holds = hour >= over && hour >= settings.spike_floor_rub;
    const Decimal threshold = over > settings.spike_floor_rub ? over : settings.spike_floor_rub;
    return make("spike", AlertSeverity::warning, state_of(holds),
                "Всплеск расходов: " + format_rub(hour) + " за последний час, обычно ≈ " +
                    format_rub(rate) + " в час",
                hour.to_string(), threshold.to_string());
}

Condition availability_condition(const AlertInputs& in, const AlertSettings& settings) {
    const std::string threshold = std::to_string(settings.availability_pct);
    if (settings.availability_pct <= 0) {
        return make("availability", AlertSeverity::warning, ConditionState::clear);
    }
    if (!in.availability_pct || !std::isfinite(*in.availability_pct)) {
        return make("availability", AlertSeverity::warning, ConditionState::unknown, {}, {},
                    threshold);
    }
    const double pct = *in.availability_pct;
    const bool holds = pct < settings.availability_pct;
    return make("availability", AlertSeverity::warning, state_of(holds),
                "Доступность роутера за 24 часа: " +
                    std::to_string(static_cast<int>(std::floor(std::clamp(pct, 0.0, 100.0)))) +
                    "% (порог " + threshold + "%)",
                Decimal::double_text(pct), threshold);
}

}  // namespace

std::string_view severity_word(AlertSeverity severity) {
    switch (severity) {
        case AlertSeverity::info:
            return "info";
        case AlertSeverity::warning:
            return "warning";
        case AlertSeverity::critical:
            return "critical";
    }
    return "info";
}

std::vector<Condition> evaluate_conditions(const AlertInputs& inputs,
                                           const AlertSettings& settings) {
    std::vector<Condition> out;
    out.reserve(settings.budget_thresholds.size() + 4 +
                (inputs.keys ? inputs.keys->size() * 2 : 0));
    budget_conditions(inputs, settings, out);
    out.push_back(forecast_condition(inputs));
    out.push_back(runout_condition(inputs));
    key_conditions(inputs, out);
    out.push_back(spike_condition(inputs, settings));
    out.push_back(availability_condition(inputs, settings));
    return out;
}

std::optional<Timestamp> budget_runout(const AlertInputs& inputs) {
    if (!inputs.budget || !inputs.hour_spend || inputs.budget->spend_limit_rub().is_zero() ||
        !(*inputs.hour_spend > Decimal())) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const SysMicros now = inputs.now.to_sys();
    const year_month_day date{floor<days>(now)};
    const SysMicros month_end{sys_days{(date.year() / date.month() + months{1}) / 1}};
    const std::int64_t until_end = (month_end - now).count();
    // The remainder at the last hour's pace, in microseconds; beyond the month's end the
    // budget resets first.
    const Decimal left =
        (inputs.budget->remaining_rub() * Decimal(HOUR_MICROS)).divided_by(*inputs.hour_spend);
    if (left > Decimal(until_end)) {
        return std::nullopt;
    }
    const std::int64_t micros = std::stoll(floor_digits(left));
    return Timestamp::from_sys(now + microseconds(micros));
}

AlertInputs alert_inputs(const DashboardData& data, std::vector<HistoryPoint> history,
                         Timestamp now) {
    AlertInputs in;
    in.now = now;
    in.history = std::move(history);
    const bool live = !data.offline && data.source == FiguresSource::live;
    const bool gateway_failed =
        std::any_of(data.errors.begin(), data.errors.end(),
                    [](const SourceError& e) { return e.source == ErrorSource::gateway; });
    if (live && !gateway_failed) {
        in.budget = data.budget;
        in.keys = data.keys;
        if (data.metrics) {
            in.availability_pct = data.metrics->availability_pct();
        }
    }
    if (live && data.month_consumption) {
        in.forecast =
            month_forecast(data.month_consumption->amount_rub(), data.month_consumption->period());
    }
    in.hour_spend = data.offline ? std::nullopt : data.hour_spend;
    return in;
}

AlertBook::AlertBook(std::filesystem::path data_dir, std::chrono::milliseconds lock_wait)
    : file_(data_dir / "alerts.json"), lock_(data_dir / "alerts.lock"), lock_wait_(lock_wait) {}

// The record is being written; until then nothing is sent.
AlertDecision AlertBook::decide(const std::vector<Condition>& /*conditions*/,
                                const std::optional<BudgetInfo>& /*budget*/,
                                const Timestamp& /*now*/, std::string_view /*sender*/) {
    return {};
}

void AlertBook::note_sent(const std::vector<Alert>& /*alerts*/) {}

AlertRecord AlertBook::read() const {
    return {};
}

}  // namespace korvanta::services
