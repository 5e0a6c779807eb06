// The dashboard drawn onto the headless canvas with keys fed in, its refreshes scripted: each
// refresh takes the next step of the script (a result, a failure, or a wait until stopped).
#include "ui/dashboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "support/canvas_text.hpp"
#include "tui/app.hpp"
#include "tui/cells.hpp"
#include "ui/texts.hpp"

namespace korvanta::ui {
namespace {

using namespace std::chrono_literals;
using services::DashboardData;
using services::ErrorSource;
using test::find_text;
using test::region_text;

// ---------------------------------------------------------------- fixtures

// Local times print in one fixed zone, three hours east of UTC, whatever the machine's.
const bool FIXED_ZONE = [] {
    // POSIX writes the offset as what must be added to local time to reach UTC, so "MSK-3" lies
    // three hours east. The third argument replaces a TZ the machine already has, and tzset()
    // makes the C library take it up. The lambda runs while the namespace's constants are
    // initialised, before the test bodies do.
    setenv("TZ", "MSK-3", 1);
    tzset();
    return true;
}();

// Figures fetched at `period`; the default lies in the month's first day, before any forecast.
Consumption month(const std::string& amount, std::int64_t requests = 0, std::int64_t tokens = 0,
                  const std::string& period = "2025-03-01T14:05:09+00:00") {
    // The amount comes in as text and goes through Decimal::parse, so a figure such as 85483.25
    // reaches the panel without a binary floating-point step. Requests and tokens left out are
    // zeros, which the panel prints as "0" rather than as a missing value.
    return Consumption(ConsumptionFields{.period = period,
                                         .amount_rub = Decimal::parse(amount),
                                         .requests = requests,
                                         .tokens_total = tokens});
}

// The values differ from one another, so two figures swapped on the panel would show up. The panel
// tests count on these token figures: 1000, 2000, 300 and 40 print as "1 000", "2 000", "300" and
// "40".
Metrics metrics() {
    return Metrics(MetricsFields{.input_tokens = 1000,
                                 .output_tokens = 2000,
                                 .cache_read_tokens = 300,
                                 .cache_write_tokens = 40,
                                 .availability_pct = 99.95,
                                 .avg_ttft_ms = 1234.56,
                                 .avg_latency_ms = 0.0,
                                 .requests = 1500});
}

// The three figures agree: 5000 − 1234.5 = 3765.5. About a quarter of the limit is spent, well
// under the ninety percent at which the remainder turns red.
BudgetInfo budget() {
    return BudgetInfo(BudgetInfoFields{.spend_limit_rub = Decimal::parse("5000"),
                                       .spend_rub = Decimal::parse("1234.5"),
                                       .remaining_rub = Decimal::parse("3765.5")});
}

// The id is the name with "id-" before it, so the two differ and a test that finds the bare name
// in the table's cells is looking at model_name. The default times, 250.25 and 1234.56, carry more
// decimals than the table prints.
ModelMetrics model(const std::string& name, std::int64_t requests = 10, double ttft = 250.25,
                   double latency = 1234.56) {
    return ModelMetrics(ModelMetricsFields{.availability_pct = 99.5,
                                           .avg_ttft_ms = ttft,
                                           .avg_latency_ms = latency,
                                           .requests = requests,
                                           .model_id = "id-" + name,
                                           .model_name = name});
}

// Names run from "model-0" to "model-(count − 1)" in list order, and the request count of each
// equals its index. A count of zero gives an empty list.
std::vector<ModelMetrics> models(int count) {
    std::vector<ModelMetrics> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(model("model-" + std::to_string(i), i));
    }
    return out;
}

// Everything the month panel can show.
DashboardData everything() {
    // The month comes from the default period, within the first day, and the figures are marked
    // offline; either one is enough to keep the forecast line away. Tests that need live lines
    // clear `offline` and put in a later period. Today's amount is a present zero, which prints
    // "0,00 ₽", unlike an unset one, which prints no line.
    DashboardData data;
    data.month_consumption = month("1234.5", 1500, 2500000);
    data.today_amount_rub = Decimal::parse("0");
    data.metrics = metrics();
    data.budget = budget();
    data.offline = true;
    data.errors = {{ErrorSource::billing, "сервис недоступен"}};
    return data;
}

// ---------------------------------------------------------------- the scripted refresh

class ScriptedRefresh {
  public:
    // Waits until its refresh is stopped, and so keeps the dashboard in its loading state for as
    // long as a test needs. It ends by throwing Cancelled and cannot give a result.
    struct Hang {};
    // Thrown from the refresh as a std::runtime_error with this message, which the dashboard then
    // shows in a toast after its own prefix.
    struct Failure {
        std::string message;
    };
    // Gives its data once release() is called (a slow answer), unless stopped first.
    struct Held {
        DashboardData data;
    };
    using Step = std::variant<DashboardData, Failure, Hang, Held>;

    // The flag is set under the mutex the waiter holds while it tests the flag; otherwise the
    // notification could fall between that test and the wait and be lost. The flag is not cleared
    // again, so a Held step that starts after this call gives its data at once.
    void release() {
        {
            const std::lock_guard lock(count_mutex_);
            released_ = true;
        }
        release_.notify_all();
    }

    // Steps are used up in the order they were added. The first one has to be queued before the
    // screen is opened, because opening already starts a refresh and takes a step.
    void then(Step step) { steps_.push_back(std::move(step)); }

    // The step is taken as the refresh starts (on the interface thread), so the order of the
    // steps is the order of the refreshes, whatever their threads do.
    DashboardScreen::RefreshFn fn() {
        // Two stages: the outer lambda runs when a refresh starts and picks the step, and the
        // inner one is the work itself, which may block. Since the outer part counts and dequeues,
        // a test can check started() straight after a key press, without waiting for the work.
        return [this]() -> DashboardScreen::RefreshWork {
            ++started_;
            // With the script used up, a refresh succeeds with empty data. Tests that just count
            // refreshes can therefore leave the script empty and still settle.
            Step step = DashboardData{};
            if (!steps_.empty()) {
                step = std::move(steps_.front());
                steps_.pop_front();
            }
            // The step moves into the closure, so the work owns what it returns or throws and does
            // not touch the queue from its own thread. The lambda is not mutable, which makes the
            // step const here and is why the results below are copied out.
            return [this, step = std::move(step)](std::stop_token stop) -> DashboardData {
                if (const auto* data = std::get_if<DashboardData>(&step)) {
                    return *data;
                }
                if (const auto* failure = std::get_if<Failure>(&step)) {
                    throw std::runtime_error(failure->message);
                }
                if (const auto* held = std::get_if<Held>(&step)) {
                    std::unique_lock lock(count_mutex_);
                    // The wait returns the predicate's value: true once released, false when the
                    // stop came while the flag was still unset. A stop that arrives after the
                    // release therefore still yields the data.
                    if (release_.wait(lock, stop, [this] { return released_; })) {
                        return held->data;
                    }
                    // The wait gives the lock back on return, so this count is already guarded by
                    // count_mutex_ and needs no second lock; taking one here would deadlock.
                    ++stopped_;
                    throw Cancelled{};
                }
                // The mutex and the condition variable are local because nobody notifies them: the
                // stop token is what wakes the wait. The predicate is constantly false, so a
                // spurious wake-up goes back to sleep instead of ending the refresh.
                std::mutex mutex;
                std::condition_variable_any woken;
                std::unique_lock lock(mutex);
                woken.wait(lock, stop, [] { return false; });
                {
                    // count_mutex_ is separate from the local mutex above. It guards the count
                    // against another hanging refresh that is stopping and against the test
                    // reading stopped() meanwhile.
                    const std::lock_guard count(count_mutex_);
                    ++stopped_;
                }
                // Cancelled, unlike the runtime_error of a Failure, ends the refresh without a
                // toast; SecondRefreshCancelsTheFirstWithoutANotice checks this.
                throw Cancelled{};
            };
        };
    }

    int started() const { return started_; }
    // Counts the Hang and Held steps that ended by being stopped. The work raises the count from
    // its own thread before the screen hears of the end, so tests first wait on refreshes_ended()
    // and then read this.
    int stopped() const {
        const std::lock_guard count(count_mutex_);
        return stopped_;
    }

  private:
    // Needs no lock: then() and the outer lambda of fn() both run on the interface thread, and the
    // work gets its step by move.
    std::deque<Step> steps_;
    int started_ = 0;  // interface thread only
    // Guards stopped_ and released_, which the work and the test both touch. It is mutable so that
    // the const stopped() can lock it.
    mutable std::mutex count_mutex_;
    int stopped_ = 0;
    bool released_ = false;
    // The _any variant is needed for the wait that takes a stop token; std::condition_variable has
    // no such overload.
    std::condition_variable_any release_;
};

// ---------------------------------------------------------------- reading the canvas

// Lines as plain text, each ended by '\n'.
std::string plain(const std::vector<tui::Line>& lines) {
    // Styles are dropped, so tests look at those separately. The last line gets its '\n' too,
    // which makes a blank line show as a lone "\n" and lets expected texts be built by joining
    // whole lines.
    std::string out;
    for (const tui::Line& line : lines) {
        for (const tui::Span& span : line) {
            out += span.text;
        }
        out += "\n";
    }
    return out;
}

// A dashboard on an application of its own, after a first refresh that gave `data`.
struct Shown {
    // The step is queued before the screen is pushed, as pushing starts the first refresh. The raw
    // pointer is taken before ownership moves to the application.
    explicit Shown(DashboardData data) {
        set_up(app);
        script.then(std::move(data));
        auto owned =
            std::make_unique<DashboardScreen>(script.fn(), 60, nullptr, settings, credentials);
        screen = owned.get();
        app.push_screen(std::move(owned));
        // Stored rather than asserted, because gtest's ASSERT macros return from the function and
        // cannot be used in a constructor. Tests assert `settled` before they look at the screen.
        settled = app.run_until([&] { return !screen->loading(); });
    }

