// Alerts: the conditions worth telling the user about (a budget crossing, a forecast over the
// limit, a budget about to run out, a key near its limit, a spend spike, low availability),
// and the record, shared by every process of the program through alerts.json beside the
// store, of which of them have been told, so that each crossing is told exactly once.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/decimal.hpp"
#include "core/records/models.hpp"
#include "core/records/timestamp.hpp"

namespace korvanta {
struct Settings;
}

namespace korvanta::services {

struct DashboardData;

enum class AlertSeverity { info, warning, critical };

// "info", "warning" or "critical": the word commands and monitoring read.
std::string_view severity_word(AlertSeverity severity);

// The settings the conditions read (their rows are in the table of settings).
struct AlertSettings {
    std::vector<int> budget_thresholds{50, 90, 100};  // percent of the budget's limit
    Decimal spike_factor = Decimal::parse("3");
    Decimal spike_floor_rub = Decimal::parse("100");
    int availability_pct = 95;  // 0: no availability condition
};

// The alert settings of the table of settings; a value that does not read (a Settings
// filled by hand) keeps its default.
AlertSettings alert_settings(const Settings& settings);

// What one refresh knows. An absent figure is unknown (the gateway down, a static-token-only
// run, offline figures, no snapshot an hour ago): a condition on it keeps its state.
struct AlertInputs {
    Timestamp now{};
    std::optional<BudgetInfo> budget{};
    // What the limit is compared with: the forecast to the budget's reset (limit_forecast)
    std::optional<Decimal> forecast{};
    std::optional<Decimal> hour_spend{};  // the last hour's spend
    std::optional<std::vector<ApiKeyUsage>> keys{};
    std::optional<double> availability_pct{};  // the router's 24-hour availability
    // The stored days (any order; today's among them or not): the spike's baseline is the
    // median of the days before today among the 30 before it.
    std::vector<HistoryPoint> history{};
};

// The inputs one refresh gives: the figures of sources that answered, the forecast only from
// live month figures (the one the month panel shows), the hour's spend as the refresh worked
// it out; `history` is the store's days, passed through.
AlertInputs alert_inputs(const DashboardData& data, std::vector<HistoryPoint> history,
                         Timestamp now);

enum class ConditionState { holds, clear, unknown };

// One condition as a refresh sees it.
struct Condition {
    // budget:90, forecast, runout, spike, availability, or key:PREFIX:100; empty for a key's
    // condition that names its key below instead (read the id with condition_id).
    std::string id{};
    AlertSeverity severity = AlertSeverity::info;
    ConditionState state = ConditionState::unknown;
    // Russian, with its figures, for the notification and the command. A key's condition has
    // its texts (these three) only while it holds: ten thousand keys are read at every refresh.
    std::string text{};
    std::string value{};      // the figure compared, a plain decimal with a point ("" unknown)
    std::string threshold{};  // what it is compared with, the same form ("" none)
    // A key's condition as the evaluation gives it: the key's prefix, made visible, and the
    // threshold's percent (90 or 100). Ten thousand keys are read at every refresh, and their
    // ids are built only where one is read.
    std::string key{};
    int key_percent = 0;
    std::size_t key_index = 0;  // the key's place in the inputs' list
};

// Fills in the figures (value and threshold) of the key conditions that do not hold, which the
// evaluation leaves out, from the same inputs; for the screen that lists every condition.
void fill_key_figures(std::vector<Condition>& conditions, const AlertInputs& inputs);

// The condition's id: `id`, or a key's "key:PREFIX:N".
std::string condition_id(const Condition& condition);

// Every condition of the table, in the table's order. Pure: no clock, no file.
std::vector<Condition> evaluate_conditions(const AlertInputs& inputs,
                                           const AlertSettings& settings);

// When the budget's remainder runs out at the last hour's pace; absent when it does not
// within the month (or the reset), the pace is 0 or the figures are unknown.
std::optional<Timestamp> budget_runout(const AlertInputs& inputs);

// One alert that was (or is to be) sent.
struct Alert {
    std::string id{};
    AlertSeverity severity = AlertSeverity::info;
    std::string text{};
    std::string value{};
    Timestamp at{};
    std::string sender{};  // "dashboard" or "command" (status/check)
};

// What a refresh is to send: the new crossings, at most `max_commands` of them for the alert
// command and `max_notifications` for the screen and the terminal; the rest is counted in
// `more` ("Ещё N оповещений").
struct AlertDecision {
    std::vector<Alert> send;
    std::size_t more = 0;
    bool lock_timed_out = false;  // the lock was not had in time: nothing sent this refresh
    // Why nothing could be decided (the data directory takes no file, say), in the user's
    // words; empty when the record was read and written. Nothing is sent then.
    std::string error;
};

// The last known state, for the status bars and the alerts screen.
struct AlertRecord {
    std::vector<Alert> recent;  // the last 100 sent, newest first
    std::optional<BudgetInfo> last_budget;
    std::optional<Timestamp> last_budget_at;
};

// alerts.json and alerts.lock in the data directory. Every call opens, locks, reads, decides,
// writes whole and unlocks; nothing is kept between calls, so any number of processes share it.
// Never call it on the interface's event loop.
class AlertBook {
  public:
    static constexpr std::size_t MAX_COMMANDS = 10;
    static constexpr std::size_t MAX_NOTIFICATIONS = 5;

    explicit AlertBook(std::filesystem::path data_dir,
                       std::chrono::milliseconds lock_wait = std::chrono::seconds(2));

    // Marks the conditions seen at `now` and returns the crossings to send.
    AlertDecision decide(const std::vector<Condition>& conditions,
                         const std::optional<BudgetInfo>& budget, const Timestamp& now,
                         std::string_view sender);
    // Adds alerts sent outside the conditions (the alerts screen's test alert) to the record.
    void note_sent(const std::vector<Alert>& alerts);
    // The record as it stands; an unreadable file reads as empty.
    AlertRecord read() const;

    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
    std::filesystem::path lock_;
    std::chrono::milliseconds lock_wait_;
};

}  // namespace korvanta::services
