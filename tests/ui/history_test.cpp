#include "ui/history.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/raw_db.hpp"
#include "support/tempdir.hpp"
#include "ui/screen_harness.hpp"

namespace korvanta::ui {
namespace {

std::string text_of(const std::vector<tui::Line>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) {
            out += '\n';
        }
        for (const auto& span : line) {
            out += span.text;
        }
    }
    return out;
}

HistoryPoint point(const char* when, const char* amount, TokenUsageFields tokens = {}) {
    return HistoryPoint({.timestamp = std::string(when),
                         .amount_rub = Decimal::parse(amount),
                         .tokens = TokenUsage(tokens)});
}

TEST(ConsumptionBars, ChartText) {
    struct Case {
        std::vector<double> data;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "Нет данных для графика"},
        {{0.0, 0.0}, "Нет данных для графика"},
        {{-3.0, 0.0}, "Нет данных для графика"},
        {{42.0}, "█\n█\n█\n█\n█\n█\n█\nmax: 42 ₽"},
        // 10 fills all rows, 5 is 3.5 rows cut to 3, 1 is 0.7 raised to 1.
        {{10.0, 5.0, 1.0}, "█  \n█  \n█  \n█  \n██ \n██ \n███\nmax: 10 ₽"},
        // A zero day still shows one block.
        {{0.0, 7.0}, " █\n █\n █\n █\n █\n █\n██\nmax: 7 ₽"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(render_bars(c.data)), c.expected) << ::testing::PrintToString(c.data);
    }
}

TEST(ConsumptionBars, MaximumRoundsHalfToEvenWithoutGrouping) {
    struct Case {
        std::vector<double> data;
        std::string max_line;
    };
    const std::vector<Case> cases = {
        {{1234.5}, "max: 1234 ₽"}, {{2.5, 1.0}, "max: 2 ₽"},        {{0.1, 0.4}, "max: 0 ₽"},
        {{3.5}, "max: 4 ₽"},       {{1234567.6}, "max: 1234568 ₽"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of({render_bars(c.data).back()}), c.max_line) << c.data.back();
    }
}

TEST(ConsumptionBars, TheMaximumIsExactHoweverLarge) {
    // The whole number, half to even, in plain digits, from the exact amount.
    struct Case {
        const char* amount;
        std::string whole;
    };
    const std::vector<Case> cases = {
        {"0.4", "0"},
        {"0.5", "0"},
        {"0.51", "1"},
        {"1.5", "2"},
        {"2.5", "2"},
        {"9.5", "10"},
        {"99.5", "100"},
        {"1234.5", "1234"},
        {"-0.4", "0"},
        {"1E+3", "1000"},
        {"12.50", "12"},
        {"0.0000001", "0"},
        {"1E+298", "1" + std::string(298, '0')},
        {"1E+5998", "1" + std::string(5998, '0')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whole_text(Decimal::parse(c.amount)), c.whole) << c.amount;
    }
    // Heights from amounts beyond a double's range: the largest fills the chart, half of it
    // gives three rows, a kopeck one; the maximum is not lost to a double's infinity.
    const auto lines = render_bars(
        std::vector<Decimal>{Decimal::parse("1E+5998"), Decimal::parse("5E+5997"), Decimal(1)});
    EXPECT_EQ(text_of({lines.begin(), lines.end() - 1}), "█  \n█  \n█  \n█  \n██ \n██ \n███");
    EXPECT_EQ(text_of({lines.back()}), "max: 1" + std::string(5998, '0') + " ₽");
}

TEST(ConsumptionBars, NarrowBoxKeepsTheNewestDays) {
    // Twelve days of 1..12: cut to five columns, days 8..12 stay (4, 5, 5, 6 and 7 rows).
    std::vector<double> data;
    for (int day = 1; day <= 12; ++day) {
        data.push_back(day);
    }
    const auto lines = fit_bars(render_bars(data), 5);
    EXPECT_EQ(text_of(lines),
              "    █\n"
              "   ██\n"
              " ████\n"
              "█████\n"
              "█████\n"
              "█████\n"
              "█████\n"
              "max: 12 ₽");
    const std::vector<double> two = {1.0, 2.0};
    EXPECT_EQ(text_of(fit_bars(render_bars(two), 5)), text_of(render_bars(two)));
    EXPECT_EQ(text_of(fit_bars(render_bars(std::vector<double>{}), 5)), "Нет данных для графика");
}

