// Alerts on the interface: the dashboard's refreshes through a book that records which thread
// touched it, the notifications a decision gives, the footer's count of alerts another
// process sent, and the alerts screen.
#include "ui/alerts.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/canvas_text.hpp"
#include "support/tempdir.hpp"
#include "tui/app.hpp"
#include "ui/dashboard.hpp"
#include "ui/screen_harness.hpp"
#include "ui/texts.hpp"

namespace korvanta::ui {
namespace {

using services::Alert;
using services::AlertDecision;
using services::AlertSeverity;
using services::Condition;
using services::DashboardData;

// Runs while the program starts, before the tests do, so each local time below is the same on any
// machine. In this POSIX form the sign is reversed: "MSK-3" is three hours ahead of UTC, and
// 10:00Z reads 13:00.
const bool FIXED_ZONE = [] {
    setenv("TZ", "MSK-3", 1);
    tzset();
    return true;
}();

std::chrono::system_clock::time_point wall(const char* iso) {
    // Brought to the system clock's own duration, which is the type the fake clock is given.
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        parse_iso_dt(iso).to_sys());
}

// The real record in a directory of its own, unless a decision is scripted; every call notes
// the thread it ran on.
class RecordingLedger final : public AlertLedger {
  public:
    RecordingLedger() : book_(dir_.path()) {}

