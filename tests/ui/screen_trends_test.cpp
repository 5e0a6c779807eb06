// The model catalogue and the 24-hour trends on the screens: fetched in tasks (the catalogue
// at the start and then hourly, the trends after each refresh), shown in the metrics panel and
// the model detail, and giving way first where room is short.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/canvas_text.hpp"
#include "ui/dashboard.hpp"
#include "ui/model_detail.hpp"
#include "ui/screen_harness.hpp"
#include "ui/texts.hpp"
#include "ui/trends.hpp"

namespace korvanta::ui {
namespace {

using namespace std::chrono_literals;
using services::CatalogueEntry;
using services::DashboardData;
using services::ModelCatalogue;
using test::text_in;
using Cells = std::vector<std::optional<double>>;

// Name and id are separate because the catalogue and the trends are looked up by id: a test can
// pass a name of any length and still match the entry for "qwen3".
ModelMetrics model(std::string name = "qwen3", std::string id = "qwen3") {
    return ModelMetrics({.availability_pct = 99.5,
                         .avg_ttft_ms = 380,
                         .avg_latency_ms = 2349,
                         .requests = 2032,
                         .model_id = std::move(id),
                         .model_name = std::move(name)});
}

// Has a value for each line the detail can show from the catalogue. The name differs from the
// model's own "qwen3", otherwise its line would be left out, and 0.00062 shows that small prices
// keep all their decimals.
CatalogueEntry full_entry() {
    return {.name = "Qwen3 235B A22B Instruct",
            .context_length = 131072,
            .status = "available",
            .input_rub_per_1k = Decimal::parse("0.15"),
            .output_rub_per_1k = Decimal::parse("0.00062")};
}

// Rising availability with a gap at the third hour, TTFT falling.
HourlySeries series() {
    HourlySeries s{Cells(24), Cells(24)};
    for (int i = 0; i < 24; ++i) {
        if (i != 2) {
            // Runs from 90 to 113 while the TTFT falls from 1000 to 770. Going past 100 does no
            // harm here, as only the shape of the curve is compared.
            s.availability_pct[i] = 90 + i;
            s.avg_ttft_ms[i] = 1000 - 10 * i;
        }
    }
    return s;
}
// Bars are scaled to the series' own range: 90 gets the lowest bar and 113 the full one, and for
// the TTFT 770 the lowest and 1000 the full one. The blank in third place is the hour without a
// value, which keeps its cell so that later hours don't shift.
const std::string AVAILABILITY_SPARK = "▁▁ ▂▂▃▃▃▃▄▄▄▅▅▅▆▆▆▆▇▇▇██";
const std::string TTFT_SPARK = "██ ▇▇▆▆▆▆▅▅▅▄▄▄▃▃▃▃▂▂▂▁▁";

// Files the entry and the trend under the given id, so another id gives extras that don't match
// the model. The result is not const, which lets a test drop one part of it afterwards.
std::shared_ptr<ModelExtras> extras_for(const std::string& id, CatalogueEntry entry) {
    auto extras = std::make_shared<ModelExtras>();
    extras->catalogue = ModelCatalogue{{id, std::move(entry)}};
    extras->trends = HourlyTrends{.account = series(), .models = {{id, series()}}};
    return extras;
}

TEST(TrendsSparkline, TheTableOfSeriesDrawsAsExpected) {
    // The whole sparkline is expected in the first span, so front() is enough to compare it.
    EXPECT_EQ(trend_line(series().availability_pct).value().front().text, AVAILABILITY_SPARK);
    EXPECT_EQ(trend_line(series().avg_ttft_ms).value().front().text, TTFT_SPARK);
    // A day without a single value gives no line at all rather than a row of blanks.
    EXPECT_FALSE(trend_line(Cells(24)).has_value());
}

// ---------------------------------------------------------------- model detail

TEST(ModelDetailCatalogue, ShowsWhatTheCatalogueHasAndLeavesOutTheRest) {
    // Puts the spans of a line together and ends each line with a break, so an empty separator
    // line shows up as a bare "\n" in the expected text.
    const auto lines_text = [](const ModelMetrics& m, const ModelExtras* extras) {
        std::string out;
        for (const tui::Line& line : model_detail_lines(m, 0, extras)) {
            for (const tui::Span& span : line) {
                out += span.text;
            }
            out += '\n';
        }
        return out;
    };
    const auto everything = extras_for("qwen3", full_entry());
    EXPECT_EQ(lines_text(model(), everything.get()),
              "qwen3\n"
              "ID: qwen3\n"
              "Название: Qwen3 235B A22B Instruct\n"
              "Контекст: 131 072 токена\n"
              "Статус: available\n"
              "Цена Input: 0,15 ₽ за 1 000 токенов\n"
              "Цена Output: 0,00062 ₽ за 1 000 токенов\n"
              "\n"
              "Доступность: 99,5%\n" +
                  AVAILABILITY_SPARK +
                  "\n"
                  "Запросы: 2 032\n"
                  "Средний TTFT: 380.0 мс\n" +
                  TTFT_SPARK +
                  "\n"
                  "Средняя задержка: 2349.0 мс\n");

    // Only the context length, and a display name that is the one shown already.
    const auto some = extras_for("qwen3", {.name = "qwen3", .context_length = 8192});
    // Leaves the catalogue without trends, which shows that each part of the extras may be missing
    // on its own.
    some->trends.reset();
    EXPECT_EQ(lines_text(model(), some.get()),
              "qwen3\nID: qwen3\nКонтекст: 8 192 токена\n\nДоступность: 99,5%\n"
              "Запросы: 2 032\nСредний TTFT: 380.0 мс\nСредняя задержка: 2349.0 мс\n");

    // Another model's entry and trend, or none at all: the figures alone.
    const std::string alone = lines_text(model(), nullptr);
    // The account's trend is still present in these extras, yet no sparkline appears: the detail
    // doesn't fall back on it when the model has no trend of its own.
    EXPECT_EQ(lines_text(model(), extras_for("other", full_entry()).get()), alone);
    EXPECT_EQ(lines_text(model("", ""), extras_for("", full_entry()).get()),
              lines_text(model("", ""), nullptr));
}

// The context length reads as Russian counts do: the noun agrees with the last digits.
TEST(ModelDetailCatalogue, TheContextLengthsNounAgreesWithItsNumber) {
    // Numbers ending in 11 to 14 take "токенов" whatever their last digit. Otherwise a last digit
    // of 1 takes "токен", 2 to 4 "токена" and the rest "токенов": 111 ends in 11 and gives
    // "токенов", 21 gives "токен", and 131072 ends in 72 and gives "токена".
    const struct {
        std::int64_t context;
        const char* line;
    } cases[] = {
        {1, "Контекст: 1 токен"},
        {2, "Контекст: 2 токена"},
        {4, "Контекст: 4 токена"},
        {5, "Контекст: 5 токенов"},
        {11, "Контекст: 11 токенов"},
        {12, "Контекст: 12 токенов"},
        {14, "Контекст: 14 токенов"},
        {21, "Контекст: 21 токен"},
        {22, "Контекст: 22 токена"},
        {111, "Контекст: 111 токенов"},
        {1000, "Контекст: 1 000 токенов"},
        {32768, "Контекст: 32 768 токенов"},
        {131072, "Контекст: 131 072 токена"},
        {262144, "Контекст: 262 144 токена"},
    };
    for (const auto& c : cases) {
        // With nothing but the context length set, exactly one line may come back; the size check
        // also protects the front() below.
        const std::vector<tui::Line> lines =
            catalogue_lines({.context_length = c.context}, "qwen3");
        ASSERT_EQ(lines.size(), 1u) << c.context;
        std::string text;
        for (const tui::Span& span : lines.front()) {
            text += span.text;
        }
        EXPECT_EQ(text, c.line);
    }
}

// At 80x24 every line fits with a short name; a long name takes the sparklines' rows first
// (TTFT's, then availability's), and the catalogue's lines and the figures stay whole.
TEST(ModelDetailCatalogue, SparklinesGiveWayFirstAt80x24) {
    const auto extras = extras_for("qwen3", full_entry());
    const struct {
        std::string name;
        bool availability_spark;
        bool ttft_spark;
    } cases[] = {
        {"qwen3", true, true},
        {std::string(350, 'n'), true, false},    // six rows of name: one row short
        {std::string(2000, 'n'), false, false},  // cut to its rows as well
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Harness ui;
        // Only the name changes between the cases while the id stays "qwen3", so the catalogue's
        // lines and both trends are on offer each time and only the room for them differs.
        auto& screen = ui.open(std::make_unique<ModelDetailScreen>(
            model(c.name), RefreshAction{}, std::shared_ptr<const ModelExtras>(extras)));
        const tui::Canvas canvas = ui.frame(80, 24);
        const std::string text = text_in(canvas, screen.find("model-detail")->content_rect());
        for (const char* line :
             {"ID: qwen3", "Название: Qwen3 235B A22B Instruct", "Контекст: 131 072 токена",
              "Статус: available", "Цена Input: 0,15 ₽ за 1 000 токенов",
              "Цена Output: 0,00062 ₽ за 1 000 токенов", "Доступность: 99,5%",
              "Запросы: 2 032", "Средний TTFT: 380.0 мс", "Средняя задержка: 2349.0 мс"}) {
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
        // Comparing with the expected flag checks both directions: a sparkline missing where it
        // fits fails just as one shown where it should have given way.
        EXPECT_EQ(text.find(AVAILABILITY_SPARK) != std::string::npos, c.availability_spark) << text;
        EXPECT_EQ(text.find(TTFT_SPARK) != std::string::npos, c.ttft_spark) << text;
    }
}

TEST(ModelDetailCatalogue, ASparklineWiderThanTheBoxIsLeftOutNotWrapped) {
    // An entry with no fields set adds no catalogue lines, so the sparklines are all that the
    // extras can add to the figures.
    const auto extras = extras_for("qwen3", {});
    // One cell too narrow, and far too narrow. The height of 40 is ample, so width is the only
    // reason to drop a row.
    for (const int width : {SPARKLINE_WIDTH - 1, 10}) {
        for (const tui::Line& row : fit_model_detail(model(), width, 40, extras.get())) {
            for (const tui::Span& span : row) {
                // Both sparklines contain the lowest bar and the labels don't, so a wrapped piece
                // of either one would be found here.
                EXPECT_EQ(span.text.find("▁"), std::string::npos) << width;
            }
        }
    }
    // Exactly SPARKLINE_WIDTH cells is enough: the limit itself still shows both sparklines.
    const std::vector<tui::Line> wide =
        fit_model_detail(model(), SPARKLINE_WIDTH, 40, extras.get());
    int sparks = 0;
    for (const tui::Line& row : wide) {
        // The empty() test comes first because the separator rows have no span for front() to
        // return. Each matching row adds 1.
        sparks += !row.empty() &&
                  (row.front().text == AVAILABILITY_SPARK || row.front().text == TTFT_SPARK);
    }
    EXPECT_EQ(sparks, 2);
}

// ---------------------------------------------------------------- metrics panel

TEST(MetricsPanelTrends, EachSparklineFollowsItsFigureAndGivesWayFirst) {
    DashboardData data;
    data.metrics = Metrics({.availability_pct = 99.6, .avg_ttft_ms = 391, .requests = 4677});
    const HourlySeries trend = series();
    const MetricsPanelText text = metrics_panel_text(data, &trend);
    // Fits the same prepared text to a given size and returns its rows as plain strings, so the
    // cases below differ only in width and height.
    const auto rows = [&](int width, int height) {
        std::vector<std::string> out;
        for (const tui::Line& line : fit_metrics_panel(text, width, height)) {
            std::string row;
            for (const tui::Span& span : line) {
                row += span.text;
            }
            out.push_back(row);
        }
        return out;
    };
    const std::vector<std::string> all = rows(33, 12);
    // Ten rows without a trend, as checked at the end of this test, plus the two sparklines. It
    // must stop the test on failure because fixed rows are read next.
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all[2], "Доступность: 99,6%");
    EXPECT_EQ(all[3], AVAILABILITY_SPARK);
    EXPECT_EQ(all[4], "Средний TTFT: 391.0 мс");
    EXPECT_EQ(all[5], TTFT_SPARK);
    // One row short: TTFT's goes; two: both; the figures stay.
    std::vector<std::string> less = all;
    // Row 5 is removed before row 3, which leaves the index of the availability sparkline
    // unchanged for the second step.
    less.erase(less.begin() + 5);
    EXPECT_EQ(rows(33, 11), less);
    less.erase(less.begin() + 3);
    EXPECT_EQ(rows(33, 10), less);
    // Even at a height of 5 all ten rows come back: fitting removes sparklines only, so the result
    // may be taller than the height asked for.
    EXPECT_EQ(rows(33, 5), less);
    // Narrower than the sparkline: left out, however tall.
    for (const std::string& row : rows(SPARKLINE_WIDTH - 1, 40)) {
        EXPECT_NE(row, AVAILABILITY_SPARK);
        EXPECT_NE(row, TTFT_SPARK);
    }
    // No trend, or one without any stored hour: the panel as it always was.
    EXPECT_EQ(metrics_panel_text(data).lines.size(), 10u);
    // Series of 24 hours that hold no value count the same as having no trend.
    const HourlySeries empty{Cells(24), Cells(24)};
    EXPECT_EQ(metrics_panel_text(data, &empty).lines.size(), 10u);
}

// ---------------------------------------------------------------- fetching

struct Fetching : ::testing::Test {
    // Shared with the app, so an hour passes only when a test advances it and no test has to wait
    // for real time.
    std::shared_ptr<tui::FakeClock> clock = std::make_shared<tui::FakeClock>();
    tui::App app{"Korvanta ML Tokens", clock};
    Settings settings;
    Credentials credentials;
    // Set by open() and owned by the app once pushed; usable only after open() and as long as the
    // app keeps the screen.
    DashboardScreen* screen = nullptr;
    // Atomic, like the other counters and flags the fetch work touches, because that work runs on
    // other threads while the test reads or sets them here.
    std::atomic<int> refreshes{0};
    int catalogue_fetches = 0;  // on the interface thread, as each fetch starts
    std::atomic<int> trend_reads{0};
    std::atomic<bool> catalogue_fails{false};
    // Goes up only when a fetch succeeds, as a failing one throws first. The context length is
    // 1000 times this number and so tells which list is on the screen.
    std::atomic<int> catalogue_version{0};
    // Where the fetches ran: never on the interface thread (this one).
    std::mutex threads_mutex;
    std::vector<std::thread::id> work_threads;

