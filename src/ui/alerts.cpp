/*
 * Turns dashboard figures into alerts, tells the user about them and shows them on a screen.
 * run_alert_stage evaluates the conditions and lets the ledger decide what to send; tell_decision
 * passes that decision to the interface and the delivery hooks, and AlertsScreen::show_alerts puts
 * the same outcome into two tables. The screen also reads the ledger itself, in tasks whose
 * callbacks refill the table of sent alerts. loading_ and reread_ settle what happens when an
 * outcome arrives during such a read. The functions in between turn conditions and alerts into the
 * Russian words of the table cells.
 */
#include "ui/alerts.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "ui/dashboard.hpp"

namespace korvanta::ui {

using services::Alert;
using services::AlertSeverity;
using services::Condition;
using services::ConditionState;

namespace {

// Puts the AlertLedger interface over an AlertBook held by value. It adds no locking of its own.
class BookLedger final : public AlertLedger {
  public:
    explicit BookLedger(std::filesystem::path data_dir) : book_(std::move(data_dir)) {}

    services::AlertDecision decide(const std::vector<Condition>& conditions,
                                   const std::optional<BudgetInfo>& budget, const Timestamp& now,
                                   std::string_view sender) override {
        return book_.decide(conditions, budget, now, sender);
    }
    void note_sent(const std::vector<Alert>& alerts) override { book_.note_sent(alerts); }
    services::AlertRecord read() const override { return book_.read(); }

