/*
 * Turns a monitor view into text for three readers: a monitoring check with a state and
 * performance data, a JSON object for waybar, and a coloured line for tmux. All three first reduce
 * the view's conditions to those that hold, and the worst severity among them picks the state,
 * class or colour. The check judges the budget itself against the caller's limits, while the two
 * status bars take the budget conditions as the view gives them. The check answers even when the
 * view has no figures; the status functions read the figures at once, so their callers must supply
 * them.
 */
#include "core/services/monitoring.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

namespace korvanta {

namespace {

using services::AlertSeverity;
using services::Condition;
using services::ConditionState;

// Beyond this many integer digits a figure is no number a reader's float keeps exactly, and
// the plugin's line would grow without bound: such a figure is left out as unknown.
constexpr std::size_t MAX_INTEGER_DIGITS = 30;

// An amount as performance data wants it: plain notation with a point, to the kopeck.
std::optional<std::string> plain_amount(const Decimal& amount) {
    const Decimal::Parts p = amount.quantize_cents().parts();
    std::string digits = p.digits;
    std::string out;
    if (p.exponent >= 0) {
        // The length is tested before the zeros are appended, so a huge exponent cannot make a
        // huge string: 3 digits with exponent 28 count as 31 and give no value.
        if (digits.size() + static_cast<std::size_t>(p.exponent) > MAX_INTEGER_DIGITS) {
            return std::nullopt;
        }
        out = digits + std::string(static_cast<std::size_t>(p.exponent), '0');
    } else {
        const auto fraction = static_cast<std::size_t>(-p.exponent);
        // Pads with zeros until one digit stands before the point: digits "5" with exponent -2
        // become "005", which the split below turns into "0.05".
        if (digits.size() <= fraction) {
            digits.insert(0, fraction - digits.size() + 1, '0');
        }
        if (digits.size() - fraction > MAX_INTEGER_DIGITS) {
            return std::nullopt;
        }
        out = digits.substr(0, digits.size() - fraction) + "." +
              digits.substr(digits.size() - fraction);
    }
    // A small negative amount can round to zero and keep its sign; the test for any character
    // other than '0' and '.' makes it "0.00", not "-0.00".
    const bool zero = out.find_first_not_of("0.") == std::string::npos;
    return p.negative && !zero ? "-" + out : out;
}

// A percentage to one decimal, with a point; absent when it is no finite number.
std::optional<std::string> one_decimal(double value) {
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.1f", value);
    // snprintf returns the length the full text would need, so a result of 64 or more means the
    // buffer holds a cut number, which is dropped rather than shown.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Goes through the decimal's text, so a value too large for a double comes back as infinity.
// Callers must allow for that: one_decimal gives no value and whole_percent gives 100.
double as_double(const Decimal& value) {
    return std::strtod(value.to_string().c_str(), nullptr);
}

// "3,7 %": the Russian form of a percentage.
std::string percent_text(const std::string& with_point) {
    std::string out = with_point;
    std::replace(out.begin(), out.end(), '.', ',');
    return out + " %";
}

std::string threshold_text(const Decimal& value) {
    return percent_text(value.to_string());
}

// Gives severities an explicit order for worst, so the comparison does not depend on how the
// enumerators are declared.
int rank(AlertSeverity severity) {
    switch (severity) {
        case AlertSeverity::info:
            return 0;
        case AlertSeverity::warning:
            return 1;
        case AlertSeverity::critical:
            return 2;
    }
    return 0;
}

// One reason to report, taken from a condition of the view or, in check_result, from the budget
// thresholds.
struct Holding {
    AlertSeverity severity;
    std::string text;
};

// The worst severity among `holding`, info when none holds.
AlertSeverity worst(const std::vector<Holding>& holding) {
    AlertSeverity out = AlertSeverity::info;
    for (const Holding& h : holding) {
        if (rank(h.severity) > rank(out)) {
            out = h.severity;
        }
    }
    return out;
}

// Keeps the view's order. With skip_budget, conditions whose id starts with "budget:" are left
// out, because check_result adds its own budget entry and the two could otherwise both appear with
// different thresholds.
std::vector<Holding> holding_conditions(const std::vector<Condition>& conditions,
                                        bool skip_budget) {
    std::vector<Holding> out;
    for (const Condition& c : conditions) {
        if (c.state != ConditionState::holds || (skip_budget && c.id.starts_with("budget:"))) {
            continue;
        }
        out.push_back({c.severity, c.text});
    }
    return out;
}

// Collects entries of the form 'label'=value, unit, rest, separated by single spaces. The label is
// written as given, so it must contain no quote, and rest must bring its own leading semicolon.
class PerfData {
  public:
    void add(std::string_view label, const std::optional<std::string>& value, std::string_view unit,
             std::string_view rest) {
        // An unknown figure drops its whole entry, label included, so a reader sees a gap rather
        // than a false zero.
        if (!value) {
            return;
        }
        if (!out_.empty()) {
            out_ += ' ';
        }
        out_ += '\'';
        out_ += label;
        out_ += "'=";
        out_ += *value;
        out_ += unit;
        out_ += rest;
    }
    const std::string& text() const { return out_; }

  private:
    std::string out_;
};

std::string perf_data(const MonitorView& view, const CheckLimits& limits) {
    PerfData perf;
    const StatusFigures& f = *view.figures;
    const auto amount = [&](std::string_view label, const std::optional<Decimal>& value) {
        perf.add(label, value ? plain_amount(*value) : std::nullopt, "", ";;;0");
    };
    amount("month_rub", f.month_rub);
    amount("today_rub", f.today_rub);
    amount("forecast_rub", f.forecast_rub);
    amount("hour_rub", f.hour_rub);
    if (f.budget) {
        if (const auto pct = budget_percent(*f.budget)) {
            perf.add("budget_pct", one_decimal(as_double(*pct)), "%",
                     ";" + limits.warning_pct.to_string() + ";" + limits.critical_pct.to_string() +
                         ";0;100");
        }
    }
    // A limit of 0 or below leaves the warning field empty, which means no threshold; a written 0
    // would be read as one.
    if (view.availability_pct) {
        const std::string warn =
            limits.availability_pct > 0 ? std::to_string(limits.availability_pct) : "";
        perf.add("availability_pct", one_decimal(*view.availability_pct), "%",
                 ";" + warn + ";;0;100");
    }
    perf.add("age_s", std::to_string(f.age_seconds), "s",
             ";;" + std::to_string(limits.max_age_seconds) + ";0");
    return perf.text();
}

// Only the text goes through check_text. The performance data is added after it, so the bar
// written here is the first in the line and marks where that data starts.
std::string check_line(CheckState state, std::string_view text, const std::string& perf) {
    std::string line = "KORVANTA ";
    line += check_word(state);
    line += " - ";
    line += check_text(text);
    if (!perf.empty()) {
        line += " | " + perf;
    }
    return line + "\n";
}

CheckState state_of(AlertSeverity severity) {
    switch (severity) {
        case AlertSeverity::info:
            return CheckState::ok;
        case AlertSeverity::warning:
            return CheckState::warning;
        case AlertSeverity::critical:
            return CheckState::critical;
    }
    return CheckState::ok;
}

// Takes only entries of exactly this severity: with one critical and two warnings holding, the
// check's line names the critical one alone.
std::string joined(const std::vector<Holding>& holding, AlertSeverity severity) {
    std::string out;
    for (const Holding& h : holding) {
        if (h.severity == severity) {
            if (!out.empty()) {
                out += "; ";
            }
            out += h.text;
        }
    }
    return out;
}

// The budget's share of the limit as a status bar shows it: a whole percent for waybar's
// icons, which it picks from 0 to 100.
std::optional<int> whole_percent(const std::optional<BudgetInfo>& budget) {
    if (!budget) {
        return std::nullopt;
    }
    const auto pct = budget_percent(*budget);
    if (!pct) {
        return std::nullopt;
    }
    const double value = as_double(*pct);
    if (!std::isfinite(value)) {
        return 100;
    }
    // Rounding down keeps 99.9 at 99, so 100 appears only once the limit is reached. The clamp
    // must come before the cast, since converting a double outside the range of int is undefined.
    return static_cast<int>(std::clamp(std::floor(value), 0.0, 100.0));
}

std::optional<std::string> budget_line(const std::optional<BudgetInfo>& budget) {
    if (!budget) {
        return std::nullopt;
    }
    const auto pct = budget_percent(*budget);
    if (!pct) {
        return std::nullopt;
    }
    const auto shown = one_decimal(as_double(*pct));
    return shown ? std::optional(percent_text(*shown)) : std::nullopt;
}

}  // namespace

// Not capped at 100: 1200 spent of 1000 gives 120. A zero limit has no share, and the early return
// also keeps the division from a zero divisor.
std::optional<Decimal> budget_percent(const BudgetInfo& budget) {
    if (budget.spend_limit_rub().is_zero()) {
        return std::nullopt;
    }
    return (budget.spend_rub() * Decimal(100)).divided_by(budget.spend_limit_rub());
}

std::string_view check_word(CheckState state) {
    switch (state) {
        case CheckState::ok:
            return "OK";
        case CheckState::warning:
            return "WARNING";
        case CheckState::critical:
            return "CRITICAL";
        case CheckState::unknown:
            return "UNKNOWN";
    }
    return "UNKNOWN";
}

// Replacing single bytes is sound in UTF-8 text, since the byte of '|' never occurs inside a
// multi-byte character.
std::string check_text(std::string_view text) {
    std::string out = visible(text, NulAs::caret);
    // The first bar begins the performance data: one in the text would cut it there.
    std::replace(out.begin(), out.end(), '|', '/');
    return out;
}

std::string check_unknown_line(std::string_view text) {
    return check_line(CheckState::unknown, text, {});
}

// The order of the tests decides the answer. Missing figures, then figures older than the limit,
// end in unknown before any condition is looked at, so old data cannot raise a warning or report
// OK. An age equal to the limit still passes.
CheckVerdict check_result(const MonitorView& view, const CheckLimits& limits) {
    if (view.figures == nullptr) {
        return {CheckState::unknown,
                check_unknown_line(view.refreshed
                                       ? "нет данных: обновление их не получило, а в кэше "
                                         "ничего нет"
                                       : "нет сохранённых данных (их получит check --refresh)")};
    }
    const StatusFigures& f = *view.figures;
    const std::string perf = perf_data(view, limits);
    if (f.age_seconds > limits.max_age_seconds) {
        return {CheckState::unknown,
                check_line(CheckState::unknown,
                           "данные устарели: " + age_text(f.age_seconds) + " (допустимо " +
                               std::to_string(limits.max_age_seconds / 60) + " мин)",
                           perf)};
    }

    std::vector<Holding> holding = holding_conditions(view.conditions, true);
    if (f.budget) {
        if (const auto pct = budget_percent(*f.budget)) {
            const std::string spent = "бюджет израсходован на " +
                                      percent_text(one_decimal(as_double(*pct)).value_or("?"));
            // Critical is tested first so that one budget entry at most is added: with limits 80
            // and 95, a share of 96 is critical only. The exact decimal is compared, not the
            // rounded text, so 79.96 appears as 80.0 in the performance data yet stays below 80.
            if (*pct >= limits.critical_pct) {
                holding.push_back(
                    {AlertSeverity::critical,
                     spent + " (критический порог " + threshold_text(limits.critical_pct) + ")"});
            } else if (*pct >= limits.warning_pct) {
                holding.push_back({AlertSeverity::warning,
                                   spent + " (порог " + threshold_text(limits.warning_pct) + ")"});
            }
        }
    }
    const AlertSeverity severity = worst(holding);
    // Conditions of info severity do not reach the line; the month's spending stands there
    // instead.
    std::string text = severity == AlertSeverity::info
                           ? "расходы за месяц " + format_rub(f.month_rub)
                           : joined(holding, severity);
    if (f.offline) {
        text += " · офлайн";
    }
    if (!view.refreshed) {
        text += " · бюджет и ключи неизвестны без --refresh";
    }
    const CheckState state = state_of(severity);
    return {state, check_line(state, text, perf)};
}

// Must be applied exactly once to raw text: a second pass would turn "&lt;" into "&amp;lt;" and
// show the entity itself.
std::string pango_text(std::string_view text) {
    const std::string shown = visible(text, NulAs::caret);
    std::string out;
    out.reserve(shown.size());
    for (const char c : shown) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string status_waybar(const MonitorView& view, const std::optional<BudgetInfo>& budget) {
    const StatusFigures& f = *view.figures;
    const std::vector<Holding> holding = holding_conditions(view.conditions, false);
    const AlertSeverity severity = worst(holding);

    std::string text = format_rub(f.month_rub);
    const auto budget_shown = budget_line(budget);
    if (budget_shown) {
        text += " · " + *budget_shown;
    }
    std::string tooltip = status_text(f);
    // Each later line brings its own leading line break, so one left here would show as an empty
    // row.
    while (!tooltip.empty() && tooltip.back() == '\n') {
        tooltip.pop_back();
    }
    std::string tip = pango_text(tooltip);
    // budget_shown has a value only when budget has one, so budget can be dereferenced without a
    // test of its own.
    if (budget_shown) {
        tip +=
            "\n" + pango_text("Бюджет: " + *budget_shown + " (" + format_rub(budget->spend_rub()) +
                              " из " + format_rub(budget->spend_limit_rub()) + ")");
    }
    // Lists every holding condition, info ones included, unlike the check's line, which keeps to
    // the worst severity.
    for (const Holding& h : holding) {
        tip += "\n" + pango_text(h.text);
    }
    const std::string_view css = severity == AlertSeverity::critical  ? "critical"
                                 : severity == AlertSeverity::warning ? "warning"
                                                                      : "ok";
    // The markup escaping is done before json_string, because waybar undoes them in the opposite
    // order: it parses the JSON first and then the markup.
    std::string out = "{\"text\":" + json_string(pango_text(text));
    out += ",\"tooltip\":" + json_string(tip);
    out += ",\"class\":" + json_string(css);
    // Without a budget, or with a zero limit, the member is left out rather than sent as 0, which
    // would look like an unspent budget.
    if (const auto pct = whole_percent(budget)) {
        out += ",\"percentage\":" + std::to_string(*pct);
    }
    return out + "}\n";
}

std::string status_tmux(const MonitorView& view, const std::optional<BudgetInfo>& budget) {
    const StatusFigures& f = *view.figures;
    std::string text = format_rub(f.month_rub);
    if (const auto shown = budget_line(budget)) {
        text += " · " + *shown;
    }
    if (f.stale) {
        text += " · устарело";
    }
    if (f.offline) {
        text += " · офлайн";
    }
    // Only the program's own figures reach the line, and tmux expands a '#' in it.
    std::string line;
    for (const char c : text) {
        line += c;
        if (c == '#') {
            line += '#';
        }
    }
    // The colour codes are added after the doubling of '#'; doubled themselves, they would show as
    // text instead of setting a colour. The closing default code keeps the colour from running
    // into the rest of the bar.
    switch (worst(holding_conditions(view.conditions, false))) {
        case AlertSeverity::critical:
            return "#[fg=red]" + line + "#[default]\n";
        case AlertSeverity::warning:
            return "#[fg=yellow]" + line + "#[default]\n";
        case AlertSeverity::info:
            break;
    }
    return line + "\n";
}

}  // namespace korvanta