    Settings settings;
    Credentials credentials;
    tui::App app{"Korvanta ML Tokens", std::make_shared<tui::FakeClock>()};
    ScriptedRefresh script;
    // Does not own the screen; the application does once it has been pushed.
    DashboardScreen* screen = nullptr;
    bool settled = false;
};

class DashboardTest : public ::testing::Test {
  protected:
    // The first refresh has started by the time this returns, with its result still to be posted.
    // Call settle() to let it land, or leave it out to look at the loading state.
    void open(int refresh_interval = 60) {
        set_up(app_);
        auto screen = std::make_unique<DashboardScreen>(script_.fn(), refresh_interval, nullptr,
                                                        settings_, credentials_);
        screen_ = screen.get();
        app_.push_screen(std::move(screen));
    }
    // Runs posted results until no refresh is loading.
    void settle() {
        // A failed ASSERT leaves only this helper and not the test that called it, so the caller's
        // later checks still run and may fail as well.
        ASSERT_TRUE(app_.run_until([&] { return !screen_->loading(); }));
    }
    // May be called more than once in a test: another dashboard is then pushed on top of the last,
    // and screen_ points at the newest one.
    void show(DashboardData data) {
        script_.then(std::move(data));
        open();
        settle();
    }

    // Reads the area inside the panel's border. The rectangle comes from the latest layout, so the
    // canvas passed in has to come from the latest render; one drawn at another size would be read
    // in the wrong place.
    std::string panel(const tui::Canvas& canvas, const std::string& id) {
        return region_text(canvas, screen_->find(id)->content_rect());
    }