    AlertDecision decide(const std::vector<Condition>& conditions,
                         const std::optional<BudgetInfo>& budget, const Timestamp& now,
                         std::string_view sender) override {
        // Must come before the lock below: touched() takes the same mutex, which cannot be locked
        // twice by one thread.
        touched();
        std::unique_lock lock(mutex_);
        std::optional<AlertDecision> decision;
        if (!scripted_.empty()) {
            // Taken before the wait, so a call that is held keeps its own decision, and a call
            // that overtakes it gets the next one or asks the real book.
            decision = std::move(scripted_.front());
            scripted_.pop_front();
        }
        if (held_) {
            // Cleared by the call that is held, so just that one waits. The wait gives up the
            // mutex, which lets another thread pass through decide() in the meantime.
            held_ = false;
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        return decision ? std::move(*decision) : book_.decide(conditions, budget, now, sender);
    }
    void note_sent(const std::vector<Alert>& alerts) override {
        touched();
        book_.note_sent(alerts);
    }
    services::AlertRecord read() const override {
        touched();
        services::AlertRecord record = book_.read();
        const std::lock_guard lock(mutex_);
        // Put in front because the record lists the newest first. The additions exist in the
        // returned copy alone and are never written to the book.
        record.recent.insert(record.recent.begin(), extra_.begin(), extra_.end());
        return record;
    }

    void script(AlertDecision decision) {
        const std::lock_guard lock(mutex_);
        // Decisions are handed out in the order they were scripted, one for each call; when none
        // are left the real book decides.
        scripted_.push_back(std::move(decision));
    }
    // Alerts another process wrote, newest first.
    void sent_elsewhere(std::vector<Alert> alerts) {
        const std::lock_guard lock(mutex_);
        extra_ = std::move(alerts);
    }
    // The next decision waits for release(), once the test has seen it begin (wait_held).
    void hold_next() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void wait_held() {
        std::unique_lock lock(mutex_);
        // Waits on a count and not on the notification itself, so it also returns if the decision
        // had begun before the test got here.
        changed_.wait(lock, [this] { return waiting_ > 0; });
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    std::vector<std::thread::id> threads() const {
        const std::lock_guard lock(mutex_);
        // A copy taken under the lock, since worker threads may still be adding to the list.
        return threads_;
    }

  private:
    void touched() const {
        const std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }

    // Declared before the book, which is built from its path; members are destroyed in reverse, so
    // the directory also outlives the book.
    test::TempDir dir_;
    services::AlertBook book_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
    // Never set back to false, so one ledger can hold back one decision: after release() a further
    // hold_next() would let its call straight through.
    bool released_ = false;
    std::deque<AlertDecision> scripted_;
    std::vector<Alert> extra_;
    // Mutable, like the mutex, because read() is const and still has to note its thread.
    mutable std::vector<std::thread::id> threads_;
};

// Live figures with the router's budget 95 % spent: its 50 % and 90 % crossings hold.
DashboardData spent_95() {
    DashboardData data;
    data.budget = BudgetInfo(BudgetInfoFields{.spend_limit_rub = Decimal::parse("1000"),
                                              .spend_rub = Decimal::parse("950"),
                                              .remaining_rub = Decimal::parse("50")});
    // An hour after the fake clock's start at 09:00Z, so a test can tell a time taken from the
    // data from one taken from the clock.
    data.updated_at = parse_iso_dt("2026-12-15T10:00:00Z");
    return data;
}

Alert alert(std::string id, AlertSeverity severity, std::string text,
            const char* at = "2026-12-15T10:00:00Z", std::string sender = "dashboard") {
    return Alert{.id = std::move(id),
                 .severity = severity,
                 .text = std::move(text),
                 .value = "1",
                 .at = parse_iso_dt(at),
                 .sender = std::move(sender)};
}

// The dashboard over a ledger, every refresh answered with `data`, the delivery hooks
// counting what reaches them.
struct Dashboard {
    explicit Dashboard(DashboardData answer = spent_95()) : data(std::move(answer)) {
        set_up(app);
        auto refresh = [this]() -> DashboardScreen::RefreshWork {
            // The work carries a copy of the data made when it is created, so it does not read the
            // member from another thread. A test that assigns `data` sees the change from the next
            // refresh on. The lambda holds `this`, so a Dashboard must stay where it was built.
            return [data = data](std::stop_token) { return data; };
        };
        auto owned = std::make_unique<DashboardScreen>(refresh, 60, nullptr, settings, credentials);
        // Kept before the ownership moves to the app; the pointer is good while the app keeps the
        // screen.
        screen = owned.get();
        AlertDelivery delivery{
            .terminal = [this](const Alert& a) { terminal.push_back(a.id); },
            .command = [this](std::vector<Alert> alerts) { commands.push_back(alerts.size()); }};
        // Set before the screen is pushed, so the refresh that opens the dashboard already goes
        // through the ledger and a test can find alerts without pressing a key.
        screen->watch_alerts(AlertWork{.ledger = ledger}, std::move(delivery));
        app.push_screen(std::move(owned));
        settle();
    }

    void settle() {
        // Waits for the refresh and for the reading of the alerts record, since either can still
        // change what is shown. A failed ASSERT leaves this helper only; the test itself goes on.
        ASSERT_TRUE(app.run_until(
            [&] { return !screen->loading() && !app.task_running(AlertsScreen::READ_GROUP); }));
    }
    void press(char32_t c) {
        app.feed(tui::Key::chr(c));
        settle();
    }
    std::vector<std::string> toasts() const {
        std::vector<std::string> out;
        for (const auto& toast : app.toasts()) {
            // The prefix marks error toasts, so a plain comparison of strings covers the severity
            // too.
            out.push_back((toast.severity == tui::Severity::Error ? "E: " : "") + toast.text);
        }
        return out;
    }
    void expect_never_on_the_loop() const {
        const std::vector<std::thread::id> seen = ledger->threads();
        // With no calls recorded the loop below would pass without checking anything.
        EXPECT_FALSE(seen.empty());
        for (const std::thread::id id : seen) {
            // The test's own thread runs the app's loop, so its id must not be in the list. For
            // the same reason this has to be called before a test reads the ledger itself.
            EXPECT_NE(id, std::this_thread::get_id()) << "the book was touched on the loop";
        }
    }

    DashboardData data;
    std::shared_ptr<RecordingLedger> ledger = std::make_shared<RecordingLedger>();
    // 12:00 local time. Declared before the app, which is built with it; the test keeps a share so
    // that it can move the time on.
    std::shared_ptr<tui::FakeClock> clock =
        std::make_shared<tui::FakeClock>(wall("2026-12-15T09:00:00Z"));
    tui::App app{"Korvanta ML Tokens", clock};
    Settings settings;
    Credentials credentials;
    DashboardScreen* screen = nullptr;
    std::vector<std::string> terminal;
    std::vector<std::size_t> commands;
};

TEST(DashboardAlerts, ACrossingIsToldOnceAndTheBookNeverTouchedOnTheLoop) {
    Dashboard d;
    const std::string text =
        "Бюджет роутера: израсходовано 95% (950,00 ₽ из 1 000,00 "
        "₽)";
    // The warning first (an error toast), then the information.
    EXPECT_EQ(d.toasts(), (std::vector<std::string>{"E: " + text, text}));
    // 95 percent is past both limits, and the higher one is told first. The command gets both in a
    // single call, hence one entry of 2.
    EXPECT_EQ(d.terminal, (std::vector<std::string>{"budget:90", "budget:50"}));
    EXPECT_EQ(d.commands, std::vector<std::size_t>{2});

    // The budget is unchanged, and the book has the two crossings on record, so neither refresh
    // tells them again.
    d.press(U'r');
    d.press(U'r');
    EXPECT_EQ(d.toasts().size(), 2u);
    EXPECT_EQ(d.terminal.size(), 2u);
    EXPECT_EQ(d.commands, std::vector<std::size_t>{2});
    d.expect_never_on_the_loop();
}

TEST(DashboardAlerts, PastFiveTheRestIsOneNotification) {
    // Data without a budget, so the refresh that opens the screen raises nothing and the scripted
    // decision is the first to be told.
    Dashboard d(DashboardData{});
    AlertDecision many;
    for (int i = 0; i < 8; ++i) {
        many.send.push_back(alert("key:k" + std::to_string(i) + ":90", AlertSeverity::info,
                                  "ключ " + std::to_string(i)));
    }
    many.more = 3;  // beyond what the command takes
    d.ledger->script(many);
    d.press(U'r');
    // Five alerts get a toast of their own; the last one counts the 3 left of the eight and the 3
    // in `more`, six in all. The terminal is told of the same five, while the command receives all
    // eight.
    EXPECT_EQ(d.toasts(), (std::vector<std::string>{"ключ 0", "ключ 1", "ключ 2", "ключ 3",
                                                    "ключ 4", "Ещё 6 оповещений"}));
    EXPECT_EQ(d.terminal.size(), 5u);
    EXPECT_EQ(d.commands, std::vector<std::size_t>{8});
    d.expect_never_on_the_loop();
}

TEST(DashboardAlerts, ALockTimeoutIsToldOncePerRun) {
    Dashboard d(DashboardData{});
    AlertDecision timed_out;
    timed_out.lock_timed_out = true;
    AlertDecision failed;
    failed.error = "нет места на диске";
    const std::string busy = "E: " + std::string(ALERTS_NOT_SENT) + std::string(ALERTS_LOCK_BUSY);
    // Three refreshes in a row fail, the last for another reason, and just the first is told. A
    // refresh that is decided ends the run, so the next timeout is told again.
    d.ledger->script(timed_out);
    d.ledger->script(timed_out);
    d.ledger->script(failed);
    d.press(U'r');
    d.press(U'r');
    d.press(U'r');
    EXPECT_EQ(d.toasts(), std::vector<std::string>{busy});
    d.press(U'r');  // decided, nothing to send
    d.ledger->script(timed_out);
    d.press(U'r');
    EXPECT_EQ(d.toasts(), (std::vector<std::string>{busy, busy}));
    EXPECT_TRUE(d.terminal.empty());
    EXPECT_TRUE(d.commands.empty());
}

// A refresh replaced while its book decided has had its crossings marked as sent: they are
// told all the same, or they never would be.
TEST(DashboardAlerts, ADecisionOfAReplacedRefreshIsStillTold) {
    Dashboard d(DashboardData{});
    AlertDecision decided;
    decided.send = {alert("spike", AlertSeverity::warning, "всплеск")};
    d.ledger->script(decided);
    d.ledger->hold_next();
    // Fed without settling, because this refresh cannot end before release() and settling would
    // wait for it.
    d.app.feed(tui::Key::chr(U'r'));
    d.ledger->wait_held();
    d.press(U'r');  // the newer refresh ends first, with nothing to tell
    EXPECT_TRUE(d.toasts().empty());
    d.ledger->release();
    // Three refreshes: the one that opened the screen, the held one and the newer one. Waiting for
    // loading() would not do, as the newer refresh has already ended it.
    ASSERT_TRUE(d.app.run_until([&] { return d.screen->refreshes_ended() == 3; }));
    EXPECT_EQ(d.toasts(), std::vector<std::string>{"E: всплеск"});
    EXPECT_EQ(d.terminal, std::vector<std::string>{"spike"});
}

TEST(MoreAlertsText, TakesTheCountsRussianForm) {
    // The last two digits decide: 11 to 14 take the plural of "5", and so 112 goes with 12 and not
    // with 2. Otherwise the last digit does, so 21 reads like 1 and 22 like 2.
    const std::pair<std::size_t, const char*> cases[] = {
        {1, "Ещё 1 оповещение"},   {2, "Ещё 2 оповещения"},   {4, "Ещё 4 оповещения"},
        {5, "Ещё 5 оповещений"},   {11, "Ещё 11 оповещений"}, {14, "Ещё 14 оповещений"},
        {21, "Ещё 21 оповещение"}, {22, "Ещё 22 оповещения"}, {112, "Ещё 112 оповещений"},
    };
    for (const auto& [count, text] : cases) {
        EXPECT_EQ(more_alerts_text(count), text);
    }
}

// At 80 columns the bindings stay whole, the count among them; the fetch time goes first.
TEST(DashboardAlerts, TheFooterCountsWhatACommandSentUntilTheScreenIsOpened) {
    DashboardData live;
    // The period's 08:59Z is the 11:59:00 the footer shows below; the 09:00Z of updated_at would
    // read 12:00:00.
    live.month_consumption = Consumption(ConsumptionFields{.period = "2026-12-15T08:59:00Z",
                                                           .amount_rub = Decimal::parse("10"),
                                                           .requests = 0,
                                                           .tokens_total = 0});
    live.updated_at = parse_iso_dt("2026-12-15T09:00:00Z");
    Dashboard d(live);
    const auto footer = [&](int width) { return d.app.render(width, 24).row_text(23); };
    EXPECT_NE(footer(80).find("a Оповещения  c Расходы"), std::string::npos) << footer(80);
    EXPECT_TRUE(footer(120).ends_with("обновлено 11:59:00")) << footer(120);

    // Two of the four count. The third was sent by the dashboard itself, and the last is older
    // than the start at 09:00Z.
    d.ledger->sent_elsewhere({
        alert("spike", AlertSeverity::warning, "всплеск", "2026-12-15T09:30:00Z", "command"),
        alert("budget:50", AlertSeverity::info, "бюджет", "2026-12-15T09:20:00Z", "command"),
        alert("budget:90", AlertSeverity::info, "свой", "2026-12-15T09:10:00Z", "dashboard"),
        alert("runout", AlertSeverity::critical, "до запуска", "2026-12-15T08:00:00Z", "command"),
    });
    d.press(U'r');
    EXPECT_EQ(d.screen->unseen_alerts(), 2u);
    const std::string narrow = footer(80);
    for (const char* item :
         {"r Обновить", "h История", "k Ключи", "s Настройки", "a Оповещения (2)", "c Расходы"}) {
        EXPECT_NE(narrow.find(item), std::string::npos) << narrow;
    }
    EXPECT_EQ(narrow.find("обновлено"), std::string::npos) << narrow;
    // Room stays for a count of three digits.
    EXPECT_LE(test::find_text(d.app.render(80, 24), "c Расходы").first + 9 + 2, 80);
    EXPECT_TRUE(footer(120).ends_with("обновлено 11:59:00")) << footer(120);

    // Opened, the count is gone; later refreshes count only what came after.
    d.clock->advance(std::chrono::hours(1));
    d.press(U'a');
    ASSERT_NE(dynamic_cast<AlertsScreen*>(d.app.top_screen()), nullptr);
    d.app.feed(tui::Key::named(tui::Key::Code::Escape));
    d.press(U'r');
    EXPECT_EQ(d.screen->unseen_alerts(), 0u);
    // Two spaces right after the label are the gap to the next item, so no count stands between
    // them.
    EXPECT_NE(footer(80).find("a Оповещения  "), std::string::npos) << footer(80);
    d.expect_never_on_the_loop();
}

TEST(AlertsScreen, ShowsTheConditionsAndTheRecordAndFollowsRefreshes) {
    Dashboard d;
    d.press(U'a');
    auto* screen = dynamic_cast<AlertsScreen*>(d.app.top_screen());
    ASSERT_NE(screen, nullptr);
    const tui::Canvas canvas = d.app.render(100, 30);
    const std::string conditions =
        test::region_text(canvas, screen->find("alerts-conditions")->content_rect());
    EXPECT_NE(conditions.find("Бюджет 90 %"), std::string::npos) << conditions;
    EXPECT_NE(conditions.find("сработало"), std::string::npos) << conditions;
    EXPECT_NE(conditions.find("950,00 ₽"), std::string::npos) << conditions;
    // The limit itself: 90 percent of 1 000, beside the 950 spent.
    EXPECT_NE(conditions.find("900,00 ₽"), std::string::npos) << conditions;
    const std::string recent =
        test::region_text(canvas, screen->find("alerts-recent")->content_rect());
    // The 10:00Z of the data's updated_at in local time; the fake clock stands at 12:00.
    EXPECT_NE(recent.find("15.12 13:00"), std::string::npos) << recent;
    EXPECT_NE(recent.find("дашборд"), std::string::npos) << recent;

    // A refresh with the budget within its limit again: the screen shows it.
    d.data.budget = BudgetInfo(BudgetInfoFields{.spend_limit_rub = Decimal::parse("1000"),
                                                .spend_rub = Decimal::parse("10"),
                                                .remaining_rub = Decimal::parse("990")});
    d.press(U'r');
    const tui::Canvas later = d.app.render(100, 30);
    const std::string after =
        test::region_text(later, screen->find("alerts-conditions")->content_rect());
    EXPECT_EQ(after.find("сработало"), std::string::npos) << after;
    EXPECT_NE(after.find("10,00 ₽"), std::string::npos) << after;
    d.expect_never_on_the_loop();
}

TEST(AlertsScreen, TestAlertGoesEveryWayAndIntoTheRecord) {
    Dashboard d(DashboardData{});
    d.press(U'a');
    auto* screen = dynamic_cast<AlertsScreen*>(d.app.top_screen());
    ASSERT_NE(screen, nullptr);
    d.clock->advance(std::chrono::minutes(5));
    d.press(U't');
    EXPECT_EQ(d.toasts(), std::vector<std::string>{"Проверка оповещений"});
    EXPECT_EQ(d.terminal, std::vector<std::string>{"test"});
    EXPECT_EQ(d.commands, std::vector<std::size_t>{1});
    const tui::Canvas canvas = d.app.render(100, 30);
    const std::string recent =
        test::region_text(canvas, screen->find("alerts-recent")->content_rect());
    // The clock's start at 12:00 and the five minutes added, so a test alert is stamped with the
    // time of the key press.
    EXPECT_NE(recent.find("15.12 12:05"), std::string::npos) << recent;
    EXPECT_NE(recent.find("инфо"), std::string::npos) << recent;
    EXPECT_NE(recent.find("Проверка оповещений"), std::string::npos) << recent;
    EXPECT_NE(recent.find("дашборд"), std::string::npos) << recent;
    d.expect_never_on_the_loop();
    // Written to the record every process reads.
    const services::AlertRecord record = d.ledger->read();
    // Stops the test on an empty record, which the next line would index out of range.
    ASSERT_EQ(record.recent.size(), 1u);
    EXPECT_EQ(record.recent[0].id, "test");
}

TEST(AlertsScreenText, FiguresReadAsTheUserReadsThem) {
    // The id selects the unit: budget and key amounts are in roubles with two decimals, "runout"
    // is in hours with at most one, "availability" is in percent. An empty value gives a dash.
    const auto figure = [](const char* id, const char* value) {
        return condition_figure(Condition{.id = id}, value);
    };
    EXPECT_EQ(figure("budget:90", "912.4"), "912,40 ₽");
    EXPECT_EQ(figure("key:sk:100", "1000"), "1 000,00 ₽");
    EXPECT_EQ(figure("runout", "17.3333333"), "17,3 ч");
    EXPECT_EQ(figure("runout", "24"), "24 ч");
    EXPECT_EQ(figure("availability", "94.5"), "94,5 %");
    EXPECT_EQ(figure("spike", ""), "—");
    // The limit is what follows the last colon, so a key's name may contain colons itself:
    // "key:sk:a:90" is the key "sk:a" at 90 percent.
    EXPECT_EQ(condition_name(Condition{.id = "key:sk:a:90"}), "Ключ sk:a: 90 %");
    // A control byte in a name is shown as its escaped code, so the name cannot change the
    // terminal's colours.
    EXPECT_EQ(condition_name(Condition{.id = "key:\x1b[31m:100"}), "Ключ \\x1b[31m: 100 %");
}

}  // namespace
}  // namespace korvanta::ui
