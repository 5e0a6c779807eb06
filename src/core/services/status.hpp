// The figures `status` reports, for scripts, status bars and monitoring, and their forms: one
// text line, one JSON object or the Prometheus text exposition format.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/decimal.hpp"
#include "core/records/models.hpp"
#include "core/records/timestamp.hpp"
#include "core/services/alerts.hpp"
#include "core/services/breakdown.hpp"
#include "core/services/data_service.hpp"
#include "core/services/forecast.hpp"

namespace korvanta {

// What `status` reports. The store keeps the month amount, the daily history and the
// metrics, not the budget: the budget, the error text and `offline` come only from a
// refresh run by this same command.
struct StatusFigures {
    Decimal month_rub;
    Timestamp figures_at;  // when the month figures were fetched (UTC)
    std::optional<Decimal> today_rub;
    std::optional<BudgetInfo> budget;
    std::vector<services::SourceError> errors;  // the refresh's, one a source
    services::FiguresSource source = services::FiguresSource::cache;
    bool offline = false;  // this run's refresh reached no service for them
    // The spend of the hour before the figures (see services::hour_spend); absent when
    // unknown.
    std::optional<Decimal> hour_rub;
    // The router's 24-hour metrics, overall and per model: the refresh's, or without one the
    // stored ones.
    std::optional<Metrics> metrics;
    std::vector<ModelMetrics> models;
    // The store keeps no request counts and no latency: stored metrics leave them out
    // rather than show zeros.
    bool metrics_stored = false;
    // The API keys, known only from a refresh that reached the gateway.
    std::optional<std::vector<ApiKeyUsage>> keys;
    // Where today's money went, known only from a refresh whose billing answered.
    std::optional<services::Breakdown> today_breakdown;
    // The alert conditions over these figures; monitoring sees the known ones.
    std::vector<services::Condition> conditions;
    // Whose month figure it is, and the stored days: the forecast's back-test and last
    // month's figure read them.
    services::MonthSource month_source = services::MonthSource::unknown;
    std::vector<HistoryPoint> history;

    // Derived by derive_status() from the above, the time and the refresh interval.
    std::optional<Decimal> forecast_rub;
    services::ForecastRule forecast_rule = services::ForecastRule::linear;
    std::optional<std::int64_t> forecast_error_pct;  // see services::pick_forecast
    std::optional<services::LastMonthFigure> last_month;
    // What the budget's limit is compared with: the forecast to its reset when known
    // (services::limit_forecast).
    std::optional<Decimal> limit_forecast_rub;
    std::int64_t age_seconds = 0;
    bool stale = false;
};

// Fills the forecast and last month's figure (at the figures' own time, so they speak of the
// month the figures belong to), the age at `now` and the stale flag: figures older than twice the
// refresh interval and at least a minute old.
void derive_status(StatusFigures& figures, const Timestamp& now, int refresh_interval);

// "только что" under a minute (or when the clocks disagree), then "N мин назад",
// "N ч назад", "N дн назад", each rounded down.
std::string age_text(std::int64_t seconds);

// What the alert conditions read of the figures (after derive_status), with the stored days
// for the spike's baseline. Offline figures forecast nothing new.
services::AlertInputs alert_inputs(const StatusFigures& figures, const Timestamp& now,
                                   std::vector<HistoryPoint> history);

// "12 345,68 ₽ · сегодня 10,12 ₽ · прогноз ≈ 24 000,00 ₽ · 3 мин
// назад"
std::string status_text(const StatusFigures& figures);
// One JSON object on one line; amounts as exact decimal texts, shares as exact fractions
// (0-1) of today's total, null where that total is not above zero.
std::string status_json(const StatusFigures& figures);
// The Prometheus text exposition format (version 0.0.4), gauges only, no sample timestamps
// (the node exporter's textfile collector refuses them), in base units: ratios 0-1, seconds,
// roubles. A label set repeated by the server is exposed once (its first), since a scrape
// refuses a file with a duplicate series.
std::string status_prometheus(const StatusFigures& figures);

// Today's spend per item as the exposition gives it: the largest PROMETHEUS_MAX_ITEMS - 1
// items, then the rest summed as "Прочее" (which the breakdown's own "Прочее" joins), so
// that a scrape holds a bounded number of series; items of one name are one series.
inline constexpr std::size_t PROMETHEUS_MAX_ITEMS = 50;
std::vector<std::pair<std::string, Decimal>> prometheus_items(const services::Breakdown& today);

// Escaping of the exposition format: a label value escapes backslash, double quote and line
// feed; a HELP text backslash and line feed.
std::string prometheus_label_value(std::string_view text);
std::string prometheus_help(std::string_view text);

}  // namespace korvanta
