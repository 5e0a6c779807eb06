// The figures for monitoring systems and status bars: the one-line verdict of a monitoring
// plugin with its performance data, waybar's JSON object and a tmux status line.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/decimal.hpp"
#include "core/records/models.hpp"
#include "core/services/alerts.hpp"
#include "core/services/status.hpp"

namespace korvanta {

// What a status bar or a check knows beside the status figures.
struct MonitorView {
    const StatusFigures* figures = nullptr;  // null: no figures at all
    std::optional<double> availability_pct;  // the router's 24-hour availability
    std::vector<services::Condition> conditions;
    bool refreshed = false;  // figures from this run's refresh: the budget and keys are known
};

// The spent share of the budget's limit, in percent; absent without a limit (a limit of 0).
std::optional<Decimal> budget_percent(const BudgetInfo& budget);

// The plugin convention's states, their exit statuses as values.
enum class CheckState { ok = 0, warning = 1, critical = 2, unknown = 3 };

// "OK", "WARNING", "CRITICAL" or "UNKNOWN".
std::string_view check_word(CheckState state);

struct CheckLimits {
    Decimal warning_pct = Decimal(90);
    Decimal critical_pct = Decimal(100);
    std::int64_t max_age_seconds = std::int64_t{30} * 60;
    int availability_pct = 95;  // the availability warning shown in the performance data
};

struct CheckVerdict {
    CheckState state = CheckState::unknown;
    std::string line;  // "KORVANTA OK - … | …\n"
};

// The state now: every condition that holds counts, not only a new crossing. The budget's
// own conditions give way to `limits`' percentages.
CheckVerdict check_result(const MonitorView& view, const CheckLimits& limits);

// One UNKNOWN line of its own: a usage error, a failure before any figure.
std::string check_unknown_line(std::string_view text);

// A text on the plugin's line: one line of visible characters, without the bar that starts
// the performance data.
std::string check_text(std::string_view text);

// waybar's custom module, return-type json: text, tooltip, class and percentage. `budget` is
// the one the percentage comes from (the refresh's, or the last one known).
std::string status_waybar(const MonitorView& view, const std::optional<BudgetInfo>& budget);

// Pango markup's special characters escaped, every control made visible.
std::string pango_text(std::string_view text);

// One short tmux status line, coloured by the worst condition; no text from a server.
std::string status_tmux(const MonitorView& view, const std::optional<BudgetInfo>& budget);

}  // namespace korvanta