    // Called at the start of both the catalogue and the trends work. Two of them may run at once,
    // so the vector is guarded by the mutex.
    void note_thread() {
        const std::lock_guard lock(threads_mutex);
        work_threads.push_back(std::this_thread::get_id());
    }
    // Must be called from the test's own thread, since it compares with the caller's id. It is
    // also true for an empty list, so it says something only once a fetch has run.
    bool all_off_the_loop() {
        const std::lock_guard lock(threads_mutex);
        return std::ranges::find(work_threads, std::this_thread::get_id()) == work_threads.end();
    }

    void open() {
        set_up(app);
        // The timer's refresh never comes within the test: only the catalogue's does.
        auto owned = std::make_unique<DashboardScreen>(
            [this]() -> DashboardScreen::RefreshWork {
                // The outer function is called to start a refresh and returns the work; the
                // counting and the data belong to the work, which gets the stop token.
                return [this](std::stop_token) {
                    ++refreshes;
                    DashboardData data;
                    data.metrics = Metrics({.availability_pct = 99.6, .avg_ttft_ms = 391});
                    data.models = {model()};
                    return data;
                };
            },
            1'000'000, nullptr, settings, credentials);
        // Taken before the move below, after which owned is null.
        screen = owned.get();
        // The sources are set before the screen is pushed, so they are in place for the first
        // catalogue fetch when the screen opens.
        screen->watch_trends(
            {.catalogue =
                 [this] {
                     // Counted in the outer function, when a fetch starts, so a plain int will do
                     // and failed fetches are counted too.
                     ++catalogue_fetches;
                     return [this](std::stop_token) {
                         note_thread();
                         if (catalogue_fails) {
                             throw std::runtime_error("Gateway: нет связи");
                         }
                         return ModelCatalogue{
                             {"qwen3", {.context_length = 1000 * ++catalogue_version}}};
                     };
                 },
             .trends =
                 [this](std::stop_token) {
                     note_thread();
                     ++trend_reads;
                     return HourlyTrends{.account = series(), .models = {{"qwen3", series()}}};
                 }});
        app.push_screen(std::move(owned));
    }
    // Empty both before the first list has arrived and when the entry has no context length, which
    // lets a test wait for has_value().
    std::optional<std::int64_t> context() const {
        const CatalogueEntry* entry = screen->extras()->entry("qwen3");
        return entry != nullptr ? entry->context_length : std::nullopt;
    }
    // Covers the refresh, the catalogue and the trends together. It can also hold before some work
    // has begun, so the tests that wait for a result pair it with a condition on that result.
    bool idle() const {
        return !screen->loading() && !app.task_running(DashboardScreen::CATALOGUE_GROUP) &&
               !app.task_running(DashboardScreen::TRENDS_GROUP);
    }
};

TEST_F(Fetching, TheCatalogueComesAtTheStartThenHourlyAndAFailureKeepsTheLastList) {
    open();
    // Already 1 before the loop has run: opening the screen starts the fetch at once, on this
    // thread.
    EXPECT_EQ(catalogue_fetches, 1);
    ASSERT_TRUE(app.run_until([&] { return idle() && context().has_value(); }));
    EXPECT_EQ(context(), 1000);

    // Stops one second short of the period; the single second added later reaches it exactly,
    // which pins the fetch to the full period.
    app.advance(CATALOGUE_PERIOD - 1s);
    EXPECT_EQ(catalogue_fetches, 1);
    catalogue_fails = true;
    app.advance(1s);
    EXPECT_EQ(catalogue_fetches, 2);
    ASSERT_TRUE(app.run_until([&] { return idle(); }));
    EXPECT_EQ(context(), 1000);  // quietly: no notification either
    EXPECT_TRUE(app.toasts().empty());

    catalogue_fails = false;
    // The failure neither stopped nor shifted the timer: one more period brings the third fetch.
    app.advance(CATALOGUE_PERIOD);
    EXPECT_EQ(catalogue_fetches, 3);
    ASSERT_TRUE(app.run_until([&] { return idle() && context() != 1000; }));
    // The third fetch, but only the second to succeed, hence 2000 and not 3000.
    EXPECT_EQ(context(), 2000);
    EXPECT_EQ(refreshes, 1);  // the catalogue brings no refresh with it
    EXPECT_TRUE(all_off_the_loop());
}

TEST_F(Fetching, TheTrendsAreReadAfterEachRefreshAndReachTheScreens) {
    open();
    // Waiting for the count as well as for idle() makes sure the read after the first refresh has
    // happened and isn't merely still to come.
    ASSERT_TRUE(app.run_until([&] { return idle() && trend_reads == 1; }));
    EXPECT_NE(app.render(120, 40).to_text().find(AVAILABILITY_SPARK), std::string::npos);

    // The detail opened from the table reads the dashboard's catalogue and trends.
    screen->on_data_table_row_selected(*screen->find_as<tui::DataTable>("models-table"), 0);
    // The dashboard and the detail: open() pushes no plain screen underneath, unlike the harness.
    ASSERT_EQ(app.screen_count(), 2u);
    const std::string detail = app.render(120, 40).to_text();
    EXPECT_NE(detail.find("Контекст: 1 000 токенов"), std::string::npos) << detail;
    EXPECT_NE(detail.find(TTFT_SPARK), std::string::npos) << detail;

    // The key is pressed with the detail on top and still brings a second refresh of the
    // dashboard, followed by a second read of the trends.
    app.feed(tui::Key::chr(U'r'));
    ASSERT_TRUE(app.run_until([&] { return idle() && trend_reads == 2; }));
    EXPECT_EQ(refreshes, 2);
    EXPECT_TRUE(all_off_the_loop());
}

}  // namespace
}  // namespace korvanta::ui