TEST(HistoryRows, NewestFirstWithUtcDateAndCacheSum) {
    const std::vector<HistoryPoint> points = {
        point("2024-03-05T00:00:00+00:00", "0",
              {.input_tokens = 1500,
               .output_tokens = 20,
               .cache_read_tokens = 1000,
               .cache_write_tokens = 234}),
        // Stored late on the 6th in UTC; shown with its UTC date even when written with an offset.
        point("2024-03-07T01:30:00+03:00", "1234.5", {.input_tokens = 7}),
    };
    const std::vector<std::vector<std::string>> expected = {
        {"2024-03-06", "1 234,50 ₽", "7", "0", "0"},
        {"2024-03-05", "0,00 ₽", "1 500", "20", "1 234"},
    };
    EXPECT_EQ(history_rows(points), expected);
    EXPECT_EQ(chart_values(points), (std::vector<Decimal>{0, Decimal::parse("1234.5")}));
    EXPECT_EQ(history_title(90), "История потребления · весь аккаунт (последние 90 дней)");
    EXPECT_EQ(history_title(90, 76),
              "История потребления · весь аккаунт (последние 90 дней, видно 76)");
    // Off UTC the days say whose they are once: the bill's days are UTC days.
    EXPECT_EQ(history_title(30, std::nullopt, true),
              "История потребления (UTC) · весь аккаунт (последние 30 дней)");

    const auto huge = point("2024-03-05T00:00:00+00:00", "1",
                            {.cache_read_tokens = INT64_MAX, .cache_write_tokens = INT64_MAX});
    EXPECT_EQ(history_rows({huge})[0][4], "18 446 744 073 709 551 614");
}

TEST(HistoryRows, ADayFilledInFromTheBillShowsItsTokensAsUnknown) {
    const std::vector<HistoryPoint> points = {
        HistoryPoint({.timestamp = std::string("2024-03-05T00:00:00+00:00"),
                      .amount_rub = Decimal::parse("42.5"),
                      .tokens_known = false}),
        point("2024-03-06T00:00:00+00:00", "1", {.input_tokens = 0}),
    };
    const std::vector<std::vector<std::string>> expected = {
        {"2024-03-06", "1,00 ₽", "0", "0", "0"},
        {"2024-03-05", "42,50 ₽", "—", "—", "—"},
    };
    EXPECT_EQ(history_rows(points), expected);
}

// ---------------------------------------------------------------- the screen

using namespace std::chrono_literals;
using test::row_of;
using test::shows;
using test::text_in;

const Timestamp NOW{2024, 3, 20, 12, 0, 0};

// The store at NOW with one point per given age in days (0: today), amounts as given.
class HistoryScreenTest : public ::testing::Test {
  protected:
    void store(int days_ago, const char* amount, TokenUsageFields tokens = {}) {
        const auto day = Timestamp::from_sys(NOW.to_sys() - days_ago * 24h).start_of_day();
        storage_->save_history(HistoryPoint({.timestamp = day,
                                             .amount_rub = Decimal::parse(amount),
                                             .tokens = TokenUsage(tokens)}));
    }
    // Opens the screen and waits for its first read of the store.
    HistoryScreen& open() {
        auto& screen = ui_.open(std::make_unique<HistoryScreen>(storage_));
        settle();
        return screen;
    }
    // Waits for the read that a key or a button started, and draws what it brought.
    void settle() {
        auto* screen = dynamic_cast<HistoryScreen*>(ui_.app.top_screen());
        ASSERT_NE(screen, nullptr);
        ASSERT_TRUE(ui_.app.run_until([&] { return !screen->loading(); }));
    }
    tui::DataTable& table() {
        return *ui_.app.top_screen()->find_as<tui::DataTable>("history-table");
    }
    ConsumptionBars& bars() {
        return *ui_.app.top_screen()->find_as<ConsumptionBars>("history-bars");
    }
    tui::Button& button(std::string_view id) {
        return *ui_.app.top_screen()->find_as<tui::Button>(id);
    }
    std::string chart(const tui::Canvas& canvas) { return text_in(canvas, bars().content_rect()); }