  private:
    services::AlertBook book_;
};

}  // namespace

// Ownership is shared because the screen's tasks copy the pointer: the ledger then lives until a
// running task is done with it, even if the screen has gone.
std::shared_ptr<AlertLedger> book_ledger(std::filesystem::path data_dir) {
    return std::make_shared<BookLedger>(std::move(data_dir));
}

// Picks the Russian plural form by the last digit, with 11 to 14 as the exception: 21 takes
// "оповещение", 3 takes "оповещения", 5 and 12 take "оповещений".
std::string more_alerts_text(std::size_t count) {
    // The last two digits, not the tens digit: 111 gives 11 and so keeps "оповещений" although it
    // ends in 1.
    const std::size_t tens = count % 100;
    const std::size_t ones = count % 10;
    const char* word = "оповещений";
    if (tens < 11 || tens > 14) {
        if (ones == 1) {
            word = "оповещение";
        } else if (ones >= 2 && ones <= 4) {
            word = "оповещения";
        }
    }
    return "Ещё " + std::to_string(count) + " " + word;
}

// Counts what the command sent strictly after `since`; an alert stamped exactly `since` counts as
// seen, and the dashboard's own alerts are left out.
std::size_t unseen_alerts(const std::vector<Alert>& recent, const Timestamp& since) {
    return static_cast<std::size_t>(
        std::count_if(recent.begin(), recent.end(),
                      [&](const Alert& a) { return a.sender == "command" && a.at > since; }));
}

// Both history and ledger are optional. Without history the conditions are evaluated on an empty
// list of days; without a ledger the decision stays unset, which show_alerts takes as a sign to
// leave its list of sent alerts alone. Exceptions are left to run_alert_stage.
AlertOutcome AlertWork::operator()(const services::DashboardData& data, const Timestamp& now,
                                   const Timestamp& seen_since) const {
    AlertOutcome out;
    std::vector<HistoryPoint> days;
    if (history) {
        days = history();
    }
    const services::AlertInputs inputs = services::alert_inputs(data, std::move(days), now);
    out.conditions = services::evaluate_conditions(inputs, settings);
    if (ledger) {
        out.decision = ledger->decide(out.conditions, inputs.budget, now, "dashboard");
        // Read after deciding, so that whatever the decision wrote to the record is in the list
        // too.
        out.recent = ledger->read().recent;
        out.unseen = unseen_alerts(out.recent, seen_since);
    }
    // The screen lists every key's figures, not only those of the keys that crossed.
    services::fill_key_figures(out.conditions, inputs);
    return out;
}

// Takes the time of the figures as "now", and the clock only when the data carries no time. A
// failure becomes a decision holding the error text, so tell_decision can report it like any
// other.
AlertOutcome run_alert_stage(const AlertWork& work, const services::DashboardData& data,
                             const Timestamp& seen_since) {
    const Timestamp now = data.updated_at ? *data.updated_at : Timestamp::now_utc();
    try {
        return work(data, now, seen_since);
    } catch (const Cancelled&) {
        // Cancellation is passed on to the caller; it is not a failure to tell the user about.
        throw;
    } catch (const std::exception& e) {
        AlertOutcome out;
        // The decision is optional and must exist before its error can be set.
        out.decision = services::AlertDecision{};
        out.decision->error = e.what();
        return out;
    }
}

// The caller keeps failure_told between calls. It mutes a repeated failure: the first one is
// shown, later ones stay silent until a decision succeeds and resets the flag.
void tell_decision(tui::App& app, const services::AlertDecision& decision,
                   const AlertDelivery& delivery, bool& failure_told) {
    if (decision.lock_timed_out || !decision.error.empty()) {
        if (!failure_told) {
            app.notify(std::string(ALERTS_NOT_SENT) + (decision.error.empty()
                                                           ? std::string(ALERTS_LOCK_BUSY)
                                                           : visible(decision.error)),
                       tui::Severity::Error);
        }
        failure_told = true;
        return;
    }
    failure_told = false;
    const std::size_t shown = std::min(decision.send.size(), SHOWN_ALERTS);
    for (std::size_t i = 0; i < shown; ++i) {
        const Alert& alert = decision.send[i];
        // Warning and critical share the Error look here; only info is shown as information.
        app.notify(alert.text, alert.severity == AlertSeverity::info ? tui::Severity::Information
                                                                     : tui::Severity::Error);
        if (delivery.terminal) {
            delivery.terminal(alert);
        }
    }
    // Counts the alerts past the display limit plus those the decision only counted. If the limit
    // were 3, with 5 to send and `more` at 2, this gives 5 - 3 + 2 = 4. `shown` never exceeds the
    // size, so the unsigned subtraction cannot wrap.
    if (const std::size_t rest = decision.send.size() - shown + decision.more; rest > 0) {
        app.notify(more_alerts_text(rest), tui::Severity::Information);
    }
    // The command gets the whole list in one call, including alerts past the display limit, while
    // the terminal hook gets the shown ones one by one.
    if (delivery.command && !decision.send.empty()) {
        delivery.command(decision.send);
    }
}

// ---------------------------------------------------------------- the screen's words

namespace {

// substr stops at the end of the text, so a text shorter than the head simply compares unequal.
bool starts_with(std::string_view text, std::string_view head) {
    return text.substr(0, head.size()) == head;
}

// "17.3333" as "17,3": a plain decimal with at most one digit after its comma.
std::string one_decimal(const std::string& plain) {
    const std::size_t point = plain.find('.');
    if (point == std::string::npos) {
        return plain;
    }
    std::string out = plain.substr(0, point);
    // Cuts instead of rounding: "17.39" gives "17,3". A zero as first digit drops the comma as
    // well, so "17.04" gives "17".
    if (point + 1 < plain.size() && plain[point + 1] != '0') {
        out += ",";
        out += plain[point + 1];
    }
    return out;
}

// Keeps every digit, unlike one_decimal.
std::string with_comma(std::string plain) {
    std::replace(plain.begin(), plain.end(), '.', ',');
    return plain;
}

}  // namespace

std::string condition_name(const Condition& condition) {
    const std::string whole_id = services::condition_id(condition);
    // The view points into whole_id, which must therefore be a named local: a view of the returned
    // temporary would dangle.
    const std::string_view id = whole_id;
    if (starts_with(id, "budget:")) {
        return "Бюджет " + visible(id.substr(7)) + " %";
    }
    if (starts_with(id, "key:")) {
        const std::string_view rest = id.substr(4);
        // Splits at the last colon, since the key's own name may contain some: "key:a:b:90" leaves
        // "a:b:90" and becomes "Ключ a:b: 90 %".
        const std::size_t colon = rest.rfind(':');
        if (colon != std::string_view::npos) {
            return "Ключ " + visible(rest.substr(0, colon)) + ": " +
                   visible(rest.substr(colon + 1)) + " %";
        }
    }
    if (id == "forecast") {
        return "Прогноз выше бюджета";
    }
    if (id == "runout") {
        return "Бюджет на исходе";
    }
    if (id == "spike") {
        return "Всплеск расходов";
    }
    if (id == "availability") {
        return "Доступность";
    }
    // Ids of no known form, including a "key:" id without a second colon, are shown as they are.
    return visible(id);
}

std::string condition_state_text(ConditionState state) {
    switch (state) {
        case ConditionState::holds:
            return "сработало";
        case ConditionState::clear:
            return "в норме";
        case ConditionState::unknown:
            return "нет данных";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state is not handled.
    return "нет данных";
}

std::string severity_text(AlertSeverity severity) {
    switch (severity) {
        case AlertSeverity::info:
            return "инфо";
        case AlertSeverity::warning:
            return "внимание";
        case AlertSeverity::critical:
            return "критично";
    }
    return "инфо";
}

std::string sender_text(std::string_view sender) {
    if (sender == "dashboard") {
        return "дашборд";
    }
    if (sender == "command") {
        return "команда";
    }
    return visible(sender);
}

// The figure is text whose unit depends on the condition: "17.3333" reads "17,3 ч" for runout,
// "99.5" reads "99,5 %" for availability, and the rest are roubles.
std::string condition_figure(const Condition& condition, const std::string& figure) {
    if (figure.empty()) {
        return "—";
    }
    if (condition.id == "runout") {
        return one_decimal(figure) + " ч";
    }
    if (condition.id == "availability") {
        return with_comma(figure) + " %";
    }
    try {
        return format_rub(Decimal::parse(figure));
    } catch (const ParseError&) {
        // A figure that is no decimal is still shown, so one odd value does not keep the table
        // from being filled.
        return visible(figure);
    }
}

std::string local_day_time(const Timestamp& at) {
    // "15.12.2026 14:03" without its year.
    std::string full = local_date_time(at);
    // Length 16 and a dot at index 5 identify the expected form; erasing five characters from
    // there removes ".2026". Text of another form is returned whole.
    if (full.size() == 16 && full[5] == '.') {
        full.erase(5, 5);
    }
    return full;
}

// The tick of system_clock differs between platforms, so the time is cast to microseconds
// explicitly.
Timestamp timestamp_of(std::chrono::system_clock::time_point at) {
    return Timestamp::from_sys(std::chrono::time_point_cast<std::chrono::microseconds>(at));
}

// The cells follow the order of CONDITION_COLUMNS; the state must stay second, because
// fill_conditions styles cell 1.
std::vector<std::string> condition_row(const Condition& condition) {
    return {condition_name(condition), condition_state_text(condition.state),
            condition_figure(condition, condition.value),
            condition_figure(condition, condition.threshold)};
}

std::vector<std::string> recent_row(const Alert& alert) {
    // The record is a file any process (or person) may have written.
    return {local_day_time(alert.at), severity_text(alert.severity), visible(alert.text),
            sender_text(alert.sender)};
}

// ---------------------------------------------------------------- the screen

namespace {

using tui::Edges;

constexpr int MIN_TABLE_ROWS = 1 + 3;  // the header and three rows

tui::Style severity_style(AlertSeverity severity) {
    switch (severity) {
        case AlertSeverity::info:
            return {};
        case AlertSeverity::warning:
            return tui::bold();
        case AlertSeverity::critical:
            return tui::combine(tui::red(), tui::bold());
    }
    return {};
}

// Severity colours a condition only while it holds: a critical one that is clear is drawn plain.
tui::Style state_style(const Condition& condition) {
    if (condition.state == ConditionState::holds) {
        return severity_style(condition.severity);
    }
    return condition.state == ConditionState::unknown ? tui::dim() : tui::Style{};
}

// Pairs labels with kinds by position. The index is not checked, so `kinds` must not have more
// than four entries.
void add_columns(tui::DataTable& table, const std::array<std::string_view, 4>& labels,
                 std::initializer_list<tui::ColumnKind> kinds) {
    std::size_t i = 0;
    for (const tui::ColumnKind kind : kinds) {
        table.add_column(std::string(labels[i++]), kind);
    }
}

}  // namespace

AlertsScreen::AlertsScreen(std::vector<Condition> conditions, Hooks hooks)
    : Screen("alerts"), conditions_(std::move(conditions)), hooks_(std::move(hooks)) {
    compose();
    bind(tui::Key::named(tui::Key::Code::Escape), "back", "Назад", true, [this] { action_back(); });
    // The key is bound only when the hook is set, which is why action_refresh calls the hook
    // unchecked.
    if (hooks_.refresh) {
        bind(tui::Key::chr(U'r'), "refresh", "Обновить", true, [this] { action_refresh(); });
    }
    bind(tui::Key::chr(U't'), "test", "Проверить", true, [this] { action_test(); });
}

// The widget tree owns what emplace creates; the member pointers only refer to it and are valid as
// long as those children stay in the tree.
void AlertsScreen::compose() {
    auto& title = emplace<tui::Static>("alerts-title");
    title.set_text("Оповещения");
    title.style() = {.margin = Edges{.top = 1}, .text = tui::bold()};
    auto& now_title = emplace<tui::Static>("alerts-now-title");
    now_title.set_text("Условия сейчас");
    now_title.style() = {.margin = Edges{.top = 1}, .text = tui::dim()};
    conditions_table_ = &emplace<tui::DataTable>("alerts-conditions");
    conditions_table_->style() = {.height = tui::fr(1), .min_height = MIN_TABLE_ROWS};
    add_columns(*conditions_table_, CONDITION_COLUMNS,
                {tui::ColumnKind::Text, tui::ColumnKind::Text, tui::ColumnKind::Figure,
                 tui::ColumnKind::Figure});
    auto& recent_title = emplace<tui::Static>("alerts-recent-title");
    recent_title.set_text("Последние отправленные");
    recent_title.style() = {.margin = Edges{.top = 1}, .text = tui::dim()};
    recent_note_ = &emplace<tui::Static>("alerts-recent-note");
    recent_table_ = &emplace<tui::DataTable>("alerts-recent");
    recent_table_->style() = {.height = tui::fr(1), .min_height = MIN_TABLE_ROWS};
    // The time is a figure; the severity and the sender are short words, the text shrinks.
    add_columns(*recent_table_, RECENT_COLUMNS,
                {tui::ColumnKind::Figure, tui::ColumnKind::Text, tui::ColumnKind::Text,
                 tui::ColumnKind::Text});
    // The steps point at the children, so they are set once all exist. Each margin frees one row:
    // with two rows missing, the blank rows above the two table headings go and the title keeps
    // its own. After the margins, the sent alerts lose rows before the conditions do.
    root().give_way({tui::margin_of(&recent_title), tui::margin_of(&now_title),
                     tui::margin_of(&title), tui::rows_of(recent_table_),
                     tui::rows_of(conditions_table_)});
}

void AlertsScreen::fill_conditions() {
    // Saved before the table is cleared, so a refill does not move the user's place.
    const int cursor = conditions_table_->cursor_row();
    conditions_table_->clear();
    for (const Condition& condition : conditions_) {
        std::vector<tui::Style> styles(CONDITION_COLUMNS.size());
        styles[1] = state_style(condition);
        conditions_table_->add_row(condition_row(condition), std::move(styles));
    }
    if (conditions_table_->row_count() > 0) {
        // Keeps the cursor on an existing row: cursor 5 with three rows left becomes 2. An empty
        // table has no row to put it on.
        conditions_table_->set_cursor(std::min(cursor, conditions_table_->row_count() - 1));
    }
}

// Must run after every change of recent_ or loading_, since the note below depends on both.
void AlertsScreen::fill_recent() {
    const int cursor = recent_table_->cursor_row();
    recent_table_->clear();
    for (const Alert& alert : recent_) {
        std::vector<tui::Style> styles(RECENT_COLUMNS.size());
        styles[1] = severity_style(alert.severity);
        recent_table_->add_row(recent_row(alert), std::move(styles));
    }
    if (recent_table_->row_count() > 0) {
        recent_table_->set_cursor(std::min(cursor, recent_table_->row_count() - 1));
    }
    // While a read is running, an empty list may only mean that the record has not arrived, so the
    // note waits.
    recent_note_->set_lines(
        recent_.empty() && !loading_
            ? std::vector<tui::Line>{tui::line("Пока ничего не отправлено", tui::dim())}
            : std::vector<tui::Line>{});
}

// Fills the tables with what is already in memory first; the record follows when its task is done.
void AlertsScreen::on_mount() {
    fill_conditions();
    fill_recent();
    read_book();
}

// The task writes into a shared record and the callback moves it into recent_, so the task never
// touches the screen. After a failure the old list stays.
void AlertsScreen::read_book() {
    if (!hooks_.ledger) {
        return;
    }
    loading_ = true;
    auto record = std::make_shared<services::AlertRecord>();
    app().run_exclusive(
        READ_GROUP, [ledger = hooks_.ledger, record](std::stop_token) { *record = ledger->read(); },
        [this, alive = std::weak_ptr<int>(alive_), record](const tui::TaskOutcome& outcome) {
            // alive_ expires with the screen, so this test comes before anything that uses `this`.
            if (outcome.cancelled() || alive.expired()) {
                return;
            }
            loading_ = false;
            if (outcome.failed()) {
                app().notify("Не удалось прочитать оповещения: " + outcome.message,
                             tui::Severity::Error);
            } else {
                recent_ = std::move(record->recent);
            }
            fill_recent();
            read_again();
        });
}

// Called at the end of the task callbacks to do the reading show_alerts put off. The flag is
// cleared first, so one request causes one more read, however many outcomes came in meanwhile.
void AlertsScreen::read_again() {
    if (reread_ && !loading_) {
        reread_ = false;
        read_book();
    }
}

void AlertsScreen::show_figures(const services::DashboardData& data) {
    set_fetched_at(figures_fetched_at(data));
}

// The conditions are replaced in any case, but the sent alerts only when there is a decision:
// without one the outcome's list was never read, and its emptiness would wipe the table.
void AlertsScreen::show_alerts(const AlertOutcome& outcome) {
    conditions_ = outcome.conditions;
    fill_conditions();
    if (!outcome.decision) {
        return;
    }
    if (loading_) {
        // Which of the two reads is the newer is not known: the record is read once more
        // after the screen's own.
        reread_ = true;
        return;
    }
    recent_ = outcome.recent;
    fill_recent();
}

void AlertsScreen::action_back() {
    app().pop_screen();
}

void AlertsScreen::action_refresh() {
    hooks_.refresh();
}

// Sends a fixed alert by the same routes as tell_decision, without asking the ledger for a
// decision, so the user can see whether delivery works. With "dashboard" as sender, unseen_alerts
// does not count it.
void AlertsScreen::action_test() {
    Alert alert{.id = std::string(TEST_ALERT_ID),
                .severity = AlertSeverity::info,
                .text = std::string(TEST_ALERT_TEXT),
                .value = {},
                .at = timestamp_of(app().clock().wall_now()),
                .sender = "dashboard"};
    app().notify(alert.text, tui::Severity::Information);
    if (hooks_.delivery.terminal) {
        hooks_.delivery.terminal(alert);
    }
    if (hooks_.delivery.command) {
        hooks_.delivery.command({alert});
    }
    if (!hooks_.ledger) {
        return;
    }
    // Written and read back in one task, so the table shows it as every process sees it.
    loading_ = true;
    auto record = std::make_shared<services::AlertRecord>();
    // Uses the same group as read_book, because both tasks end by replacing recent_ with the
    // record they read.
    app().run_exclusive(
        READ_GROUP,
        [ledger = hooks_.ledger, record, alert](std::stop_token) {
            ledger->note_sent({alert});
            *record = ledger->read();
        },
        [this, alive = std::weak_ptr<int>(alive_), record](const tui::TaskOutcome& outcome) {
            if (alive.expired()) {
                return;
            }
            loading_ = false;
            if (outcome.failed()) {
                app().notify("Не удалось записать оповещение: " + outcome.message,
                             tui::Severity::Error);
            } else if (outcome.finished()) {
                // Only a finished task has filled the record; otherwise the list stays as it was.
                recent_ = std::move(record->recent);
            }
            fill_recent();
            read_again();
        });
}

}  // namespace korvanta::ui
