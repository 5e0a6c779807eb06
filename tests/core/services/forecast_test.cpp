#include "core/services/forecast.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvanta::services {
namespace {

std::optional<std::string> forecast_text(const char* amount, const char* at) {
    const auto forecast = month_forecast(Decimal::parse(amount), parse_iso_dt(at));
    return forecast ? std::optional(forecast->to_string()) : std::nullopt;
}

TEST(MonthForecast, ProjectsTheMonthToDateOverTheMonthsLength) {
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
        EXPECT_EQ(warning.any(), c.low_remaining || c.forecast_over_limit);
    }
}

}  // namespace
}  // namespace korvanta::services