    ::korvanta::test::TempDir dir_;
    std::shared_ptr<Storage> storage_ =
        std::make_shared<Storage>(dir_.path() / "cache.db", [] { return NOW; });
    test::Harness ui_;
};

// Without a static token there is no bill, so no days: the points such a user's store may
// hold are month-to-date totals and are not drawn.
TEST_F(HistoryScreenTest, WithoutAStaticTokenItSaysWhereTheDaysComeFrom) {
    store(1, "1855.66");
    store(0, "1900.10");
    ui_.open(std::make_unique<HistoryScreen>(storage_, false));
    for (const auto& [w, h] : {std::pair{80, 24}, std::pair{120, 40}}) {
        SCOPED_TRACE(w);
        const tui::Canvas canvas = ui_.app.render(w, h);
        std::string chart_text = chart(canvas);
        std::erase(chart_text, '\n');
        // Wrapped inside the box, every word of it on the screen.
        std::string words;
        for (char c : std::string(NO_DAILY_HISTORY)) {
            if (c != ' ') {
                words += c;
            }
        }
        std::erase(chart_text, ' ');
        EXPECT_EQ(chart_text, words);
        EXPECT_EQ(table().row_count(), 0);
        EXPECT_EQ(row_of(canvas, "1 855,66 ₽"), -1);
    }
    ui_.key(tui::Key::chr(U'r'));
    EXPECT_EQ(table().row_count(), 0);
}

TEST_F(HistoryScreenTest, EmptyStoreShowsThePeriodNoChartAndAnEmptyTable) {
    open();
    const tui::Canvas canvas = ui_.frame();
    EXPECT_TRUE(shows(canvas, "История потребления · весь аккаунт (последние 30 дней)"));
    EXPECT_TRUE(shows(canvas, "Стоимость, руб. (по дням)"));
    // The chart's place: tests/golden/history/empty_store.
    EXPECT_EQ(table().columns_count(), 5);
    EXPECT_EQ(table().row_count(), 0);
    const int header = row_of(canvas, "Дата");
    ASSERT_GE(header, 0);
    for (const char* label : {"Сумма", "Input", "Output", "Cache"}) {
        EXPECT_NE(canvas.row_text(header).find(label), std::string::npos) << label;
    }
    // The first period button has the focus; the chosen one is primary.
    EXPECT_EQ(ui_.app.top_screen()->focused(), &button("period-7"));
    EXPECT_EQ(button("period-30").variant(), tui::Button::Variant::Primary);
    EXPECT_EQ(button("period-7").variant(), tui::Button::Variant::Default);
    EXPECT_EQ(button("period-7").label(), "7 дней");
    // The footer shows both keys, Escape first.
    const int footer = row_of(canvas, "Назад");
    ASSERT_GE(footer, 0);
    const std::string keys = canvas.row_text(footer);
    EXPECT_LT(keys.find("Назад"), keys.find("Обновить")) << keys;
    EXPECT_NE(keys.find("Обновить"), std::string::npos) << keys;
}

TEST_F(HistoryScreenTest, ZeroAmountsListTheDaysWithoutAChart) {
    store(1, "0");
    store(0, "0.00");
    open();
    // The chart's place: tests/golden/history/zero_amounts.
    ASSERT_EQ(table().row_count(), 2);
    EXPECT_EQ(table().row(0)[1], "0,00 ₽");
    EXPECT_EQ(table().row(1)[1], "0,00 ₽");
}

