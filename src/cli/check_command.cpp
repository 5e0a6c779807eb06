/*
 * Checks how far the spend has gone against typed limits and answers with one line on standard
 * output and an exit status. The three option strings are turned into CheckLimits first, and a bad
 * one ends the command there, before settings are loaded. Then report_figures runs the callback,
 * which fills a MonitorView from the figures, and check_result turns view and limits into the line
 * and the state. Failures on either path print an UNKNOWN line as well as a message on standard
 * error.
 */
#include "cli/check_command.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/errors.hpp"
#include "core/files/console.hpp"
#include "core/files/syserror.hpp"
#include "core/services/monitoring.hpp"

namespace korvanta::cli {

namespace {

// Percentages up to this are accepted; beyond it a threshold is a typing mistake.
constexpr int MAX_PERCENT = 10000;
constexpr int MAX_AGE_MINUTES = 366 * 24 * 60;

// Not derived from std::exception, so the general handler in check_command would miss it: throw it
// only inside the first try block.
struct UsageError {
    std::string text;
};

// Empty text fails, which is what makes percent_option refuse "5." and ".5".
bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "90", "92.5": a plain number of percent, no sign or exponent.
Decimal percent_option(std::string_view name, const std::string& value) {
    // Splits at the first point only: "1.2.3" leaves "2.3" on the right, which is not all digits
    // and is refused.
    const std::size_t point = value.find('.');
    const bool plain = point == std::string::npos
                           ? all_digits(value)
                           : all_digits(std::string_view(value).substr(0, point)) &&
                                 all_digits(std::string_view(value).substr(point + 1));
    if (plain && value.size() <= 12) {
        const Decimal pct = Decimal::parse(value);
        if (pct <= Decimal(MAX_PERCENT)) {
            return pct;
        }
    }
    throw UsageError{std::string(name) + ": нужно число процентов от 0 до " +
                     std::to_string(MAX_PERCENT) + ", а не «" + visible(value) + "»"};
}

std::int64_t max_age_option(const std::string& value) {
    // Seven digits fit an int, so std::stoi cannot throw here; the range test then refuses values
    // such as 9999999.
    if (all_digits(value) && value.size() <= 7) {
        const int minutes = std::stoi(value);
        if (minutes >= 1 && minutes <= MAX_AGE_MINUTES) {
            // Widened before multiplying; "30" gives 1800 seconds.
            return std::int64_t{minutes} * 60;
        }
    }
    throw UsageError{"--max-age: нужно целое число минут от 1 до " +
                     std::to_string(MAX_AGE_MINUTES) + ", а не «" + visible(value) + "»"};
}

// Adds no line break of its own. The flush sends the line out before anything that follows on
// standard error.
void write_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int check_usage_error(const std::string& text) {
    write_line(check_unknown_line("неверные параметры: " + text));
    eprintln("Ошибка: " + visible(text));
    return CHECK_UNKNOWN;
}

int check_command(const CheckOptions& options, const AlertDelivery& deliver) {
    CheckLimits limits;
    try {
        limits.warning_pct = percent_option("--warning", options.warning);
        limits.critical_pct = percent_option("--critical", options.critical);
        limits.max_age_seconds = max_age_option(options.max_age);
        // Equal thresholds pass. Both strings have been through percent_option by now, so they
        // hold only digits and a point and go into the message as typed.
        if (limits.warning_pct > limits.critical_pct) {
            throw UsageError{"порог --warning (" + options.warning + ") выше --critical (" +
                             options.critical + ")"};
        }
    } catch (const UsageError& error) {
        return check_usage_error(error.text);
    }
    try {
        const Settings settings = load_settings();
        if (const auto notice = environment_notice(settings)) {
            eprintln(*notice);
        }
        const services::AlertSettings alerts = services::alert_settings(settings);
        limits.availability_pct = alerts.availability_pct;
        return report_figures(
            options.refresh, settings,
            [&](const FiguresSeen* seen) -> int {
                MonitorView view;
                // Without figures this stays as asked; with them it tells whether fresh data
                // really came.
                view.refreshed = options.refresh;
                if (seen != nullptr) {
                    // Points into what the callback was given, so the view must not outlive this
                    // call.
                    view.figures = &seen->figures;
                    view.availability_pct = seen->alert_inputs.availability_pct;
                    // Every condition that holds now, whether told before or not.
                    view.conditions = services::evaluate_conditions(seen->alert_inputs, alerts);
                    view.refreshed = seen->fresh != nullptr;
                }
                const CheckVerdict result = check_result(view, limits);
                write_line(result.line);
                return static_cast<int>(result.state);
            },
            deliver);
    } catch (const std::exception& e) {
        const std::string text = "ошибка: " + visible(error_text(e), NulAs::caret);
        write_line(check_unknown_line(text));
        eprintln("Ошибка: " + visible(error_text(e), NulAs::caret));
    }
    return CHECK_UNKNOWN;
}

}  // namespace korvanta::cli
