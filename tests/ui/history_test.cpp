#include "ui/history.hpp"

#include <gtest/gtest.h>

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
        {{1234.5}, "max: 1234 ₽"},     {{2.5, 1.0}, "max: 2 ₽"},
        {{0.1, 0.4}, "max: 0 ₽"},      {{3.5}, "max: 4 ₽"},
        {{1234567.6}, "max: 1234568 ₽"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of({render_bars(c.data).back()}), c.max_line) << c.data.back();
    }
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
    EXPECT_EQ(text_of(fit_bars(render_bars({1.0, 2.0}), 5)),
              text_of(render_bars({1.0, 2.0})));
    EXPECT_EQ(text_of(fit_bars(render_bars({}), 5)), "Нет данных для графика");
}

TEST(HistoryRows, NewestFirstWithUtcDateAndCacheSum) {
    const std::vector<HistoryPoint> points = {
        point("2024-03-05T00:00:00+00:00", "0",
              {.input_tokens = 1500, .output_tokens = 20, .cache_read_tokens = 1000,
               .cache_write_tokens = 234}),
        // Stored late on the 6th in UTC; shown with its UTC date even when written with an offset.
        point("2024-03-07T01:30:00+03:00", "1234.5", {.input_tokens = 7}),
    };
    const std::vector<std::vector<std::string>> expected = {
        {"2024-03-06", "1 234,50 ₽", "7", "0", "0"},
        {"2024-03-05", "0,00 ₽", "1 500", "20", "1 234"},
    };
    EXPECT_EQ(history_rows(points), expected);
    EXPECT_EQ(chart_values(points), (std::vector<double>{0.0, 1234.5}));
    EXPECT_EQ(history_title(90), "История потребления (последние 90 дней)");

    const auto huge = point("2024-03-05T00:00:00+00:00", "1",
                            {.cache_read_tokens = INT64_MAX, .cache_write_tokens = INT64_MAX});
    EXPECT_EQ(history_rows({huge})[0][4], "18 446 744 073 709 551 614");
}

}  // namespace
}  // namespace korvanta::ui