TEST_F(HistoryScreenTest, PeriodsByKeyboardAndMouse) {
    // Twelve points a week apart, the newest (today) the largest.
    for (int week = 0; week < 12; ++week) {
        store(week * 7, std::to_string(12 - week).c_str());
    }
    open();
    tui::Canvas canvas = ui_.frame();
    EXPECT_EQ(table().row_count(), 5);  // 0, 7, 14, 21 and 28 days ago

    // Tab from the first button to the third, Enter presses it.
    ui_.key(tui::Key::Code::Tab);
    ui_.key(tui::Key::Code::Tab);
    ui_.key(tui::Key::Code::Enter);
    settle();
    canvas = ui_.frame();
    EXPECT_TRUE(shows(canvas, "История потребления · весь аккаунт (последние 90 дней)"));
    EXPECT_EQ(button("period-90").variant(), tui::Button::Variant::Primary);
    EXPECT_EQ(button("period-30").variant(), tui::Button::Variant::Default);
    // Twelve rows, newest first; the chart: tests/golden/history/ninety_days_chosen_by_keyboard.
    ASSERT_EQ(table().row_count(), 12);
    EXPECT_EQ(table().row(0)[0], "2024-03-20");
    EXPECT_EQ(table().row(0)[1], "12,00 ₽");
    EXPECT_EQ(table().row(11)[0], "2024-01-03");

    ui_.click(button("period-7"));

    settle();
    canvas = ui_.frame();
    EXPECT_TRUE(shows(canvas, "История потребления · весь аккаунт (последние 7 дней)"));
    EXPECT_EQ(button("period-7").variant(), tui::Button::Variant::Primary);
    EXPECT_EQ(button("period-90").variant(), tui::Button::Variant::Default);
    EXPECT_EQ(table().row_count(), 1);  // a week ago began before the last seven days
}

TEST_F(HistoryScreenTest, RefreshKeyShowsWhatWasStoredMeanwhile) {
    store(0, "10.5",
          {.input_tokens = 1200,
           .output_tokens = 30,
           .cache_read_tokens = 5,
           .cache_write_tokens = 7});
    open();
    EXPECT_EQ(table().row(0),
              (std::vector<std::string>{"2024-03-20", "10,50 ₽", "1 200", "30", "12"}));
    store(0, "1234.567");
    EXPECT_EQ(table().row(0)[1], "10,50 ₽");  // not followed by itself
    ui_.key(tui::Key::chr(U'r'));
    settle();
    EXPECT_EQ(table().row(0)[1], "1 234,57 ₽");
    EXPECT_EQ(chart(ui_.frame()).substr(chart(ui_.frame()).rfind('\n') + 1), "max: 1235 ₽");
}

TEST_F(HistoryScreenTest, AStoreThatFailsKeepsTheScreenAndSaysSo) {
    store(0, "3");
    open();
    storage_->close();
    ui_.key(tui::Key::chr(U'r'));
    settle();
    ASSERT_EQ(ui_.toasts().size(), 1u);
    EXPECT_TRUE(ui_.toasts()[0].starts_with("E: Не удалось прочитать историю: "))
        << ui_.toasts()[0];
    EXPECT_EQ(table().row_count(), 1);
}

