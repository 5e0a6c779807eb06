// Alerts on the interface: what the dashboard does with each refresh's crossings (the book's
// decision, notifications, the terminal's own notification and the user's command), and the
// alerts screen with the conditions as they stand and the last alerts sent.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/models.hpp"
#include "core/services/alerts.hpp"
#include "tui/tui.hpp"
#include "ui/figures.hpp"

namespace korvanta::ui {

// The book as the interface uses it: every call reads or writes the shared record, so it is
// only ever made in a task, never on the event loop. Tests give a fake.
class AlertLedger {
  public:
    virtual ~AlertLedger() = default;
    virtual services::AlertDecision decide(const std::vector<services::Condition>& conditions,
                                           const std::optional<BudgetInfo>& budget,
                                           const Timestamp& now, std::string_view sender) = 0;
    virtual void note_sent(const std::vector<services::Alert>& alerts) = 0;
    virtual services::AlertRecord read() const = 0;
};

// The record in the data directory (services::AlertBook).
std::shared_ptr<AlertLedger> book_ledger(std::filesystem::path data_dir);

// The ways an alert goes out besides the notification on the screen. Both are called on the
// interface thread; either may be empty (nothing goes that way).
struct AlertDelivery {
    // The terminal's own notification (an escape sequence or the bell).
    std::function<void(const services::Alert&)> terminal{};
    // The user's command, which blocks: the callee runs it in a task of its own.
    std::function<void(std::vector<services::Alert>)> command{};
};

// Notifications shown for one refresh's crossings; the rest are counted in one more.
inline constexpr std::size_t SHOWN_ALERTS = services::AlertBook::MAX_NOTIFICATIONS;

// "Ещё 3 оповещения": the Russian plural of the count.
std::string more_alerts_text(std::size_t count);
// Why a refresh sent nothing, told once per run of failures.
inline constexpr std::string_view ALERTS_NOT_SENT = "Оповещения не отправлены: ";
inline constexpr std::string_view ALERTS_LOCK_BUSY =
    "файл оповещений занят другим процессом, попробую при следующем обновлении";

// What a refresh found out about alerts, worked out in its task.
struct AlertOutcome {
    std::vector<services::Condition> conditions;
    std::optional<services::AlertDecision> decision;  // absent: the book was not asked
    std::vector<services::Alert> recent;              // newest first
    // Alerts another process sent since the alerts screen was last opened.
    std::size_t unseen = 0;
};

// The alert stage of a refresh, run on its thread after the figures are in: the conditions
// over the figures and the stored days, the book's decision, and the record read back.
struct AlertWork {
    std::shared_ptr<AlertLedger> ledger;
    services::AlertSettings settings{};
    // The stored days the spike's baseline needs; called in the task. Empty: none.
    std::function<std::vector<HistoryPoint>()> history{};

    AlertOutcome operator()(const services::DashboardData& data, const Timestamp& now,
                            const Timestamp& seen_since) const;
};

// The stage as a refresh's task runs it: at the refresh's own moment (its figures'), and with
// any failure but a stop turned into a decision that says why nothing was sent.
AlertOutcome run_alert_stage(const AlertWork& work, const services::DashboardData& data,
                             const Timestamp& seen_since);

// On the interface thread: each alert to send as a notification (information for info, an
// error for the graver ones) and through the terminal, at most SHOWN_ALERTS of them and one
// more_alerts_text for the rest; all of them to the command. A decision that could not be had
// is told once until one is had again (`failure_told` keeps that between refreshes).
void tell_decision(tui::App& app, const services::AlertDecision& decision,
                   const AlertDelivery& delivery, bool& failure_told);

// The dashboard's binding to the alerts screen, with the count of unseen ones after it.
inline constexpr std::string_view ALERTS_LABEL = "Оповещения";

// How many of the alerts were sent by another process (a command) after `since`.
std::size_t unseen_alerts(const std::vector<services::Alert>& recent, const Timestamp& since);

// ---------------------------------------------------------------- the screen's words

// "Бюджет 90 %", "Ключ sk-ab: 100 %", "Всплеск расходов", ...
std::string condition_name(const services::Condition& condition);
// "сработало", "в норме", "нет данных".
std::string condition_state_text(services::ConditionState state);
// "инфо", "внимание", "критично".
std::string severity_text(services::AlertSeverity severity);
// "дашборд", "команда".
std::string sender_text(std::string_view sender);
// A condition's value or threshold as the user reads it: money as money, hours, percent;
// "—" when unknown.
std::string condition_figure(const services::Condition& condition, const std::string& figure);

// "04.01 14:20" in the user's time zone.
std::string local_day_time(const Timestamp& at);
// A moment of the wall clock as a record's time.
Timestamp timestamp_of(std::chrono::system_clock::time_point at);

inline constexpr std::array<std::string_view, 4> CONDITION_COLUMNS{"Условие", "Состояние",
                                                                   "Значение", "Порог"};
inline constexpr std::array<std::string_view, 4> RECENT_COLUMNS{"Время", "Важность", "Текст",
                                                                "Отправитель"};
std::vector<std::string> condition_row(const services::Condition& condition);
std::vector<std::string> recent_row(const services::Alert& alert);

inline constexpr std::string_view TEST_ALERT_TEXT = "Проверка оповещений";
inline constexpr std::string_view TEST_ALERT_ID = "test";

// The alerts screen: the conditions of the last refresh and the record's last alerts, the
// newest first. It follows every refresh; `t` sends a test alert along every path that is set.
class AlertsScreen : public tui::Screen, public FollowsFigures {
  public:
    struct Hooks {
        std::shared_ptr<AlertLedger> ledger{};  // null: no record to read or write
        AlertDelivery delivery{};
        RefreshAction refresh{};
    };

    AlertsScreen(std::vector<services::Condition> conditions, Hooks hooks);

    // The record is being read (or the test alert written) in a task.
    bool loading() const { return loading_; }
    static constexpr const char* READ_GROUP = "alerts-book";

    void on_mount() override;
    void show_figures(const services::DashboardData& data) override;
    // A refresh's conditions and the record as it read it.
    void show_alerts(const AlertOutcome& outcome);

    void action_back();
    void action_refresh();
    void action_test();

  private:
    void compose();
    void fill_conditions();
    void fill_recent();
    void read_book();
    void read_again();

    std::vector<services::Condition> conditions_;
    std::vector<services::Alert> recent_;
    Hooks hooks_;
    bool loading_ = false;
    bool reread_ = false;  // a refresh's record came while the screen's own read ran
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    tui::DataTable* conditions_table_ = nullptr;
    tui::DataTable* recent_table_ = nullptr;
    tui::Static* recent_note_ = nullptr;
};

}  // namespace korvanta::ui