    // Declared before app_ because members are initialised in the order of declaration and app_'s
    // initialiser reads it. Keeping the pointer here shares one clock between the fixture and the
    // application.
    std::shared_ptr<tui::FakeClock> clock_ = std::make_shared<tui::FakeClock>();
    tui::App app_{"Korvanta ML Tokens", clock_};
    Settings settings_;
    Credentials credentials_;
    ScriptedRefresh script_;
    DashboardScreen* screen_ = nullptr;
};

// ---------------------------------------------------------------- panels and subtitle

TEST_F(DashboardTest, OpensEmpty) {
    // The hanging step holds the first refresh open, so the checks see the screen before any
    // result: a dash for the amount and the busy indicator on.
    script_.then(ScriptedRefresh::Hang{});
    open();
    EXPECT_EQ(app_.sub_title(), "online · —");
    EXPECT_TRUE(screen_->loading());
    EXPECT_TRUE(app_.busy());
}

TEST_F(DashboardTest, PanelStatesAndSubtitle) {
    // Built in place: GCC 12 at -O3 takes a copied optional<string> for uninitialised.
    const auto no_figures = [] {
        DashboardData d;
        d.errors = {{ErrorSource::billing, "нет связи"}, {ErrorSource::gateway, "нет ИИ-роутеров"}};
        return d;
    };

    DashboardData no_metrics;
    no_metrics.month_consumption = month("85483.25", 12, 3456789);

    // Built on the previous state, so the subtitle must stay the same: today's zero and the
    // metrics change the panels and leave the month's amount alone.
    DashboardData today_zero = no_metrics;
    today_zero.today_amount_rub = Decimal::parse("0");
    today_zero.metrics = metrics();

    // The first day's period and the offline flag are enough for the subtitle to say "offline".
    // The state without figures has errors from both sources and still says "online": the word
    // follows the flag, not the errors.
    DashboardData cache;
    cache.month_consumption = month("1234.5");
    cache.offline = true;
    cache.source = services::FiguresSource::cache;

    // What each state's month panel shows is in tests/golden/dashboard/month_*.
    const struct {
        const char* name;
        DashboardData data;
        std::string subtitle;
    } cases[] = {
        {"nothing fetched, nothing stored", no_figures(), "online · —"},
        {"month without metrics or today", no_metrics, "online · 85 483,25 ₽"},
        {"today zero, with metrics", today_zero, "online · 85 483,25 ₽"},
        {"from the cache", cache, "offline · 1 234,50 ₽"},
        {"everything", everything(), "offline · 1 234,50 ₽"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each state gets an application of its own, so nothing is left over from the one before;
        // the fixture's app_ stays unused in this test.
        Shown shown(c.data);
        ASSERT_TRUE(shown.settled);
        tui::App& app = shown.app;
        const tui::Canvas canvas = app.render(160, 40);
        EXPECT_EQ(app.sub_title(), c.subtitle);
        // The subtitle is checked twice, as the application's value and as text in the top row,
        // because a right value could still be cut or overdrawn in the header.
        EXPECT_NE(canvas.row_text(0).find(c.subtitle), std::string::npos) << canvas.row_text(0);
    }
}

TEST_F(DashboardTest, ATimeWiderThanTheTableShowsInItsExponentForm) {
    DashboardData data;
    // Written out in full, 1e300 would take 301 digits, far beyond an 80-column terminal. The
    // ordinary 12.5 beside it must keep its plain form, so the exponent is for the value that
    // needs it and not for the whole row.
    data.models = {model("alpha", 5, 1e300, 12.5)};
    show(data);
    const tui::Canvas canvas = app_.render(80, 24);
    const std::string rows = region_text(canvas, screen_->find("models-table")->content_rect());
    EXPECT_NE(rows.find("1E+300"), std::string::npos) << rows;
    EXPECT_NE(rows.find("12.5"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("›"), std::string::npos) << rows;
}

TEST_F(DashboardTest, Styles) {
    show(everything());
    const tui::Canvas canvas = app_.render(160, 40);
    // find_text gives a negative row when the text is not there. The lambda records that as a
    // failure and returns a default style, so that style_at is not asked about a cell off the
    // canvas. EXPECT is used because ASSERT cannot stand in a lambda that returns a value.
    const auto style_of = [&](const std::string& text) {
        const auto [x, y] = find_text(canvas, text);
        EXPECT_GE(y, 0) << text;
        return y < 0 ? tui::Style{} : canvas.style_at(x, y);
    };
    EXPECT_TRUE(style_of("Потребление за месяц").bold);
    EXPECT_TRUE(style_of("Метрики за 24 часа").bold);
    EXPECT_TRUE(style_of("По моделям").bold);
    EXPECT_TRUE(style_of("Бюджет").bold);
    EXPECT_FALSE(style_of("Сумма: ").bold);
    const auto [amount_x, amount_y] = find_text(canvas, "Сумма: 1 234,50 ₽");
    // "Сумма: " takes seven columns, so the figure starts at +7. "1 234,50 ₽" takes ten more,
    // which puts the rouble sign at +16. Checking both ends shows that the whole figure is bold,
    // while the label before it is not.
    EXPECT_TRUE(canvas.style_at(amount_x + 7, amount_y).bold);
    EXPECT_TRUE(canvas.style_at(amount_x + 16, amount_y).bold);
    EXPECT_FALSE(style_of("Лимит: ").bold);
    EXPECT_TRUE(style_of("Сегодня (UTC): 0,00 ₽").dim);
    EXPECT_TRUE(style_of("офлайн (данные из кэша)").dim);
    EXPECT_EQ(style_of("Billing: сервис недоступен").fg, tui::Color::Red);
    EXPECT_EQ(style_of("╭").fg, tui::Color::Primary);
}

TEST_F(DashboardTest, ARefundAboveTodaysSpendTakesTheTodayLine) {
    // The second amount rounds to zero but is below zero all the same: it must keep its minus and
    // be called a refund. A sign taken from the rounded figure would lose both.
    for (const auto& [amount, line] :
         {std::pair{"-1234.5", "−1 234,50 ₽"}, std::pair{"-0.004", "−0,00 ₽"}}) {
        SCOPED_TRACE(amount);
        auto data = everything();
        data.today_amount_rub = Decimal::parse(amount);
        show(data);
        const tui::Canvas canvas = app_.render(80, 24);
        // Off UTC the label is longer and the line may wrap, never inside the figure.
        const auto [x, y] = find_text(canvas, line);
        EXPECT_GE(y, 0) << "at 80x24";
        EXPECT_GE(x, 0);
        EXPECT_GE(find_text(canvas, "Сегодня (UTC): возврат").second, 0);
    }
}

// ---------------------------------------------------------------- the panel row

TEST_F(DashboardTest, PanelRowGrowsAndTheTableTakesTheRest) {
    DashboardData metrics_only;
    metrics_only.metrics = metrics();
    const DashboardData tall = everything();
    // `panels` and `table` are outer heights, borders included. With the header, the footer, and
    // the table's title with its margin, four rows in all, they add up to the terminal's height:
    // at 80x24 that is 15 + 5 + 4 = 24. The cases show the panel row keeping at least ten rows and
    // the table at least five, with the table's five winning when both cannot have what they want.
    const struct {
        const char* name;
        DashboardData data;
        int width, height;
        int panels, table;
    } cases[] = {
        // The table takes every row left under the header, the panels, its title with its
        // margin, and above the footer.
        {"text fits ten rows", DashboardData{}, 160, 40, 10, 40 - 2 - 10 - 2},
        {"month figures and the IAM note",
         [] {
             // Seven lines of text: the title, a blank, three figures, a blank and the note that
             // tokens need IAM, which shows because there are no metrics. Four more rows of frame
             // make eleven, one above the minimum of ten.
             DashboardData d;
             d.month_consumption = month("1");
             return d;
         }(),
         160, 40, 7 + 4, 40 - 2 - 11 - 2},
        {"the metrics panel's ten lines", metrics_only, 160, 40, 10 + 4, 40 - 2 - 14 - 2},
        {"grown to the month text", tall, 160, 40, 20 + 4, 40 - 2 - 24 - 2},
        {"as far as the table allows", tall, 160, 30, 30 - 2 - 2 - 5, 5},
        {"smallest terminal", tall, 80, 24, 24 - 2 - 2 - 5, 5},
        {"tall and narrow", DashboardData{}, 80, 60, 10, 60 - 2 - 10 - 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shown shown(c.data);
        ASSERT_TRUE(shown.settled);
        tui::App& app = shown.app;
        DashboardScreen& screen = *shown.screen;
        // Rendering lays the widgets out for this size, so it must come before the rectangles are
        // read. The canvas itself is not needed.
        app.render(c.width, c.height);
        EXPECT_EQ(screen.find("panels")->rect().h, c.panels);
        EXPECT_EQ(screen.find("models-table")->rect().h, c.table);
    }
}

TEST(FitMonthPanel, LinesGiveWayOneAtATimeInTheStatedOrder) {
    DashboardData data = everything();
    data.offline = false;
    // Midnight on the 16th is fifteen full days into a 31-day month, so the forecast is 1234.5 ×
    // 31 / 15 = 2551.30. With `offline` cleared and the metrics present, the forecast and the four
    // token lines join the text.
    data.month_consumption = month("1234.5", 1500, 2500000, "2025-03-16T00:00:00Z");
    const MonthPanelText text = month_panel_text(data);
    const std::string head =
        "Потребление за месяц\n"
        "\n"
        "Сумма: 1 234,50 ₽\n"
        "Запросы: 1 500\n"
        "Токены: 2 500 000\n"
        "Сегодня (UTC): 0,00 ₽\n";
    const std::string forecast = "Прогноз на месяц: ≈ 2 551,30 ₽\n";
    const std::string tokens = "Input: 1 000\nOutput: 2 000\nCache read: 300\nCache write: 40\n";
    const std::string limit = "Лимит: 5 000,00 ₽\n";
    const std::string spent = "Потрачено: 1 234,50 ₽\n";
    const std::string remaining = "Остаток: 3 765,50 ₽\n";
    const std::string budget = "\nБюджет\n" + limit + spent + remaining;
    const std::string error = "\nBilling: сервис недоступен\n";
    const std::string gap = "…\n";
    // The head without the blank line under its title.
    const std::string untitled =
        "Потребление за месяц\n"
        "Сумма: 1 234,50 ₽\n"
        "Запросы: 1 500\n"
        "Токены: 2 500 000\n"
        "Сегодня (UTC): 0,00 ₽\n";
    const std::string tight_budget = "Бюджет\n" + limit + spent + remaining;
    const std::string tight_error = "Billing: сервис недоступен\n";
    // The heights step down by one and each text fills its height exactly. From 15 to 14 two token
    // lines go, not one, because the "…" needs a row itself. After that one line goes per step,
    // the "…" already being there, until the title, the counters and the error are left.
    const struct {
        int height;
        std::string text;
    } cases[] = {
        {18, head + forecast + tokens + budget + error},
        // Blank lines go first: no row stays blank while a line with text is left out.
        {17, untitled + forecast + tokens + budget + error},
        {16, untitled + forecast + tokens + tight_budget + error},
        {15, untitled + forecast + tokens + tight_budget + tight_error},
        // One "…" stands for the lines left out; it takes a row of its own.
        {14,
         untitled + forecast + "Input: 1 000\nOutput: 2 000\n" + gap + tight_budget + tight_error},
        {13, untitled + forecast + "Input: 1 000\n" + gap + tight_budget + tight_error},
        {12, untitled + forecast + gap + tight_budget + tight_error},
        {11, untitled + gap + tight_budget + tight_error},
        {10, untitled + gap + limit + spent + remaining + tight_error},
        {9, untitled + gap + spent + remaining + tight_error},
        {8, untitled + gap + remaining + tight_error},
        {7, untitled + gap + tight_error},
    };
    // Six lines of head, one of forecast, four of tokens, five of budget with its blank and two of
    // error with its blank make 18. None of them wraps at 33 columns.
    EXPECT_EQ(month_panel_height(text, 33), 18);
    for (const auto& c : cases) {
        EXPECT_EQ(plain(fit_month_panel(text, 33, c.height)), c.text) << c.height;
    }
}

TEST_F(DashboardTest, AServersErrorWrapsWithItsWordsWhole) {
    // Its JSON holds no blank before the first word, and is wider than the panel at 80 columns.
    const std::string error =
        "HTTP 503: {\"error\":{\"code\":503,\"message\":\"Сервис статистики временно "
        "недоступен\"}}";
    // The text up to "Сервис is one unbroken run longer than a 33-column row, so it has to be
    // split somewhere inside.
    DashboardData data;
    data.month_consumption = month("10");
    data.errors = {{ErrorSource::billing, error}};
    show(data);
    for (const auto& [w, h] : {std::pair{80, 24}, std::pair{120, 40}}) {
        const std::string text = panel(app_.render(w, h), "month-panel");
        SCOPED_TRACE(text);
        // A word split over two rows would not be found, as the rows are separated by a line break
        // in the panel's text. The opening quote is kept with \"Сервис, so the long run may be
        // broken before the quote but not between it and the word.
        for (const char* word : {"Billing:", "\"Сервис", "статистики", "временно", "недоступен"}) {
            EXPECT_NE(text.find(word), std::string::npos) << word;
        }
    }
}

TEST(FitMonthPanel, ALongErrorWrapsAndIsCutLast) {
    DashboardData data;
    data.month_consumption = month("10");
    data.offline = true;
    // Two failures share one paragraph, joined by "; ", and wrap together. The first row,
    // "Billing: Ошибка сети: соединение", is 32 columns wide, so the next word does not fit in 33.
    data.errors = {{ErrorSource::billing, "Ошибка сети: соединение отклонено"},
                   {ErrorSource::gateway, "Ошибка сети: соединение отклонено"}};
    const MonthPanelText text = month_panel_text(data);
    const std::string head =
        "Потребление за месяц\n"
        "\n"
        "Сумма: 10,00 ₽\n"
        "Запросы: 0\n"
        "Токены: 0\n";
    const std::string wrapped =
        "Billing: Ошибка сети: соединение\n"
        "отклонено; Gateway: Ошибка сети:\n"
        "соединение отклонено\n";
    const std::string state = "офлайн (данные из кэша)\nданные от 01.03.2025 17:05\n";
    const std::string tight_head =
        "Потребление за месяц\n"
        "Сумма: 10,00 ₽\n"
        "Запросы: 0\n"
        "Токены: 0\n";
    const std::string note = "(токены — только через IAM)\n";
    // From 10 to 9 rows the IAM note goes, but the "…" takes the row it frees, so the error must
    // lose its third row as well. The cut row "отклонено; Gateway: Ошибка сети:…" is exactly 33
    // columns with its mark, which the width check below would catch if the mark were added after
    // the fitting.
    const struct {
        int height;
        std::string text;
    } cases[] = {
        // Everything: the IAM note, the state lines and the error wrapped at blanks.
        {14, head + "\n" + note + "\n" + state + "\n" + wrapped},
        // The blank lines give way first, each alone: no "…" while only blank lines are left
        // out.
        {13, tight_head + "\n" + note + "\n" + state + "\n" + wrapped},
        {12, tight_head + note + "\n" + state + "\n" + wrapped},
        {11, tight_head + note + state + "\n" + wrapped},
        {10, tight_head + note + state + wrapped},
        // The error is cut last, and then only to the rows left; its start always shows.
        {9, tight_head + "…\n" + state +
                "Billing: Ошибка сети: соединение\nотклонено; Gateway: Ошибка сети:…\n"},
        {8, tight_head + "…\n" + state + "Billing: Ошибка сети: соединение…\n"},
    };
    for (const auto& c : cases) {
        const std::vector<tui::Line> lines = fit_month_panel(text, 33, c.height);
        EXPECT_EQ(plain(lines), c.text) << c.height;
        for (const tui::Line& line : lines) {
            EXPECT_LE(tui::display_width(line), 33);
        }
    }
}

// The month's end projected linearly from live figures: amount × days in the month / days
// passed, from the first 24 hours on.
TEST(MonthPanelForecast, ShownFromLiveFiguresAfterTheFirstDay) {
    // The amounts divide evenly, so a wrong day count shows at once: 1500 × 31 / 15 = 3100, 1400 ×
    // 29 / 14 = 2900, 590 × 30 / 29.5 = 600 and 10 × 31 / 1 = 310. The April case shows that part
    // of a day counts as a fraction.
    const struct {
        const char* name;
        const char* amount;
        const char* at;
        bool offline;
        std::string line;  // empty: no forecast line
    } cases[] = {
        {"middle of a 31-day month", "1500", "2025-03-16T00:00:00Z", false,
         "Прогноз на месяц: ≈ 3 100,00 ₽"},
        {"leap February", "1400", "2024-02-15T00:00:00Z", false,
         "Прогноз на месяц: ≈ 2 900,00 ₽"},
        {"last day of a 30-day month", "590", "2025-04-30T12:00:00Z", false,
         "Прогноз на месяц: ≈ 600,00 ₽"},
        {"exactly a day in", "10", "2025-03-02T00:00:00Z", false,
         "Прогноз на месяц: ≈ 310,00 ₽"},
        {"a second short of a day", "10", "2025-03-01T23:59:59Z", false, ""},
        {"stored figures", "1500", "2025-03-16T00:00:00Z", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DashboardData data;
        data.month_consumption = month(c.amount, 0, 0, c.at);
        // Today's spend has no part in the expected sums; a forecast that added it to the month
        // would miss all four figures.
        data.today_amount_rub = Decimal::parse("5");
        data.offline = c.offline;
        const MonthPanelText text = month_panel_text(data);
        // find() gives null for a line the text does not hold, which is how a left-out line is
        // told from a present one.
        const tui::Line* line = text.find(MonthLine::Forecast);
        if (c.line.empty()) {
            EXPECT_EQ(line, nullptr);
        } else {
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(plain({*line}), c.line + "\n");
            EXPECT_TRUE(line->front().style.dim);
        }
    }
}

TEST(MonthPanelLastHour, ShownForLiveFiguresAndGivesWayBeforeTheForecast) {
    DashboardData data = everything();
    data.offline = false;
    data.month_consumption = month("1234.5", 1500, 2500000, "2025-03-16T00:00:00Z");
    // An exact half: the line shows 12,34 and not 12,35, so halves are not simply rounded up.
    data.hour_spend = Decimal::parse("12.345");
    const MonthPanelText text = month_panel_text(data);
    const tui::Line* line = text.find(MonthLine::LastHour);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(plain({*line}), "За последний час: ≈ 12,34 ₽\n");
    EXPECT_TRUE(line->front().style.dim);

    // Right after the forecast; when the panel is short it goes after the blank and the token
    // lines and before the forecast, the budget and the error.
    const std::string head = std::string("Потребление за месяц\n") + "Сумма: 1 234,50 ₽\n" +
                             "Запросы: 1 500\n" + "Токены: 2 500 000\n" +
                             "Сегодня (UTC): 0,00 ₽\n";
    const std::string forecast = "Прогноз на месяц: ≈ 2 551,30 ₽\n";
    const std::string hour = "За последний час: ≈ 12,34 ₽\n";
    const std::string tail = std::string("…\nБюджет\n") + "Лимит: 5 000,00 ₽\n" +
                             "Потрачено: 1 234,50 ₽\n" +
                             "Остаток: 3 765,50 ₽\n" + "Billing: сервис недоступен\n";
    // Five lines of head, the forecast, the hour, the "…", four of budget and one of error make
    // 13. The "…" already stands for the token lines, so dropping the hour and then the forecast
    // frees one row each time.
    EXPECT_EQ(plain(fit_month_panel(text, 33, 13)), head + forecast + hour + tail);
    EXPECT_EQ(plain(fit_month_panel(text, 33, 12)), head + forecast + tail);
    EXPECT_EQ(plain(fit_month_panel(text, 33, 11)), head + tail);

    // Never from stored figures, nor without the hour's figure.
    data.offline = true;
    EXPECT_EQ(month_panel_text(data).find(MonthLine::LastHour), nullptr);
    data.offline = false;
    data.hour_spend.reset();
    EXPECT_EQ(month_panel_text(data).find(MonthLine::LastHour), nullptr);
}

// When the remainder runs out at the last hour's pace, dim under the budget, only within the
// month; it is the first of the budget's lines to give way.
TEST(MonthPanelBudget, RunOutTimeAtTheLastHoursPace) {
    // The month's end is measured in UTC while the time is printed in the local zone, which is why
    // a remainder that lasts to 22:00 UTC on the 31st counts as within the month and still prints
    // 01.01.
    const auto with = [](const char* remaining, const char* hour, bool offline) {
        DashboardData data;
        data.month_consumption = month("900", 1, 1, "2026-12-15T10:00:00Z");
        data.metrics = metrics();
        data.budget = BudgetInfo(BudgetInfoFields{.spend_limit_rub = Decimal::parse("1000"),
                                                  .spend_rub = Decimal::parse("900"),
                                                  .remaining_rub = Decimal::parse(remaining)});
        data.updated_at = parse_iso_dt("2026-12-15T10:00:00Z");
        // An empty string leaves the hour's figure unset, whereas "0" sets it to zero. The two are
        // separate cases: without a figure there is no pace, and at a pace of zero the money does
        // not run out, so neither has a time to show.
        if (*hour != '\0') {
            data.hour_spend = Decimal::parse(hour);
        }
        data.offline = offline;
        data.source = offline ? services::FiguresSource::cache : services::FiguresSource::live;
        return data;
    };
    const struct {
        const char* name;
        DashboardData data;
        const char* line;  // empty: none
    } cases[] = {
        // 100 ₽ at 10 ₽ an hour: ten hours on, 20:00 UTC, 23:00 here.
        {"runs out today", with("100", "10", false),
         "Хватит до ≈ 15.12 23:00 при темпе последнего часа"},
        // 396 hours: 22:00 UTC of the month's last day, already the next day here.
        {"runs out on the month's last day", with("99", "0.25", false),
         "Хватит до ≈ 01.01 01:00 при темпе последнего часа"},
        // 400 hours: past the month's end (398 hours on), when the budget starts again.
        {"lasts past the month's end", with("100", "0.25", false), ""},
        {"nothing spent in the hour", with("100", "0", false), ""},
        {"no hour's figure", with("100", "", false), ""},
        {"stored figures", with("100", "10", true), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MonthPanelText text = month_panel_text(c.data);
        const tui::Line* line = text.find(MonthLine::BudgetRunout);
        if (*c.line == '\0') {
            EXPECT_EQ(line, nullptr);
            continue;
        }
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(plain({*line}), std::string(c.line) + "\n");
        EXPECT_TRUE(line->front().style.dim);
    }

    // In this case 900 ₽ in 14 days and 10 hours project to about 1 935 ₽ against a limit of 1 000
    // ₽, so the over-limit warning stands just above the run-out line. At 60 columns that line, 49
    // wide, stays on one row and can be searched for whole.
    const MonthPanelText text = month_panel_text(cases[0].data);
    const int full = month_panel_height(text, 60);
    const std::string fits = plain(fit_month_panel(text, 60, full));
    EXPECT_NE(fits.find("Прогноз превышает лимит\nХватит до ≈ 15.12 23:00"), std::string::npos)
        << fits;
    EXPECT_NE(plain(fit_month_panel(text, 60, full - 1)).find("Хватит до"), std::string::npos);
    // Short of rows, the blanks, the counters, the hour and the forecast go first; the run-out
    // time goes with the budget's lines, the remainder last.
    std::string shorter;
    // Shrinks the panel a row at a time and stops at the first height without the run-out line, so
    // `shorter` is the text just after that line went. The checks below need no fixed row count
    // and keep working if lines are added to the panel.
    for (int rows = full - 1; rows > 0; --rows) {
        shorter = plain(fit_month_panel(text, 60, rows));
        if (shorter.find("Хватит до") == std::string::npos) {
            break;
        }
    }
    EXPECT_NE(shorter.find("Остаток: 100,00 ₽"), std::string::npos) << shorter;
    for (const char* gone : {"Прогноз на месяц", "За последний час", "Лимит:"}) {
        EXPECT_EQ(shorter.find(gone), std::string::npos) << shorter;
    }
}

// ---------------------------------------------------------------- whose figures

std::string line_of(const MonthPanelText& text, MonthLine kind) {
    // An absent line becomes an empty string, while a present one has at least its '\n'. The
    // tables can thus write "" for "no such line" and compare with a single EXPECT_EQ.
    const tui::Line* line = text.find(kind);
    return line == nullptr ? std::string() : plain({*line});
}

// The title names what "Сумма" covers; the account's figure follows it when it differs, and
// "Сегодня" (billing's UTC day, the account's) says so where the title names a router.
TEST(MonthPanelScope, EachCombinationOfSourcesSaysWhatItsFiguresCover) {
    // The router's name is set whatever the arguments, so the title has to depend on which source
    // failed and not on whether a name is known. The errors decide it: a failed gateway means the
    // month's amount is billing's and covers the account.
    const auto with = [](std::vector<services::SourceError> errors, bool account, bool today) {
        DashboardData data;
        data.month_consumption = month("1852.15", 10, 10, "2027-01-16T00:00:00Z");
        data.updated_at = parse_iso_dt("2027-01-16T00:00:00Z");
        data.router_name = "main";
        if (account) {
            data.account_month_rub = Decimal::parse("2252.06");
        }
        if (today) {
            data.today_amount_rub = Decimal::parse("405.12");
        }
        data.errors = std::move(errors);
        return data;
    };
    // Still carries the router's name, yet the title must leave it out, as the figures come from
    // the cache.
    DashboardData offline =
        with({{ErrorSource::billing, "down"}, {ErrorSource::gateway, "down"}}, false, false);
    offline.offline = true;
    offline.source = services::FiguresSource::cache;
    DashboardData agree = with({}, true, true);
    // The same amount with a trailing zero. The account's line must disappear because the values
    // are equal, which a comparison of the written forms would miss.
    agree.account_month_rub = Decimal::parse("1852.150");
    const struct {
        const char* name;
        DashboardData data;
        const char* title;
        const char* account;  // empty: no line
        const char* today;    // empty: no line
    } cases[] = {
        {"gateway and billing", with({}, true, true), "Потребление за месяц · роутер main\n",
         "Весь аккаунт: 2 252,06 ₽\n",
         "Сегодня (UTC) · весь аккаунт: 405,12 ₽\n"},
        {"both, the same figure", agree, "Потребление за месяц · роутер main\n", "",
         "Сегодня (UTC) · весь аккаунт: 405,12 ₽\n"},
        {"billing only", with({{ErrorSource::gateway, "не настроен"}}, true, true),
         "Потребление за месяц · весь аккаунт\n", "", "Сегодня (UTC): 405,12 ₽\n"},
        {"gateway only", with({{ErrorSource::billing, "HTTP 503"}}, false, false),
         "Потребление за месяц · роутер main\n", "", ""},
        // Stored figures do not say whose they were.
        {"offline", offline, "Потребление за месяц\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MonthPanelText text = month_panel_text(c.data);
        EXPECT_EQ(line_of(text, MonthLine::Title), c.title);
        EXPECT_EQ(line_of(text, MonthLine::AccountTotal), c.account);
        EXPECT_EQ(line_of(text, MonthLine::Today), c.today);
        if (*c.account != '\0') {
            EXPECT_TRUE(text.find(MonthLine::AccountTotal)->front().style.dim);
        }
    }

    // In UTC itself the day needs no note.
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(line_of(month_panel_text(with({}, true, true)), MonthLine::Today),
              "Сегодня · весь аккаунт: 405,12 ₽\n");
    setenv("TZ", "MSK-3", 1);
    tzset();
}

// Short of room the router's name gives way in the title, marked "…"; the title stays one row.
TEST(MonthPanelScope, TheRoutersNameGivesWayInTheTitle) {
    DashboardData data;
    data.month_consumption = month("1852.15", 10, 10, "2027-01-16T00:00:00Z");
    // Long enough not to fit at any width used here. At 33 columns the title's fixed part,
    // "Потребление за месяц · роутер ", takes 30, which leaves room for two letters and the "…".
    data.router_name = std::string(200, 'r');
    const MonthPanelText text = month_panel_text(data);
    const std::vector<tui::Line> rows = fit_month_panel(text, 33, 30);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(plain({rows.front()}), "Потребление за месяц · роутер rr…\n");
    // Row 0 is the title and row 1 the blank under it, so finding the amount in row 2 shows that
    // the long title did not wrap.
    EXPECT_EQ(plain({rows.at(2)}), "Сумма: 1 852,15 ₽\n");
    data.router_name = "main";
    // The full title with "main" is 34 columns wide, one more than the 33 used above, hence the 40
    // here.
    EXPECT_EQ(plain({fit_month_panel(month_panel_text(data), 40, 30).front()}),
              "Потребление за месяц · роутер main\n");
}

// The forecast the refresh worked out says how far to trust it; last month to the same point
// follows it, dim, and gives way before it.
TEST(MonthPanelForecast, ItsErrorAndLastMonthToTheSamePoint) {
    DashboardData data = everything();
    data.offline = false;
    data.errors = {{ErrorSource::gateway, "не настроен"}};
    data.month_consumption = month("12000", 1, 1, "2027-01-14T12:00:00Z");
    // Differs on purpose from the linear projection, 12000 × 31 / 13.5 ≈ 27 555.56, so the text
    // shows that a forecast supplied with the data is preferred to one worked out from the month's
    // amount.
    data.forecast = services::Forecast{.rule = services::ForecastRule::weekday,
                                       .value = Decimal::parse("27364.7"),
                                       .error_pct = 6};
    // The percentage fits its figures, 12000 / 10714.29 ≈ 1.12, but is passed in ready-made and
    // printed with its sign.
    data.last_month = services::LastMonthFigure{.last_month_rub = Decimal::parse("10714.29"),
                                                .this_month_rub = Decimal::parse("12000"),
                                                .change_pct = 12};
    MonthPanelText text = month_panel_text(data);
    EXPECT_EQ(line_of(text, MonthLine::Forecast),
              "Прогноз на месяц: ≈ 27 364,70 ₽ (±6 %)\n");
    EXPECT_EQ(line_of(text, MonthLine::LastMonth),
              "Прошлый месяц к этому дню: 10 714,29 ₽ (+12 %)\n");
    EXPECT_TRUE(text.find(MonthLine::LastMonth)->front().style.dim);

    // Every line fits at 33 columns; a row short, last month's line goes and the forecast stays.
    const int full = month_panel_height(text, 33);
    std::string shorter;
    // Searches downwards for the first height at which last month's line is gone. The forecast
    // must still be there at that height, which is what fixes the order between the two without
    // naming a row count.
    for (int rows = full - 1; rows > 0; --rows) {
        shorter = plain(fit_month_panel(text, 33, rows));
        if (shorter.find("Прошлый месяц") == std::string::npos) {
            break;
        }
    }
    EXPECT_NE(shorter.find("Прогноз на месяц: ≈ 27 364,70 ₽"), std::string::npos)
        << shorter;

    // No back-tested month: no "±"; last month's zero: no percentage; offline: neither line.
    data.forecast->error_pct.reset();
    data.last_month->change_pct.reset();
    data.last_month->last_month_rub = Decimal::parse("0");
    text = month_panel_text(data);
    EXPECT_EQ(line_of(text, MonthLine::Forecast),
              "Прогноз на месяц: ≈ 27 364,70 ₽\n");
    EXPECT_EQ(line_of(text, MonthLine::LastMonth),
              "Прошлый месяц к этому дню: 0,00 ₽\n");
    // Both figures are still set in the data; the flag alone has to keep their lines out.
    data.offline = true;
    text = month_panel_text(data);
    EXPECT_EQ(text.find(MonthLine::Forecast), nullptr);
    EXPECT_EQ(text.find(MonthLine::LastMonth), nullptr);
}

// With the budget's reset known, the block says when, and the warning and the run-out time
// look as far as the reset instead of the month's end.
TEST(MonthPanelBudget, TheResetDateAndTheForecastToIt) {
    const auto with = [](const char* resets_at) {
        DashboardData data;
        // 15 days in: 1 000 ₽ runs to 2 066,67 ₽ by the month's end, to 1 600 ₽ by the 25th.
        data.month_consumption = month("1000", 1, 1, "2027-01-16T00:00:00Z");
        data.updated_at = parse_iso_dt("2027-01-16T00:00:00Z");
        data.hour_spend = Decimal::parse("1");
        data.budget = BudgetInfo(BudgetInfoFields{
            .spend_limit_rub = Decimal::parse("2000"),
            .spend_rub = Decimal::parse("1000"),
            .remaining_rub = Decimal::parse("1000"),
            .window = "month",
            .resets_at =
                *resets_at == '\0' ? std::nullopt : std::optional(parse_iso_dt(resets_at))});
        return data;
    };
    // The limit is 2 000 ₽. Projected to the 25th, 1000 × 24 / 15 = 1600 stays under it; to the
    // month's end, 2066.67 goes over. The run-out lies 1 000 hours ahead, past a month's end 384
    // hours away but before the April reset: 41 days and 16 hours after 16 January is 26 February
    // 16:00 UTC, 19:00 here.
    const struct {
        const char* name;
        const char* resets_at;
        const char* reset_line;  // empty: none
        bool over_limit;
        const char* runout;  // empty: none
    } cases[] = {
        // 21:00 UTC is midnight of the 1st here.
        {"the month's end", "2027-01-31T21:00:00Z", "Сброс: 01.02.2027\n", true, ""},
        {"the 25th", "2027-01-25T00:00:00Z", "Сброс: 25.01.2027\n", false, ""},
        // 1 000 hours of remainder at 1 ₽ an hour outlast the month; not a reset 2 000 hours on.
        {"in three months", "2027-04-16T00:00:00Z", "Сброс: 16.04.2027\n", true,
         "Хватит до ≈ 26.02 19:00 при темпе последнего часа\n"},
        {"unknown", "", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MonthPanelText text = month_panel_text(with(c.resets_at));
        EXPECT_EQ(line_of(text, MonthLine::BudgetReset), c.reset_line);
        EXPECT_EQ(text.find(MonthLine::BudgetOverLimit) != nullptr, c.over_limit);
        EXPECT_EQ(line_of(text, MonthLine::BudgetRunout), c.runout);
        // The month's own forecast line is the month's, whatever the budget's window.
        EXPECT_EQ(line_of(text, MonthLine::Forecast),
                  "Прогноз на месяц: ≈ 2 066,67 ₽\n");
    }
}

// The dashboard's budget block reads a zero limit as the keys screen does: no limit at all.
TEST(MonthPanelBudget, ZeroLimitReadsAsNoLimit) {
    DashboardData data;
    data.month_consumption = month("10");
    data.budget = BudgetInfo(BudgetInfoFields{.spend_limit_rub = Decimal::parse("0"),
                                              .spend_rub = Decimal::parse("812.4"),
                                              .remaining_rub = Decimal::parse("0")});
    const MonthPanelText text = month_panel_text(data);
    ASSERT_NE(text.find(MonthLine::BudgetLimit), nullptr);
    EXPECT_EQ(plain({*text.find(MonthLine::BudgetLimit)}), "Лимит: без лимита\n");
    EXPECT_EQ(plain({*text.find(MonthLine::BudgetSpent)}), "Потрачено: 812,40 ₽\n");
    EXPECT_EQ(plain({*text.find(MonthLine::BudgetRemaining)}), "Остаток: —\n");
}

TEST(MonthPanelBudget, WarnsAtNinetyPercentAndWhenTheForecastExceedsTheLimit) {
    // The remainder stops at zero when the spend passes the limit, so 5200 of 5000 leaves 0 and
    // not −200. The same branch gives 0 for the case without a limit.
    const auto budget_of = [](const char* limit, const char* spend) {
        const Decimal l = Decimal::parse(limit), s = Decimal::parse(spend);
        const Decimal left = s > l ? Decimal::parse("0") : l - s;
        return BudgetInfo(
            BudgetInfoFields{.spend_limit_rub = l, .spend_rub = s, .remaining_rub = left});
    };
    // Both thresholds are tested on either side: 4499.50 of 5000 is 89.99 % and stays plain while
    // 4500 is exactly 90 % and turns red; a forecast of 2 × 2500 = 5000 equals the limit and gives
    // no warning while 2 × 2600 = 5200 does. The red remainder follows the budget's own spend and
    // the warning follows the month's forecast, so either can appear without the other.
    const struct {
        const char* name;
        const char* limit;
        const char* spend;
        const char* month;  // live, half-way through March: the forecast is twice as much
        bool remaining_red;
        bool over_limit;
    } cases[] = {
        {"89.99 %", "5000", "4499.50", "2000", false, false},
        {"90 %", "5000", "4500", "2000", true, false},
        {"over the limit", "5000", "5200", "2000", true, false},
        {"forecast over the limit", "5000", "3000", "2600", false, true},
        {"forecast exactly the limit", "5000", "3000", "2500", false, false},
        {"no limit", "0", "5200", "2600", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DashboardData data;
        data.month_consumption = month(c.month, 0, 0, "2025-03-16T12:00:00Z");
        data.budget = budget_of(c.limit, c.spend);
        const MonthPanelText text = month_panel_text(data);
        const tui::Line* remaining = text.find(MonthLine::BudgetRemaining);
        ASSERT_NE(remaining, nullptr);
        // rfind with position 0 tries a match at the start alone, so this asks whether the line
        // begins with its label.
        ASSERT_EQ(plain({*remaining}).rfind("Остаток: ", 0), 0u);
        EXPECT_EQ(remaining->front().style.fg == tui::Color::Red, c.remaining_red);
        EXPECT_EQ(remaining->front().style.bold, c.remaining_red);
        const tui::Line* over = text.find(MonthLine::BudgetOverLimit);
        EXPECT_EQ(over != nullptr, c.over_limit);
        if (over != nullptr) {
            EXPECT_EQ(plain({*over}), "Прогноз превышает лимит\n");
            // Red, and bold so that it stands out without colours too.
            EXPECT_EQ(over->front().style.fg, tui::Color::Red);
            EXPECT_TRUE(over->front().style.bold);
            // Compares addresses, not text: find() points into text.lines, so equality means this
            // is the very last line. It holds here because the data has no errors or offline
            // lines, which would come after the budget.
            EXPECT_EQ(&text.lines.back().line, over);  // the budget's last line
        }
    }
}

TEST(LocalDateTime, ShowsTheMomentInTheUsersZone) {
    // 21:30:59 UTC is 00:30:59 the next day here, which carries the date into the next month and
    // year. The seconds are dropped, not rounded, or the time would read 00:31.
    EXPECT_EQ(local_date_time(parse_iso_dt("2025-12-31T21:30:59Z")), "01.01.2026 00:30");
    EXPECT_EQ(local_date_time(parse_iso_dt("2025-03-01T14:05:09+00:00")), "01.03.2025 17:05");
}

TEST_F(DashboardTest, SmallestTerminalWithBudgetErrorAndOfflineLine) {
    DashboardData data = everything();
    data.errors = {
        {ErrorSource::gateway, "Ошибка сети: не удалось подключиться к api.korvanta.cloud"}};
    data.models = models(6);
    show(data);
    const std::string frame = app_.render(80, 24).to_text();
    SCOPED_TRACE(frame);
    // What the panels show: tests/golden/dashboard/smallest_terminal_*.
    const tui::Canvas canvas = app_.render(80, 24);
    // Nothing is drawn past the panels' borders.
    const tui::Rect month_rect = screen_->find("month-panel")->rect();
    for (int y = month_rect.y + 1; y < month_rect.bottom() - 1; ++y) {
        EXPECT_EQ(canvas.at(month_rect.right() - 1, y).ch, U'│') << y;
    }
}

// The month panel at the sizes people use most: every line shows whole (wrapped if need be)
// or not at all, and no row stays blank while a line is left out.
TEST(DashboardFit, PanelLinesAreWholeAndNoRowIsWasted) {
    // Fifteen days into March, so the forecast line is present; with 123456789.12 it reads 255 144
    // 030,85 ₽, the widest single figure the panel is asked to fit in these cases.
    const auto live = [](const char* amount) {
        DashboardData d;
        d.month_consumption = month(amount, 106907, 208148924, "2025-03-16T00:00:00Z");
        d.today_amount_rub = Decimal::parse("476.14");
        d.metrics = metrics();
        return d;
    };
    DashboardData normal = live("12828.90");
    normal.budget = BudgetInfo(BudgetInfoFields{.spend_limit_rub = Decimal::parse("50000"),
                                                .spend_rub = Decimal::parse("12828.90"),
                                                .remaining_rub = Decimal::parse("37171.10")});
    const DashboardData big = live("123456789.12");
    DashboardData big_budget = big;
    big_budget.budget = budget();
    const auto offline = [] {
        DashboardData d;
        d.offline = true;
        d.errors = {{ErrorSource::billing,
                     "Ошибка сети: не удалось подключиться к 127.0.0.1:41234 (соединение "
                     "отклонено)"},
                    {ErrorSource::gateway,
                     "Ошибка сети: не удалось подключиться к 127.0.0.1:41235 "
                     "(соединение отклонено)"}};
        return d;
    };
    const struct {
        const char* name;
        DashboardData data;
        std::vector<std::string> shown;  // at both sizes
    } cases[] = {
        {"normal", normal, {"Сумма: 12 828,90 ₽", "Остаток: 37 171,10 ₽"}},
        {"a nine-digit amount", big, {"Прогноз на месяц: ≈ 255 144 030,85 ₽"}},
        {"a nine-digit amount and a budget",
         big_budget,
         {"Сумма: 123 456 789,12 ₽", "Остаток: 3 765,50 ₽"}},
        {"offline with both errors", offline(), {"офлайн (данные из кэша)", "; Gateway: Ошибка"}},
    };
    for (const auto& c : cases) {
        for (const auto& [width, height] : {std::pair{80, 24}, {100, 30}}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(width) + "x" +
                         std::to_string(height));
            Shown shown(c.data);
            ASSERT_TRUE(shown.settled);
            const tui::Canvas canvas = shown.app.render(width, height);
            const tui::Rect content = shown.screen->find("month-panel")->content_rect();
            std::vector<std::string> rows;
            std::string joined;
            // The rows are gathered twice: apart, to see where a line begins, and joined by
            // blanks, so that a line wrapped at its blanks can be found whole again.
            for (int y = content.y; y < content.bottom(); ++y) {
                std::string row = region_text(canvas, tui::Rect{content.x, y, content.w, 1});
                if (!row.empty()) {
                    row.pop_back();  // its '\n'
                }
                joined += (joined.empty() ? "" : " ") + row;
                rows.push_back(row);
            }
            SCOPED_TRACE(canvas.to_text());
            for (const std::string& text : c.shown) {
                EXPECT_NE(joined.find(text), std::string::npos) << text;
            }
            // Compares the complete text with what was drawn. A line passes if it is found whole,
            // or if no row holds its beginning, which means it was left out altogether; a line
            // that begins and does not finish fails.
            for (const tui::Line& line : month_panel_text(c.data).all()) {
                const std::string text = plain({line}).substr(0, plain({line}).size() - 1);
                if (text.empty()) {
                    continue;
                }
                const bool started = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
                    // Asks whether the line's text starts with this row. Empty rows are skipped
                    // because an empty string is the start of any text, and the "…" row because it
                    // stands for left-out lines and is not part of one.
                    return !row.empty() && row != GAP_MARK && text.rfind(row, 0) == 0;
                });
                EXPECT_TRUE(joined.find(text) != std::string::npos || !started) << text;
            }
            // A "…" row means lines were left out, so the last row has to be in use; a blank one
            // there could have held one of them.
            if (std::find(rows.begin(), rows.end(), GAP_MARK) != rows.end()) {
                EXPECT_FALSE(rows.back().empty());
            }
        }
    }
}

// A long model name gives way to the figures: every figure of the model table shows whole.
TEST(DashboardFit, ModelTableKeepsEveryFigureWhole) {
    for (const std::size_t length : {71u, 200u}) {
        DashboardData data;
        // The widest figures sit beside the long name, so the name has to be what shrinks. The
        // second row's short name checks that a neighbour's length does not shorten it.
        data.models = {model(std::string(length, 'm'), 1234567, 1234.56, 98765.43),
                       model("gpt-oss-120b", 815, 251.0, 1721.0)};
        for (const auto& [width, height] : {std::pair{80, 24}, {100, 30}, {160, 40}}) {
            SCOPED_TRACE(std::to_string(length) + " at " + std::to_string(width));
            Shown shown(data);
            ASSERT_TRUE(shown.settled);
            const tui::Canvas canvas = shown.app.render(width, height);
            const std::string table =
                region_text(canvas, shown.screen->find("models-table")->content_rect());
            SCOPED_TRACE(table);
            std::istringstream lines(table);
            std::string header, first, second;
            std::getline(lines, header);
            std::getline(lines, first);
            std::getline(lines, second);
            for (const std::string& label : model_table_columns()) {
                EXPECT_NE(header.find(label), std::string::npos) << label;
            }
            // Requests are grouped by thousands, the percentage has a decimal comma, and the times
            // keep one decimal with a point: 1234.56 shows as 1234.6 and 98765.43 as 98765.4.
            for (const char* figure : {"1 234 567", "99,5%", "1234.6", "98765.4"}) {
                EXPECT_NE(first.find(figure), std::string::npos) << figure;
            }
            // The name whole where there is room, else shortened with "…".
            EXPECT_TRUE(first.find(std::string(length, 'm')) != std::string::npos ||
                        first.find("mmm…") != std::string::npos);
            EXPECT_NE(second.find("gpt-oss-120b"), std::string::npos);
            EXPECT_NE(second.find("1721.0"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------- freshness

std::chrono::system_clock::time_point wall(const char* iso) {
    // The parsed time may have another precision than the system clock's, so it is cast to the
    // duration that the fake clock's time point uses.
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        parse_iso_dt(iso).to_sys());
}

// The footer's right end tells when the shown figures were fetched, in local time (three hours
// east here), with the day before it when that is not today.
TEST(DashboardFreshness, FooterTellsWhenTheFiguresWereFetched) {
    // The month's period and updated_at differ on purpose: the note must show the period's time
    // when there are month figures. Without them, as in metrics_only, it falls back to updated_at.
    const auto with_month = [](const char* period, bool offline) {
        DashboardData d;
        d.month_consumption = month("10", 0, 0, period);
        d.offline = offline;
        d.source = offline ? services::FiguresSource::cache : services::FiguresSource::live;
        d.updated_at = parse_iso_dt("2025-03-01T15:00:00Z");
        return d;
    };
    DashboardData metrics_only;
    metrics_only.metrics = metrics();
    metrics_only.updated_at = parse_iso_dt("2025-03-01T14:59:58Z");
    // Has a fetch time but no figures, only an error, so the footer must show no note: there is
    // nothing on the screen for the time to refer to.
    DashboardData nothing;
    nothing.updated_at = parse_iso_dt("2025-03-01T15:00:00Z");
    nothing.errors = {{ErrorSource::billing, "нет связи"}};
    // The clock stands at 18:00:05 local time on 1 March. 20:59:59 UTC on 28 February is a second
    // before local midnight and gets its day; 21:00:00 UTC is local midnight of the 1st, counts as
    // today and shows the time alone, though its UTC date is the day before.
    const struct {
        const char* name;
        DashboardData data;
        const char* note;  // empty: none
    } cases[] = {
        {"live figures", with_month("2025-03-01T14:05:09Z", false), "обновлено 17:05:09"},
        {"stored figures of yesterday", with_month("2025-02-28T20:59:59Z", true),
         "обновлено 28.02 23:59:59"},
        {"stored figures of a local today", with_month("2025-02-28T21:00:00Z", true),
         "обновлено 00:00:00"},
        {"no month figures, metrics", metrics_only, "обновлено 17:59:58"},
        {"no figures at all", nothing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        Credentials credentials;
        // Built by hand rather than through Shown, whose clock starts at its default: what counts
        // as today depends on the clock, so it has to be set here.
        tui::App app{"Korvanta ML Tokens",
                     std::make_shared<tui::FakeClock>(wall("2025-03-01T15:00:05Z"))};
        set_up(app);
        ScriptedRefresh script;
        script.then(c.data);
        auto owned =
            std::make_unique<DashboardScreen>(script.fn(), 60, nullptr, settings, credentials);
        DashboardScreen* screen = owned.get();
        app.push_screen(std::move(owned));
        ASSERT_TRUE(app.run_until([&] { return !screen->loading(); }));
        for (const auto& [width, height] : {std::pair{80, 24}, {160, 40}}) {
            const std::string footer = app.render(width, height).row_text(height - 1);
            EXPECT_NE(footer.find("s Настройки"), std::string::npos) << footer;
            EXPECT_NE(footer.find("a Оповещения"), std::string::npos) << footer;
            EXPECT_NE(footer.find("c Расходы"), std::string::npos) << footer;
            // At 80 columns every binding stays whole and the note gives way to them.
            if (*c.note == '\0' || width == 80) {
                EXPECT_EQ(footer.find("обновлено"), std::string::npos) << footer;
            } else {
                // ends_with also checks the place: the note stands flush with the right edge.
                EXPECT_TRUE(footer.ends_with(c.note)) << footer;
            }
        }
    }
}

// ---------------------------------------------------------------- refreshes

TEST_F(DashboardTest, SecondRefreshCancelsTheFirstWithoutANotice) {
    DashboardData result;
    result.month_consumption = month("42");
    script_.then(ScriptedRefresh::Hang{});
    script_.then(ScriptedRefresh::Hang{});
    script_.then(result);
    open();
    EXPECT_EQ(script_.started(), 1);

    app_.feed(tui::Key::chr(U'r'));
    EXPECT_EQ(script_.started(), 2);
    // Counts cancelled refreshes as well as finished ones. The first refresh's end reaches the
    // screen through the application's loop, so the loop must run before its effects can be
    // checked.
    ASSERT_TRUE(app_.run_until([&] { return screen_->refreshes_ended() == 1; }));
    EXPECT_EQ(script_.stopped(), 1);
    // The cancelled task leaves the indicator to the one still running.
    EXPECT_TRUE(screen_->loading());
    EXPECT_TRUE(app_.busy());
    EXPECT_EQ(app_.sub_title(), "online · —");

    app_.feed(tui::Key::chr(U'r'));
    EXPECT_EQ(script_.started(), 3);
    settle();
    // settle() returns once the newest refresh has landed, and the cancelled second one may end
    // after that. Waiting for all three ends makes the count of stopped refreshes certain.
    ASSERT_TRUE(app_.run_until([&] { return screen_->refreshes_ended() == 3; }));
    EXPECT_EQ(script_.stopped(), 2);
    EXPECT_EQ(app_.sub_title(), "online · 42,00 ₽");
    EXPECT_FALSE(app_.busy());
    EXPECT_TRUE(app_.toasts().empty());
}

// An answer slower than the interval: the ticks that come meanwhile leave the refresh alone,
// so it lands; the first tick after it starts the next one.
TEST_F(DashboardTest, TicksDuringASlowRefreshStartNothing) {
    DashboardData slow;
    slow.month_consumption = month("42");
    // Held rather than Hang, because the refresh has to succeed late. A tick that cancelled it
    // would raise stopped(), which is checked to be 0 after the release.
    script_.then(ScriptedRefresh::Held{slow});
    open(10);
    EXPECT_EQ(script_.started(), 1);
    for (int tick = 0; tick < 3; ++tick) {
        // The fake clock moves a full interval each time, so three ticks come due while the
        // refresh waits for release().
        app_.advance(10s);
    }
    EXPECT_EQ(script_.started(), 1);
    EXPECT_TRUE(screen_->loading());

    script_.release();
    settle();
    EXPECT_EQ(script_.stopped(), 0);
    EXPECT_EQ(app_.sub_title(), "online · 42,00 ₽");
    app_.advance(10s);
    EXPECT_EQ(script_.started(), 2);
}

TEST_F(DashboardTest, FailedRefreshNotifiesAndKeepsTheFigures) {
    DashboardData first;
    first.month_consumption = month("1234.5");
    first.models = models(2);
    script_.then(first);
    script_.then(ScriptedRefresh::Failure{"история: сумма меньше нуля"});
    open();
    settle();
    // Taken before the failure, so the panel can be compared as a whole afterwards: a failed
    // refresh must leave no trace in it.
    const std::string before = panel(app_.render(160, 40), "month-panel");

    app_.feed(tui::Key::chr(U'r'));
    settle();
    ASSERT_EQ(app_.toasts().size(), 1u);
    // The dashboard's prefix followed by the exception's own message, unchanged, with the colon
    // inside it kept.
    EXPECT_EQ(app_.toasts()[0].text, "Ошибка обновления: история: сумма меньше нуля");
    EXPECT_EQ(app_.toasts()[0].severity, tui::Severity::Error);
    const tui::Canvas canvas = app_.render(160, 40);
    EXPECT_EQ(panel(canvas, "month-panel"), before);
    EXPECT_EQ(app_.sub_title(), "online · 1 234,50 ₽");
    EXPECT_NE(canvas.to_text().find("Ошибка обновления: история:"), std::string::npos)
        << canvas.to_text();
    EXPECT_EQ(screen_->data().models.size(), 2u);
}

TEST_F(DashboardTest, TimerTicksOneIntervalAfterOpening) {
    open(15);
    settle();
    EXPECT_EQ(script_.started(), 1);
    // One millisecond short of the interval and then the missing one, so a tick that comes early
    // fails the first check and one that comes late fails the second.
    app_.advance(14999ms);
    EXPECT_EQ(script_.started(), 1);
    app_.advance(1ms);
    EXPECT_EQ(script_.started(), 2);
    // The second refresh has to land before the next interval passes, since a tick during a
    // running refresh starts nothing.
    settle();
    app_.advance(15s);
    EXPECT_EQ(script_.started(), 3);
}

TEST_F(DashboardTest, TableRefillPutsTheCursorBackOnTheFirstRow) {
    DashboardData many;
    many.models = models(12);
    DashboardData few;
    few.models = models(3);
    script_.then(many);
    script_.then(few);
    open();
    settle();
    auto* table = screen_->find_as<tui::DataTable>("models-table");
    ASSERT_NE(table, nullptr);
    // The table has the focus without a key being pressed, which is what lets the Down keys below
    // reach it.
    EXPECT_EQ(screen_->focused(), table);
    for (int i = 0; i < 9; ++i) {
        app_.feed(tui::Key::named(tui::Key::Code::Down));
    }
    // Nine steps down from row 0. The next result has just three rows, so a cursor kept where it
    // was would point past the end.
    EXPECT_EQ(table->cursor_row(), 9);
    EXPECT_NE(app_.render(160, 40).to_text().find("model-9"), std::string::npos);

    app_.feed(tui::Key::chr(U'r'));
    settle();
    EXPECT_EQ(table->row_count(), 3);
    EXPECT_EQ(table->cursor_row(), 0);
    // The rows it shows then: tests/golden/dashboard/model_table_refilled.
    const tui::Canvas canvas = app_.render(160, 40);
    // The cursor is drawn on the first data row.
    const tui::Rect r = table->content_rect();
    // The first row of the content is the table's header, so the first data row is at r.y + 1.
    // Either form of highlight is accepted.
    EXPECT_TRUE(canvas.style_at(r.x, r.y + 1).reverse ||
                canvas.style_at(r.x, r.y + 1).bg == tui::Color::Highlight);
}

// ---------------------------------------------------------------- screens over the dashboard

ApiKeyUsage api_key(const std::string& name, const char* spent) {
    // The remainder is worked out from the limit of 100, so a key's three figures agree: "10"
    // leaves 90. The tests here stay at or under 100.
    return ApiKeyUsage(
        ApiKeyUsageFields{.name = name,
                          .prefix = "sk-" + name,
                          .is_active = true,
                          .spend_limit_rub = Decimal::parse("100"),
                          .spend_rub = Decimal::parse(spent),
                          .remaining_rub = Decimal::parse("100") - Decimal::parse(spent)});
}

// The keys and model detail screens show each result that lands while they are open, from the
// timer as from `r`, and `r` on them refreshes as it does on the dashboard.
TEST_F(DashboardTest, KeysAndModelDetailFollowEachRefresh) {
    // The results are a minute apart, so the footer's time tells which of them a screen is
    // showing. Default intervals of 60 seconds also make one advance of the clock equal to one
    // refresh.
    const auto result = [](const char* period, std::vector<ApiKeyUsage> keys, bool with_budget,
                           std::vector<ModelMetrics> models) {
        DashboardData d;
        d.month_consumption = month("10", 0, 0, period);
        d.keys = std::move(keys);
        if (with_budget) {
            d.budget = budget();
        }
        d.models = std::move(models);
        return d;
    };
    script_.then(result("2025-03-01T10:00:00Z", {api_key("alpha", "10")}, true,
                        {model("m1", 10), model("m2", 20)}));
    script_.then(result("2025-03-01T10:01:00Z", {api_key("alpha", "50"), api_key("beta", "1")},
                        false, {model("m1", 11)}));
    script_.then(result("2025-03-01T10:02:00Z", {api_key("alpha", "60")}, true, {model("m1", 12)}));
    script_.then(result("2025-03-01T10:03:00Z", {}, false, {model("m2", 5), model("m1", 4242)}));
    script_.then(result("2025-03-01T10:04:00Z", {}, false, {model("m2", 6)}));
    open();
    settle();

    app_.feed(tui::Key::chr(U'k'));
    tui::Screen* keys = app_.top_screen();
    ASSERT_NE(keys, screen_);
    EXPECT_TRUE(find_text(app_.render(120, 40), "10,00 ₽").first >= 0);
    // The fake clock's today is in 1971: the figures' day shows.
    const auto footer = [&] { return app_.render(120, 40).row_text(39); };
    EXPECT_TRUE(footer().ends_with("обновлено 01.03 13:00:00")) << footer();

    app_.feed(tui::Key::chr(U'r'));  // from the keys screen
    settle();
    EXPECT_EQ(script_.started(), 2);
    auto* table = keys->find_as<tui::DataTable>("keys-table");
    ASSERT_EQ(table->row_count(), 2);
    EXPECT_EQ(table->row(0)[4], "50,00 ₽");
    EXPECT_EQ(table->row(1)[0], "beta");
    EXPECT_EQ(keys->find("keys-budget"), nullptr);  // the budget went with the result
    EXPECT_TRUE(footer().ends_with("обновлено 01.03 13:01:00")) << footer();

    app_.advance(60s);  // the timer's refresh lands on it as well
    settle();
    // Looked up afresh rather than through the earlier pointer, so the check does not depend on
    // the same widget having outlived the refresh.
    table = keys->find_as<tui::DataTable>("keys-table");
    ASSERT_EQ(table->row_count(), 1);
    EXPECT_EQ(table->row(0)[4], "60,00 ₽");
    EXPECT_NE(keys->find("keys-budget"), nullptr);
    // The budget block came back with this result and the table shrank to one row; neither may
    // take the keyboard focus from the table.
    EXPECT_EQ(keys->focused(), table);
    const tui::Canvas with_budget = app_.render(120, 40);
    EXPECT_GE(find_text(with_budget, "Бюджет роутера").first, 0) << with_budget.to_text();

    // Escape returns to the dashboard, where the model table takes Enter and opens the row under
    // its cursor.
    app_.feed(tui::Key::named(tui::Key::Code::Escape));
    app_.feed(tui::Key::named(tui::Key::Code::Enter));  // the first model, m1
    tui::Screen* detail = app_.top_screen();
    ASSERT_NE(detail, screen_);
    EXPECT_GE(find_text(app_.render(120, 40), "Запросы: 12").first, 0);

    app_.feed(tui::Key::chr(U'r'));  // m1 is now the second row
    settle();
    // m2's 5 requests are now in the row the screen was opened from. Finding 4 242 shows that the
    // detail screen follows its model and not the row's position.
    EXPECT_GE(find_text(app_.render(120, 40), "Запросы: 4 242").first, 0)
        << app_.render(120, 40).to_text();
    EXPECT_TRUE(footer().ends_with("обновлено 01.03 13:03:00")) << footer();

    app_.feed(tui::Key::chr(U'r'));  // a result without m1: its last figures stay, as of then
    settle();
    EXPECT_EQ(script_.started(), 5);
    EXPECT_GE(find_text(app_.render(120, 40), "Запросы: 4 242").first, 0);
    // This result was fetched at 13:04, but the figures on the screen are those of 13:03, and the
    // footer has to date what is shown rather than the latest refresh.
    EXPECT_TRUE(footer().ends_with("обновлено 01.03 13:03:00")) << footer();
    EXPECT_EQ(app_.top_screen(), detail);
}

// ---------------------------------------------------------------- text from data

TEST_F(DashboardTest, NamesAndErrorsShowLiterally) {
    DashboardData data;
    // Some literals are split because a hex escape takes in as many hex digits as follow: "\x9b"
    // with "2J" joined on would read the 2 as part of the number, and "\xae" would take the "e" of
    // "evil".
    data.models = {model("[bold]жирный[/bold]"), model("esc\x1b[31mred"),
                   model("c1\xc2\x9b"
                         "2J"),
                   model("del\x7f."),
                   model("bidi\xe2\x80\xae"
                         "evil")};
    data.errors = {{ErrorSource::gateway, "[red]x[/] \x1b]0;title\x07"}};
    show(data);
    const tui::Canvas canvas = app_.render(160, 40);
    const std::string text = canvas.to_text();
    EXPECT_NE(text.find("[bold]жирный[/bold]"), std::string::npos) << text;
    // Control characters below 0x20 show in caret form, ESC as ^[ and BEL as ^G, and DEL as ^?.
    // The C1 control and the bidirectional override have no such form and become U+FFFD, the bytes
    // ef bf bd in the checks below.
    EXPECT_NE(text.find("esc^[[31mred"), std::string::npos) << text;
    EXPECT_NE(text.find("c1\xef\xbf\xbd"
                        "2J"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("del^?."), std::string::npos) << text;
    EXPECT_NE(text.find("bidi\xef\xbf\xbd"
                        "evil"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Gateway: [red]x[/] ^[]0;title^G"), std::string::npos) << text;
    // Looks at each cell of the canvas, so a control character drawn anywhere is caught, not just
    // in the names searched for above. The ranges are the C0 controls except 0, DEL with the C1
    // controls, and the two blocks of bidirectional controls.
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const char32_t c = canvas.at(x, y).ch;
            const bool control = (c != 0 && c < 0x20) || (c >= 0x7f && c <= 0x9f) ||
                                 (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
            EXPECT_FALSE(control) << "U+" << std::hex << static_cast<unsigned>(c) << " at " << x
                                  << "," << y;
        }
    }
    // The markup-like name is drawn in one style throughout: the markup changes nothing.
    const auto [x, y] = find_text(canvas, "[bold]жирный[/bold]");
    // The name is 19 columns wide, 6 + 6 + 7, so offsets 1 to 18 compare the rest of it with its
    // first cell.
    for (int i = 1; i < 19; ++i) {
        EXPECT_EQ(canvas.style_at(x + i, y), canvas.style_at(x, y)) << i;
    }
}

// ---------------------------------------------------------------- keys

TEST_F(DashboardTest, FooterAndKeys) {
    show(DashboardData{});
    const tui::Canvas canvas = app_.render(80, 24);
    const std::string footer = canvas.row_text(23);
    EXPECT_NE(footer.find("r Обновить"), std::string::npos) << footer;
    // The positions are compared in a chain, which checks the order of the bindings from left to
    // right and not just that they are there.
    EXPECT_LT(footer.find("r Обновить"), footer.find("h История"));
    EXPECT_LT(footer.find("h История"), footer.find("k Ключи"));
    EXPECT_LT(footer.find("k Ключи"), footer.find("s Настройки"));
    EXPECT_EQ(footer.find("Выход"), std::string::npos);

    // Escape does nothing on the dashboard; the Russian layout's к refreshes.
    app_.feed(tui::Key::named(tui::Key::Code::Escape));
    // The dashboard is the bottom screen; an Escape that closed it would leave nothing to show.
    EXPECT_EQ(app_.screen_count(), 1u);
    // The Cyrillic letter on the same physical key as "r". It has to start the second refresh just
    // as the Latin one does.
    app_.feed(tui::Key::chr(U'к'));
    EXPECT_EQ(script_.started(), 2);
    app_.feed(tui::Key::chr(U'q'));
    EXPECT_TRUE(app_.quitting());
    EXPECT_EQ(app_.exit_status(), 0);
}

}  // namespace
}  // namespace korvanta::ui