TEST_F(HistoryScreenTest, At80x24EverythingStaysAndTheChartKeepsItsNewestDays) {
    // 90 days of 1..91 roubles (oldest 1), more columns than the box holds at 80 columns.
    for (int age = 90; age >= 0; --age) {
        store(age, std::to_string(91 - age).c_str());
    }
    open();
    ui_.frame(80, 24);
    ui_.click(button("period-90"));
    settle();
    const tui::Canvas canvas = ui_.frame(80, 24);
    // The box holds 76 of the 90 days: the title says so.
    EXPECT_TRUE(shows(canvas, "История потребления · весь аккаунт (последние 90 дней, видно 76)"));
    EXPECT_EQ(bars().content_rect().w, 76);
    EXPECT_TRUE(shows(canvas, "90 дней"));
    EXPECT_TRUE(shows(canvas, "Стоимость, руб. (по дням)"));
    EXPECT_TRUE(shows(canvas, "Назад"));  // the footer
    // The chart keeps its frame and its max line; its right end is today (the only full bar).
    const tui::Rect box = bars().rect();
    EXPECT_EQ(box.h, 10);
    EXPECT_EQ(canvas.at(box.x, box.y).ch, U'╭');
    const std::string shown = chart(canvas);
    EXPECT_TRUE(shown.ends_with("max: 91 ₽")) << shown;
    const std::string top = shown.substr(0, shown.find('\n'));
    EXPECT_EQ(top, std::string(static_cast<std::size_t>(bars().content_rect().w - 1), ' ') + "█");
    // The table keeps its header and at least three days, newest first.
    EXPECT_GE(table().rect().h, 4);
    EXPECT_TRUE(shows(canvas, "2024-03-20"));
    EXPECT_TRUE(shows(canvas, "2024-03-18"));
    EXPECT_LE(table().rect().bottom(), 23);  // above the footer
    // Wide enough for every day, the title says only the period.
    EXPECT_TRUE(
        shows(ui_.frame(100, 30), "История потребления · весь аккаунт (последние 90 дней)"));
}

TEST_F(HistoryScreenTest, AMaximumWiderThanTheBoxShowsWholeInItsExponentForm) {
    store(1, "1E+298");
    store(0, "12.5");
    open();
    const std::string shown = chart(ui_.frame(80, 24));
    EXPECT_TRUE(shown.ends_with("\nmax: 1E+298 ₽")) << shown;
}

TEST_F(HistoryScreenTest, ADayWiderThanTheTableShowsItsExactAmountAndEveryColumn) {
    store(1, "1E+5998", {.input_tokens = 1200});
    store(0, "12.5");
    open();
    tui::Canvas canvas = ui_.frame(80, 24);
    SCOPED_TRACE(canvas.to_text());
    const std::string header = canvas.row_text(row_of(canvas, "Дата"));
    for (const char* label : {"Сумма", "Input", "Output", "Cache"}) {
        EXPECT_NE(header.find(label), std::string::npos) << label;
    }
    EXPECT_EQ(header.find("›"), std::string::npos) << header;
    const std::string huge_day = canvas.row_text(row_of(canvas, "2024-03-19"));
    EXPECT_NE(huge_day.find("1E+5998 ₽"), std::string::npos) << huge_day;
    EXPECT_NE(huge_day.find("1 200"), std::string::npos) << huge_day;
    EXPECT_NE(canvas.row_text(row_of(canvas, "2024-03-20")).find("12,50 ₽"), std::string::npos);
}

TEST_F(HistoryScreenTest, ADayWiderThanTheTableStillScrollsSideways) {
    constexpr std::int64_t HUGE_COUNT = 9'000'000'000'000'000'000;
    store(0, "1E+5998",
          {.input_tokens = HUGE_COUNT, .output_tokens = HUGE_COUNT, .cache_read_tokens = 1});
    open();
    for (int i = 0; i < 3; ++i) {
        ui_.key(tui::Key::Code::Tab);
    }
    ASSERT_EQ(ui_.app.top_screen()->focused(), &table());
    tui::Canvas canvas = ui_.frame(80, 24);
    std::string header = canvas.row_text(row_of(canvas, "Дата"));
    EXPECT_TRUE(header.ends_with("›")) << header;
    EXPECT_NE(header.find("Output"), std::string::npos) << header;
    EXPECT_NE(canvas.row_text(row_of(canvas, "2024-03-20")).find("1E+5998 ₽"), std::string::npos)
        << canvas.to_text();

    ui_.key(tui::Key::Code::Right);
    canvas = ui_.frame(80, 24);
    EXPECT_EQ(table().first_shown_column(), 1);
    header = canvas.row_text(row_of(canvas, "Сумма"));
    EXPECT_TRUE(header.starts_with("‹")) << header;
    EXPECT_NE(header.find("Cache"), std::string::npos) << header;
    const std::string day = canvas.row_text(table().content_rect().y + 1);
    EXPECT_TRUE(day.find("1E+5998 ₽") < day.find("9 000 000 000 000 000 000")) << day;
    ui_.key(tui::Key::Code::Left);
    ui_.frame(80, 24);
    EXPECT_EQ(table().first_shown_column(), 0);
}

