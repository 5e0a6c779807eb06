/*
 * Checks the figures drawn from a month's spend: the projection to the month's end, the budget
 * warnings, the comparison with last month and the choice between two projection rules. Most tests
 * walk a table of cases, each naming a moment in time and the exact result. Small helpers build
 * histories of one amount a day, where an empty text leaves a hole, since a missing day must be
 * told apart from a day of zero spend. The last tests join these parts: the rules are replayed on
 * past complete months, and the errors found there decide which rule makes the forecast and what
 * margin is printed.
 */
#include "core/services/forecast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/history_days.hpp"

namespace korvanta::services {
namespace {

// Results are compared as text, so the number of decimals and the exponent form count as well as
// the value. An absent forecast stays nullopt.
std::optional<std::string> forecast_text(const char* amount, const char* at) {
    const auto forecast = month_forecast(Decimal::parse(amount), parse_iso_dt(at));
    return forecast ? std::optional(forecast->to_string()) : std::nullopt;
}

TEST(MonthForecast, ProjectsTheMonthToDateOverTheMonthsLength) {
    // The projection is the amount times the month's length over the time elapsed. At noon on 16
    // March 15.5 of 31 days have passed, so 100.00 gives 200.00. The moment at +03:00 is 23:00 UTC
    // on 28 February, 671 hours into a month of 672, which turns 671.00 into 672.00.
    const struct {
        const char* amount;
        const char* at;
        std::optional<std::string> forecast;
    } cases[] = {
        // The first 24 hours show nothing; from the second day on, the projection.
        {"100.00", "2025-03-01T00:00:00Z", std::nullopt},
        {"100.00", "2025-03-01T23:59:59.999999Z", std::nullopt},
        {"100.00", "2025-03-02T00:00:00Z", "3100.00"},
        // The middle and the last day of a 31-day month.
        {"100.00", "2025-03-16T12:00:00Z", "200.00"},
        {"300.00", "2025-03-31T00:00:00Z", "310.00"},
        {"100.00", "2025-03-31T23:59:59.999999Z", "100.00"},
        // February, 28 and 29 days: the same day of the month, a different projection.
        {"70.00", "2025-02-08T00:00:00Z", "280.00"},
        {"70.00", "2024-02-08T00:00:00Z", "290.00"},
        {"100.00", "2024-02-29T12:00:00Z", "101.75"},
        // December ends where the next year begins.
        {"10.00", "2025-12-11T00:00:00Z", "31.00"},
        // 30 days.
        {"5", "2025-04-02T00:00:00Z", "150.00"},
        // Rounded half to even to the kopeck: 10 * 31 / 3 and 0.15 * 31 / 2 = 2.325 exactly.
        {"10", "2025-03-04T00:00:00Z", "103.33"},
        {"0.15", "2025-03-03T00:00:00Z", "2.32"},
        {"0.25", "2025-03-03T00:00:00Z", "3.88"},
        {"0", "2025-03-20T07:13:00Z", "0.00"},
        // The month is the UTC month: 02:00 on 1 March at +03:00 is still February.
        {"671.00", "2025-03-01T02:00:00+03:00", "672.00"},
        // Amounts whose kopecks lie beyond the 34 digits stay as computed.
        {"1E+40", "2025-03-02T00:00:00Z", "3.1E+41"},
        // A zero the cloud sent with a sign gives a forecast without one.
        {"-0.0", "2025-03-16T12:00:00Z", "0.00"},
        // The last month a timestamp holds: it ends in year 10000.
        {"100.00", "9999-12-16T12:00:00Z", "200.00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(forecast_text(c.amount, c.at), c.forecast) << c.amount << " at " << c.at;
    }
}

TEST(BudgetWarning, NinetyPercentOfTheLimitAndAForecastBeyondIt) {
    const auto budget = [](const char* limit, const char* spend) {
        return BudgetInfo(
            {.spend_limit_rub = Decimal::parse(limit), .spend_rub = Decimal::parse(spend)});
    };
    const struct {
        const char* limit;
        const char* spend;
        // Absent stands for a month without a forecast yet, which cannot raise the second flag.
        std::optional<const char*> forecast;
        bool low_remaining;
        bool forecast_over_limit;
    } cases[] = {
        {"1000", "899.90", std::nullopt, false, false},  // 89.99 %
        {"1000", "899.99", "999.99", false, false},
        {"1000", "900", std::nullopt, true, false},  // 90 %
        {"1000.00", "900.000", "1000.00", true, false},
        {"1000", "950", "1000.01", true, true},
        {"1000", "1200", "2500.00", true, true},  // over the limit
        {"1000", "10", "1500.00", false, true},
        {"0", "0", "0.00", false, false},  // a limit of 0 is no limit
        {"0", "500", "900.00", false, false},
    };
    for (const auto& c : cases) {
        const std::optional<Decimal> forecast =
            c.forecast ? std::optional(Decimal::parse(*c.forecast)) : std::nullopt;
        const BudgetWarning warning = budget_warning(budget(c.limit, c.spend), forecast);
        EXPECT_EQ(warning.low_remaining, c.low_remaining) << c.limit << " " << c.spend;
        EXPECT_EQ(warning.forecast_over_limit, c.forecast_over_limit)
            << c.limit << " " << c.forecast.value_or("-");
        // any() must agree with the two flags in each of the four combinations, all of which the
        // table contains.
        EXPECT_EQ(warning.any(), c.low_remaining || c.forecast_over_limit);
    }
}

// Stored days from `first` (a date) on, one amount a day; "" leaves a day out.
std::vector<HistoryPoint> stored_days(const char* first, const std::vector<std::string>& amounts) {
    std::vector<HistoryPoint> out;
    // Counting from midnight UTC keeps each point at the start of its UTC day, whatever the
    // machine's time zone.
    const SysMicros start = parse_iso_dt(std::string(first) + "T00:00:00Z").to_sys();
    for (std::size_t i = 0; i < amounts.size(); ++i) {
        // The index still moves on for a skipped day, so later amounts keep their dates: 1, empty,
        // 1 from 1 February gives points on the 1st and the 3rd.
        if (amounts[i].empty()) {
            continue;
        }
        out.emplace_back(HistoryPointFields{
            .timestamp = Timestamp::from_sys(start + std::chrono::days(i)),
            .amount_rub = Decimal::parse(amounts[i]),
        });
    }
    return out;
}

// Callers overwrite single elements of the result to make one special day or a hole in an even
// month.
std::vector<std::string> repeated(std::size_t count, const std::string& amount) {
    return std::vector<std::string>(count, amount);
}

// Nothing is sorted here; callers pass the older month first so that the history runs in time
// order.
std::vector<HistoryPoint> joined(std::vector<HistoryPoint> a, const std::vector<HistoryPoint>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The figure is last month's whole days before today's date plus the elapsed share of the day with
// today's number. On 3 April at 18:00 that is 1 + 2 + 0.75 × 4 = 6, against 1 + 2 + 3 = 6 this
// month, so +0 %. Where last month is shorter it counts whole: 31 against April's 30 is +3 %. A
// hole in a day that is needed, in either month, withdraws the figure altogether.
TEST(LastMonthToDate, LastMonthsDaysToTheSamePointOfTheMonth) {
    const struct {
        const char* what;
        std::vector<HistoryPoint> history;
        const char* at;
        const char* last_month;  // nullptr: not shown
        // Absent also where last month's sum is zero, since a percentage of zero has no meaning;
        // the line then shows the amount alone.
        std::optional<std::int64_t> change;
        const char* line;
    } cases[] = {
        {"the first day: a quarter of last month's first",
         joined(stored_days("2025-02-01", repeated(28, "10.00")), stored_days("2025-03-01", {"5"})),
         "2025-03-01T06:00:00Z", "2.5", 100,
         "Прошлый месяц к этому дню: 2,50 ₽ (+100 %)"},
        {"the days before today's and three quarters of today's",
         joined(stored_days("2025-03-01", {"1", "2", "4", "8"}),
                stored_days("2025-04-01", {"1", "2", "3"})),
         "2025-04-03T18:00:00Z", "6", 0,
         "Прошлый месяц к этому дню: 6,00 ₽ (+0 %)"},
        {"the 31st after a 30-day month: the whole of April",
         joined(stored_days("2025-04-01", repeated(30, "1.00")),
                stored_days("2025-05-01", repeated(31, "1.00"))),
         "2025-05-31T12:00:00Z", "30.00", 3,
         "Прошлый месяц к этому дню: 30,00 ₽ (+3 %)"},
        {"the 30th after February",
         joined(stored_days("2024-02-01", repeated(29, "1")),
                stored_days("2024-03-01", repeated(30, "0.5"))),
         "2024-03-30T23:00:00Z", "29", -48,
         "Прошлый месяц к этому дню: 29,00 ₽ (\u221248 %)"},
        {"a zero last month shows no percentage",
         joined(stored_days("2025-02-01", repeated(28, "0")),
                stored_days("2025-03-01", {"3", "4"})),
         "2025-03-02T12:00:00Z", "0", std::nullopt,
         "Прошлый месяц к этому дню: 0,00 ₽"},
        {"a hole in last month",
         joined(stored_days("2025-02-01", {"1", "", "1", "1"}),
                stored_days("2025-03-01", repeated(4, "1"))),
         "2025-03-04T12:00:00Z", nullptr, std::nullopt, ""},
        {"a hole in last month's day of today",
         joined(stored_days("2025-02-01", {"1", "1", "1", ""}),
                stored_days("2025-03-01", repeated(4, "1"))),
         "2025-03-04T12:00:00Z", nullptr, std::nullopt, ""},
        {"last month's days after today's are not needed",
         joined(stored_days("2025-02-01", {"1", "1", "1", "1"}),
                stored_days("2025-03-01", repeated(4, "1"))),
         "2025-03-04T12:00:00Z", "3.5", 14,
         "Прошлый месяц к этому дню: 3,50 ₽ (+14 %)"},
        {"a hole in this month",
         joined(stored_days("2025-02-01", repeated(28, "1")),
                stored_days("2025-03-01", {"1", "", "1", "1"})),
         "2025-03-04T12:00:00Z", nullptr, std::nullopt, ""},
        {"today not stored yet",
         joined(stored_days("2025-02-01", repeated(28, "1")),
                stored_days("2025-03-01", {"1", "1", "1"})),
         "2025-03-04T12:00:00Z", nullptr, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto figure = last_month_to_date(c.history, parse_iso_dt(c.at));
        // An assertion rather than an expectation, because the lines below dereference the figure.
        ASSERT_EQ(figure.has_value(), c.last_month != nullptr) << c.what;
        if (!figure) {
            continue;
        }
        EXPECT_EQ(figure->last_month_rub, Decimal::parse(c.last_month)) << c.what;
        EXPECT_EQ(figure->change_pct, c.change) << c.what;
        EXPECT_EQ(last_month_line(*figure), c.line) << c.what;
    }
}

TEST(LastMonthToDate, ThePercentageIsRoundedHalfToEven) {
    // Last month to the 21st at midnight: 20 days of 10 roubles, 200.
    const auto last = stored_days("2025-02-01", repeated(21, "10"));
    // Against 200, the change is half the difference in roubles. 205 gives 2.5 and goes down to 2,
    // 207 gives 3.5 and goes up to 4, and 175 gives -12.5 and goes to -12. 203.02 gives 1.51, no
    // tie, so it rounds to 2 as usual.
    const struct {
        const char* this_month;
        std::int64_t change;
    } cases[] = {
        {"205", 2}, {"207", 4}, {"175", -12},  {"173", -14},
        {"201", 0}, {"199", 0}, {"203.02", 2}, {"1999999.98", 999900},
    };
    for (const auto& c : cases) {
        // The whole sum sits on the 1st and the other days are stored zeros. They cannot be left
        // out: a missing day, today's included, would give no figure.
        auto today = repeated(21, "0");
        today[0] = c.this_month;
        const auto figure = last_month_to_date(joined(last, stored_days("2025-03-01", today)),
                                               parse_iso_dt("2025-03-21T00:00:00Z"));
        ASSERT_TRUE(figure.has_value()) << c.this_month;
        EXPECT_EQ(figure->last_month_rub, Decimal(200)) << c.this_month;
        EXPECT_EQ(figure->change_pct, c.change) << c.this_month;
    }
    // A fall is written with the typographic minus U+2212, not a hyphen, and a rise with an
    // explicit plus.
    EXPECT_EQ(change_text(-12), "\u221212 %");
    EXPECT_EQ(change_text(12), "+12 %");
}

using test::EVERY_DAY;
using test::weekly;
using test::WORKING_DAYS;

TEST(PickForecast, TheRuleThatErredLessOnTheLastCompleteMonths) {
    // March: ten roubles a day to the 9th, and each day after but the last.
    auto march = repeated(31, "10");
    // March now totals 300, while its first nine days still project to 310. That gap is the
    // back-test error the cases below expect.
    march[30] = "0";
    auto march_with_hole = march;
    // Index 20 is 21 March, a day in the middle of the month, so March is no longer complete.
    march_with_hole[20] = "";
    const struct {
        const char* what;
        std::vector<HistoryPoint> history;
        // Just the billing source lets the past months be tried. With the router or an unknown
        // source the linear rule is used and no margin is printed.
        MonthSource source;
        const char* month_to_date;
        const char* at;
        std::optional<ForecastRule> rule;  // absent: no forecast
        // The number after ± is the chosen rule's error on past months. It is missing when no
        // complete month with spend could be tested, which differs from ±0 %, where the rule was
        // tested and hit exactly.
        const char* line;
    } cases[] = {
        {"an even spend: both rules exact, the linear one kept",
         weekly("2024-12-01", "2025-04-10", EVERY_DAY), MonthSource::billing, "105",
         "2025-04-11T12:00:00Z", ForecastRule::linear,
         "Прогноз на месяц: ≈ 300,00 ₽ (±0 %)"},
        // Linear misses January to March by 4.8, 22.2 and 18.0 %; the weekdays' medians miss
        // nothing. April to the 10th: 7 working days, 15 to come.
        {"a weekly rhythm: the weekday rule", weekly("2024-12-01", "2025-04-09", WORKING_DAYS),
         MonthSource::billing, "70", "2025-04-10T00:00:00Z", ForecastRule::weekday,
         "Прогноз на месяц: ≈ 220,00 ₽ (±0 %)"},
        {"the same month figure from the router: linear, no error",
         weekly("2024-12-01", "2025-04-09", WORKING_DAYS), MonthSource::router, "70",
         "2025-04-10T00:00:00Z", ForecastRule::linear,
         "Прогноз на месяц: ≈ 233,33 ₽"},
        {"figures read back from the store count as the router's",
         weekly("2024-12-01", "2025-04-09", WORKING_DAYS), MonthSource::unknown, "70",
         "2025-04-10T00:00:00Z", ForecastRule::linear,
         "Прогноз на месяц: ≈ 233,33 ₽"},
        // 90 × 31 / 9 = 310 against 300: 3.33 %, shown as 4. The weekday rule, from the one
        // week stored before 10 March, misses by as much: the linear one is kept.
        {"one complete month: its error rounded up", stored_days("2025-03-01", march),
         MonthSource::billing, "90", "2025-04-10T00:00:00Z", ForecastRule::linear,
         "Прогноз на месяц: ≈ 300,00 ₽ (±4 %)"},
        {"a month with a hole is not back-tested", stored_days("2025-03-01", march_with_hole),
         MonthSource::billing, "90", "2025-04-10T00:00:00Z", ForecastRule::linear,
         "Прогноз на месяц: ≈ 300,00 ₽"},
        {"less than one complete month", stored_days("2025-03-02", repeated(39, "10")),
         MonthSource::billing, "90", "2025-04-10T00:00:00Z", ForecastRule::linear,
         "Прогноз на месяц: ≈ 300,00 ₽"},
        {"nothing stored",
         {},
         MonthSource::billing,
         "90",
         "2025-04-10T00:00:00Z",
         ForecastRule::linear,
         "Прогноз на месяц: ≈ 300,00 ₽"},
        {"a month of zeros is left out", stored_days("2025-03-01", repeated(40, "0")),
         MonthSource::billing, "90", "2025-04-10T00:00:00Z", ForecastRule::linear,
         "Прогноз на месяц: ≈ 300,00 ₽"},
        {"the month's first day has none", weekly("2024-12-01", "2025-03-31", WORKING_DAYS),
         MonthSource::billing, "10", "2025-04-01T12:00:00Z", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // The month-to-date amount is passed separately from the history, so a case can give 90
        // for April while the stored days serve as the past.
        const auto forecast =
            pick_forecast(Decimal::parse(c.month_to_date), parse_iso_dt(c.at), c.source, c.history);
        ASSERT_EQ(forecast.has_value(), c.rule.has_value()) << c.what;
        if (!forecast) {
            continue;
        }
        EXPECT_EQ(forecast->rule, *c.rule) << c.what;
        EXPECT_EQ(forecast_line(*forecast), c.line) << c.what;
    }
}

TEST(PickForecast, BacktestProjectsEachMonthFromTheSamePointOfIt) {
    // On the 31st February is seen whole; January and December are projected from their
    // 30 first days and a half.
    const auto months = backtest(weekly("2024-11-01", "2025-03-31", WORKING_DAYS),
                                 parse_iso_dt("2025-03-31T12:00:00Z"));
    // November is stored whole too, yet three months come back, the newest first.
    ASSERT_EQ(months.size(), 3U);
    using std::chrono::year;
    EXPECT_EQ(months[0].month, year(2025) / 2);
    EXPECT_EQ(months[0].total, Decimal(200));
    // With February seen whole there is nothing left to project, so both rules return its actual
    // total: 20 working days of 10 roubles.
    EXPECT_EQ(months[0].linear, Decimal(200));
    EXPECT_EQ(months[0].weekday, Decimal(200));
    // January 2025 to the 31st at noon: 22 working days and half of Friday the 31st, 225.
    EXPECT_EQ(months[1].month, year(2025) / 1);
    EXPECT_EQ(months[1].total, Decimal(230));
    EXPECT_EQ(months[1].linear, Decimal::parse("228.69"));  // 225 × 31 / 30.5
    // The weekday rule adds the missing half of Friday, 225 + 5, and hits the total. The linear
    // one spreads the same 225 evenly over weekends too and falls short.
    EXPECT_EQ(months[1].weekday, Decimal(230));
    // December 2024: 21 working days and Tuesday the 31st's half, 215; 22 in all.
    EXPECT_EQ(months[2].month, year(2024) / 12);
    EXPECT_EQ(months[2].total, Decimal(220));
    // Again half a working day is to come: 215 + 5 gives the actual 220.
    EXPECT_EQ(months[2].weekday, Decimal(220));
}

}  // namespace
}  // namespace korvanta::services
