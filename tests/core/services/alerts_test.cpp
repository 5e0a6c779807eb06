#include "core/services/alerts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/services/data_service.hpp"
#include "core/services/forecast.hpp"
#include "support/tempdir.hpp"

extern char** environ;

namespace korvanta::services {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const Timestamp NOW(2027, 1, 3, 12, 0);

class AlertsTest : public ::testing::Test {
  protected:
    // The run-out time is shown in local time: Moscow has no daylight saving to move it.
    void SetUp() override {
        env_.set("TZ", "MSK-3");
        tzset();
    }
    void TearDown() override { tzset(); }

  private:
    test::ScopedEnv env_;
};

BudgetInfo budget(const char* limit, const char* spend, const char* remaining = "0") {
    return BudgetInfo({.spend_limit_rub = Decimal::parse(limit),
                       .spend_rub = Decimal::parse(spend),
                       .remaining_rub = Decimal::parse(remaining)});
}

ApiKeyUsage key(const std::string& prefix, const char* limit, const char* spend) {
    return ApiKeyUsage({.name = "ключ " + prefix,
                        .prefix = prefix,
                        .spend_limit_rub = Decimal::parse(limit),
                        .spend_rub = Decimal::parse(spend)});
}

// `amounts[i]` is the day i + 1 days before `now`.
std::vector<HistoryPoint> days_before(const Timestamp& now, const std::vector<const char*>& amounts) {
    std::vector<HistoryPoint> history;
    for (std::size_t i = 0; i < amounts.size(); ++i) {
        const auto day = now.to_sys() - std::chrono::days(i + 1);
        history.emplace_back(HistoryPointFields{.timestamp = Timestamp::from_sys(day),
                                                .amount_rub = Decimal::parse(amounts[i])});
    }
    return history;
}

const Condition* find(const std::vector<Condition>& conditions, const std::string& id) {
    for (const Condition& c : conditions) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

ConditionState state(const std::vector<Condition>& conditions, const std::string& id) {
    const Condition* c = find(conditions, id);
    EXPECT_NE(c, nullptr) << id;
    return c == nullptr ? ConditionState::unknown : c->state;
}

constexpr auto H = ConditionState::holds;
constexpr auto C = ConditionState::clear;
constexpr auto U = ConditionState::unknown;

TEST_F(AlertsTest, BudgetAndKeyThresholdsJustUnderAtAndOver) {
    const struct {
        const char* limit;
        const char* spend;
        const char* id;
        ConditionState want;
    } cases[] = {
        {"1000", "499.99", "budget:50", C}, {"1000", "500", "budget:50", H},
        {"1000", "500.01", "budget:50", H}, {"1000", "899.99", "budget:90", C},
        {"1000", "900.00", "budget:90", H}, {"1000", "999.99", "budget:100", C},
        {"1000", "1000", "budget:100", H},  {"1000", "1500", "budget:100", H},
        // No limit is never a warning, whatever has been spent.
        {"0", "1000000", "budget:50", C},   {"0", "1000000", "budget:100", C},
    };
    for (const auto& c : cases) {
        const AlertInputs in{.now = NOW, .budget = budget(c.limit, c.spend)};
        EXPECT_EQ(state(evaluate_conditions(in, {}), c.id), c.want)
            << c.id << " " << c.spend << " of " << c.limit;
    }

    const struct {
        const char* limit;
        const char* spend;
        const char* id;
        ConditionState want;
    } keys[] = {
        {"200", "179.99", "key:sk-a:90", C}, {"200", "180", "key:sk-a:90", H},
        {"200", "199.99", "key:sk-a:100", C}, {"200", "200", "key:sk-a:100", H},
        {"200", "250", "key:sk-a:100", H},   {"0", "5000", "key:sk-a:90", C},
        {"0", "5000", "key:sk-a:100", C},
    };
    for (const auto& c : keys) {
        const AlertInputs in{.now = NOW, .keys = std::vector{key("sk-a", c.limit, c.spend)}};
        EXPECT_EQ(state(evaluate_conditions(in, {}), c.id), c.want)
            << c.id << " " << c.spend << " of " << c.limit;
    }
}

TEST_F(AlertsTest, SeveritiesFiguresAndTexts) {
    AlertSettings settings;
    settings.budget_thresholds = {100, 50, 90, 95, 50};
    const AlertInputs in{.now = NOW,
                         .budget = budget("1000", "999.99"),
                         .keys = std::vector{key("sk-b", "100", "100")}};
    const auto conditions = evaluate_conditions(in, settings);
    const struct {
        const char* id;
        AlertSeverity severity;
    } cases[] = {
        {"budget:50", AlertSeverity::info},      {"budget:90", AlertSeverity::warning},
        {"budget:95", AlertSeverity::warning},   {"budget:100", AlertSeverity::critical},
        {"forecast", AlertSeverity::warning},    {"runout", AlertSeverity::critical},
        {"key:sk-b:90", AlertSeverity::warning}, {"key:sk-b:100", AlertSeverity::critical},
        {"spike", AlertSeverity::warning},       {"availability", AlertSeverity::warning},
    };
    for (const auto& c : cases) {
        const Condition* found = find(conditions, c.id);
        ASSERT_NE(found, nullptr) << c.id;
        EXPECT_EQ(found->severity, c.severity) << c.id;
    }
    // A repeated threshold is one condition; the table's order stands.
    EXPECT_EQ(conditions[0].id, "budget:50");
    EXPECT_EQ(std::count_if(conditions.begin(), conditions.end(),
                            [](const Condition& c) { return c.id == "budget:50"; }),
              1);
    const Condition& ninety = *find(conditions, "budget:90");
    // Cut down, never rounded up to a threshold not reached.
    EXPECT_EQ(ninety.text, "Бюджет роутера: израсходовано 99% (999,99 ₽ из 1 000,00 ₽)");
    EXPECT_EQ(ninety.value, "999.99");
    EXPECT_EQ(ninety.threshold, "900");
    EXPECT_THAT(find(conditions, "key:sk-b:100")->text, HasSubstr("100% лимита"));
}

TEST_F(AlertsTest, UnknownInputsAreUnknownNotClear) {
    const auto conditions = evaluate_conditions({.now = NOW}, {});
    for (const char* id : {"budget:50", "budget:90", "budget:100", "forecast", "runout", "spike",
                           "availability"}) {
        EXPECT_EQ(state(conditions, id), U) << id;
    }
    EXPECT_EQ(std::count_if(conditions.begin(), conditions.end(),
                            [](const Condition& c) { return c.id.starts_with("key:"); }),
              0);
    // Availability 0 turns the condition off: known clear, whatever the router does.
    AlertSettings off;
    off.availability_pct = 0;
    EXPECT_EQ(state(evaluate_conditions({.now = NOW, .availability_pct = 1.0}, off),
                    "availability"),
              C);
}

TEST_F(AlertsTest, ForecastAndAvailability) {
    const struct {
        std::optional<const char*> forecast;
        const char* limit;
        ConditionState want;
    } forecasts[] = {
        {"1000.01", "1000", H}, {"1000.00", "1000", C}, {std::nullopt, "1000", U},
        {"9999", "0", C},
    };
    for (const auto& c : forecasts) {
        AlertInputs in{.now = NOW, .budget = budget(c.limit, "10")};
        if (c.forecast) {
            in.forecast = Decimal::parse(*c.forecast);
        }
        EXPECT_EQ(state(evaluate_conditions(in, {}), "forecast"), c.want)
            << c.forecast.value_or("-") << " vs " << c.limit;
    }
    const struct {
        double pct;
        ConditionState want;
    } availability[] = {{94.99, H}, {95.0, C}, {100.0, C}, {0.0, H}};
    for (const auto& c : availability) {
        const AlertInputs in{.now = NOW, .availability_pct = c.pct};
        EXPECT_EQ(state(evaluate_conditions(in, {}), "availability"), c.want) << c.pct;
    }
    const auto low = evaluate_conditions({.now = NOW, .availability_pct = 94.99}, {});
    EXPECT_EQ(find(low, "availability")->text, "Доступность роутера за 24 часа: 94% (порог 95%)");
}

TEST_F(AlertsTest, RunOutAtTheLastHoursPace) {
    const struct {
        Timestamp now;
        const char* remaining;
        const char* hour;
        ConditionState want;
        std::optional<std::string> shown;  // the local time in the text
    } cases[] = {
        // 10 hours left: 22:00 UTC is 01:00 of the next day in Moscow.
        {NOW, "100", "10", H, "04.01 01:00"},
        // Exactly 24 hours, and a minute beyond them.
        {NOW, "240", "10", H, "04.01 15:00"},
        {NOW, "240.17", "10", C, std::nullopt},
        // Already spent: it runs out now.
        {NOW, "0", "10", H, "03.01 15:00"},
        // No spend this hour: it never runs out.
        {NOW, "100", "0", C, std::nullopt},
        // The month ends (and the budget resets) before the remainder runs out.
        {Timestamp(2027, 1, 31, 22, 0), "100", "10", C, std::nullopt},
        // 23:59 UTC on the month's last day is already February in Moscow.
        {Timestamp(2027, 1, 31, 22, 0), "19.99", "10", H, "01.02 02:59"},
    };
    for (const auto& c : cases) {
        const AlertInputs in{.now = c.now,
                             .budget = budget("1000", "900", c.remaining),
                             .hour_spend = Decimal::parse(c.hour)};
        const auto conditions = evaluate_conditions(in, {});
        const Condition& runout = *find(conditions, "runout");
        EXPECT_EQ(runout.state, c.want) << c.remaining << " at " << c.hour;
        if (c.shown) {
            EXPECT_THAT(runout.text, HasSubstr("бюджет закончится ≈ " + *c.shown));
        }
    }
    // Without the hour's spend or the budget it cannot be known; without a limit it is clear.
    EXPECT_EQ(state(evaluate_conditions({.now = NOW, .budget = budget("1000", "900")}, {}),
                    "runout"),
              U);
    EXPECT_EQ(state(evaluate_conditions({.now = NOW,
                                         .budget = budget("0", "900", "0"),
                                         .hour_spend = Decimal(10)},
                                        {}),
                    "runout"),
              C);
    const AlertInputs out_at_1422{.now = Timestamp(2027, 1, 4, 9, 0),
                                  .budget = budget("1000", "900", "53.25"),
                                  .hour_spend = Decimal::parse("10.00")};
    EXPECT_EQ(budget_runout(out_at_1422), Timestamp(2027, 1, 4, 14, 19, 30));
}

TEST_F(AlertsTest, SpikeAgainstTheMedianDayBeforeToday) {
    const std::vector<const char*> eight_even = {"24", "48", "24", "48", "24", "48", "24", "48"};
    const struct {
        const char* label;
        std::vector<HistoryPoint> history;
        const char* hour;
        const char* floor;
        ConditionState want;
    } cases[] = {
        // 2400 a day is 100 an hour: three times that is the threshold.
        {"under", days_before(NOW, std::vector<const char*>(10, "2400")), "299.99", "100", C},
        {"at", days_before(NOW, std::vector<const char*>(10, "2400")), "300", "100", H},
        {"over", days_before(NOW, std::vector<const char*>(10, "2400")), "300.01", "100", H},
        // 24 a day makes 3 an hour a spike, but not below the floor.
        {"under the floor", days_before(NOW, std::vector<const char*>(10, "24")), "99.99", "100",
         C},
        {"at the floor", days_before(NOW, std::vector<const char*>(10, "24")), "100", "100", H},
        // An even count: the mean of the two middle days, 36, is 1.5 an hour (the lower
        // middle, 24, would make 4.49 a spike).
        {"even under", days_before(NOW, eight_even), "4.49", "0", C},
        {"even at", days_before(NOW, eight_even), "4.5", "0", H},
        // Six days with spend are too few to know what is usual.
        {"six days", days_before(NOW, std::vector<const char*>(6, "24")), "1000", "0", C},
        // Zero days count in the median: 8 zeros below 7 days of 48 make the median 0.
        {"zero days",
         days_before(NOW, {"48", "48", "48", "48", "48", "48", "48", "0", "0", "0", "0", "0", "0",
                           "0", "0"}),
         "1", "0", H},
    };
    for (const auto& c : cases) {
        AlertSettings settings;
        settings.spike_floor_rub = Decimal::parse(c.floor);
        const AlertInputs in{
            .now = NOW, .hour_spend = Decimal::parse(c.hour), .history = c.history};
        EXPECT_EQ(state(evaluate_conditions(in, settings), "spike"), c.want) << c.label;
    }

    // Today is never its own baseline: six days before it and today make no seven.
    std::vector<HistoryPoint> with_today = days_before(NOW, std::vector<const char*>(6, "24"));
    with_today.emplace_back(HistoryPointFields{.timestamp = Timestamp(2027, 1, 3, 0, 0),
                                               .amount_rub = Decimal(24)});
    // Nor is the 31st day before it.
    with_today.emplace_back(HistoryPointFields{.timestamp = Timestamp(2026, 12, 3, 0, 0),
                                               .amount_rub = Decimal(24)});
    AlertSettings no_floor;
    no_floor.spike_floor_rub = Decimal(0);
    EXPECT_EQ(state(evaluate_conditions(
                        {.now = NOW, .hour_spend = Decimal(1000), .history = with_today}, no_floor),
                    "spike"),
              C);
    // The same days across the month boundary: the 30 days reach back into December.
    std::vector<HistoryPoint> across = days_before(NOW, std::vector<const char*>(7, "24"));
    EXPECT_EQ(state(evaluate_conditions(
                        {.now = NOW, .hour_spend = Decimal(1000), .history = across}, no_floor),
                    "spike"),
              H);
    EXPECT_EQ(state(evaluate_conditions({.now = NOW, .history = across}, no_floor), "spike"), U);
}

TEST_F(AlertsTest, InputsFromARefresh) {
    DashboardData live;
    live.month_consumption =
        Consumption({.period = Timestamp(2027, 1, 3, 11, 59), .amount_rub = Decimal(300)});
    live.budget = budget("1000", "300");
    live.keys = {key("sk-c", "10", "1")};
    live.metrics = Metrics({.availability_pct = 99.5});
    live.hour_spend = Decimal(5);
    const auto history = days_before(NOW, {"1", "2"});

    const AlertInputs in = alert_inputs(live, history, NOW);
    EXPECT_EQ(in.now, NOW);
    ASSERT_TRUE(in.budget);
    EXPECT_EQ(in.budget->spend_rub(), Decimal(300));
    ASSERT_TRUE(in.keys);
    EXPECT_EQ(in.keys->size(), 1U);
    EXPECT_EQ(in.availability_pct, 99.5);
    EXPECT_EQ(in.forecast, month_forecast(Decimal(300), Timestamp(2027, 1, 3, 11, 59)));
    EXPECT_EQ(in.hour_spend, Decimal(5));
    EXPECT_EQ(in.history.size(), 2U);

    // The gateway failed: the billing month figures still give the forecast and the hour.
    DashboardData billing_only = live;
    billing_only.errors = {{ErrorSource::gateway, "нет ответа"}};
    const AlertInputs partial = alert_inputs(billing_only, {}, NOW);
    EXPECT_FALSE(partial.budget);
    EXPECT_FALSE(partial.keys);
    EXPECT_FALSE(partial.availability_pct);
    EXPECT_TRUE(partial.forecast);
    EXPECT_TRUE(partial.hour_spend);

    // Offline figures are the store's: nothing of them is this refresh's.
    DashboardData offline = live;
    offline.offline = true;
    offline.source = FiguresSource::cache;
    const AlertInputs cached = alert_inputs(offline, {}, NOW);
    EXPECT_FALSE(cached.budget);
    EXPECT_FALSE(cached.keys);
    EXPECT_FALSE(cached.availability_pct);
    EXPECT_FALSE(cached.forecast);
    EXPECT_FALSE(cached.hour_spend);
}

}  // namespace
}  // namespace korvanta::services