TEST_F(HistoryScreenTest, TheStoreIsReadInATaskWhileAnotherProcessHoldsItsLock) {
    store(0, "3");
    ::korvanta::test::RawDb other(dir_.path() / "cache.db");
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    auto& screen = ui_.open(std::make_unique<HistoryScreen>(storage_));
    // The read waits on its own thread: the screen is drawn and answers keys meanwhile.
    EXPECT_TRUE(screen.loading());
    EXPECT_EQ(chart(ui_.frame()), "Загрузка…");
    ui_.click(button("period-7"));
    EXPECT_TRUE(screen.loading());
    ASSERT_TRUE(other.exec("COMMIT"));
    settle();
    const tui::Canvas canvas = ui_.frame();
    EXPECT_TRUE(shows(canvas, "История потребления · весь аккаунт (последние 7 дней)"));
    EXPECT_TRUE(chart(canvas).ends_with("max: 3 ₽")) << chart(canvas);
    ASSERT_EQ(table().row_count(), 1);
}

TEST_F(HistoryScreenTest, AFirstReadThatFailsIsShownInPlaceOfTheChart) {
    storage_->close();
    open();
    const std::string shown = chart(ui_.frame());
    EXPECT_TRUE(shown.starts_with("Не удалось прочитать историю: ")) << shown;
    ASSERT_EQ(ui_.toasts().size(), 1u);
    EXPECT_TRUE(ui_.toasts()[0].starts_with("E: Не удалось прочитать историю: "));
    EXPECT_EQ(table().row_count(), 0);
}

TEST_F(HistoryScreenTest, AFailedFillInOfPastDaysShowsInOneDimLineUntilOneSucceeds) {
    store(0, "3");
    storage_->set_backfill_failure(std::string(200, 'x'));
    open();
    tui::Canvas canvas = ui_.frame(80, 24);
    const int row = row_of(canvas, "Прошлые дни не загружены: xxx");
    ASSERT_GE(row, 0);
    // One line, its end marked where the reason is wider than the screen.
    EXPECT_NE(canvas.row_text(row).find("x…"), std::string::npos) << canvas.row_text(row);
    EXPECT_FALSE(canvas.row_text(row + 1).starts_with("x"));
    EXPECT_TRUE(canvas.style_at(0, row).dim);
    EXPECT_TRUE(shows(canvas, "2024-03-20"));

    storage_->set_backfill_failure(std::nullopt);
    ui_.key(tui::Key::chr(U'r'));
    settle();
    EXPECT_FALSE(shows(ui_.frame(80, 24), "Прошлые дни не загружены"));
}

// A refresh that lands while the screen is open has just written today's point: the screen
// reads the store again, the rows shown staying in place until the new ones arrive.
TEST_F(HistoryScreenTest, ALandedRefreshReadsTheStoreAgainInPlace) {
    store(1, "3");
    auto& screen = open();
    ASSERT_EQ(table().row_count(), 1);
    store(0, "12.5");
    screen.show_figures(services::DashboardData{});
    EXPECT_TRUE(screen.loading());
    EXPECT_TRUE(chart(ui_.frame()).ends_with("max: 3 ₽")) << chart(ui_.frame());
    settle();
    EXPECT_EQ(table().row_count(), 2);
    EXPECT_TRUE(chart(ui_.frame()).ends_with("max: 12 ₽")) << chart(ui_.frame());
}

TEST_F(HistoryScreenTest, EscapeGoesBack) {
    open();
    ui_.key(tui::Key::Code::Escape);
    EXPECT_EQ(ui_.app.screen_count(), 1u);
}

}  // namespace
}  // namespace korvanta::ui
