#include "core/services/alerts.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "core/config/config.hpp"
#include "core/services/data_service.hpp"
#include "core/services/forecast.hpp"
#include "support/history_days.hpp"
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
std::vector<HistoryPoint> days_before(const Timestamp& now,
                                      const std::vector<const char*>& amounts) {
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
        if (condition_id(c) == id) {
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
        {"1000", "499.99", "budget:50", C},
        {"1000", "500", "budget:50", H},
        {"1000", "500.01", "budget:50", H},
        {"1000", "899.99", "budget:90", C},
        {"1000", "900.00", "budget:90", H},
        {"1000", "999.99", "budget:100", C},
        {"1000", "1000", "budget:100", H},
        {"1000", "1500", "budget:100", H},
        // No limit is never a warning, whatever has been spent.
        {"0", "1000000", "budget:50", C},
        {"0", "1000000", "budget:100", C},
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
        {"200", "179.99", "key:sk-a:90", C},  {"200", "180", "key:sk-a:90", H},
        {"200", "199.99", "key:sk-a:100", C}, {"200", "200", "key:sk-a:100", H},
        {"200", "250", "key:sk-a:100", H},    {"0", "5000", "key:sk-a:90", C},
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
    EXPECT_EQ(
        ninety.text,
        "Бюджет роутера: израсходовано 99% (999,99 ₽ из 1 000,00 "
        "₽)");
    EXPECT_EQ(ninety.value, "999.99");
    EXPECT_EQ(ninety.threshold, "900");
    EXPECT_THAT(find(conditions, "key:sk-b:100")->text, HasSubstr("100% лимита"));
    // Both of the key's conditions hold: each says which threshold it is, so two alerts
    // never read the same.
    EXPECT_THAT(find(conditions, "key:sk-b:100")->text, HasSubstr("порог 100%"));
    EXPECT_THAT(find(conditions, "key:sk-b:90")->text, HasSubstr("порог 90%"));
}

// Keys that share a limit share its figures, but only when it is written the same way: the
// threshold is the figure compared, as the cloud gave the limit.
TEST_F(AlertsTest, KeysWithOneLimitWrittenTwoWaysKeepTheirOwnThresholds) {
    const AlertInputs in{
        .now = NOW,
        .keys = std::vector{key("sk-a", "1000", "950"), key("sk-b", "1000.00", "950"),
                            key("sk-c", "1000.00", "1000"), key("sk-d", "1000", "10"),
                            key("sk-e", "1000", "1200")}};
    const auto conditions = evaluate_conditions(in, {});
    const struct {
        const char* id;
        ConditionState state;
        const char* threshold;
    } cases[] = {
        {"key:sk-a:90", H, "900.0"}, {"key:sk-a:100", C, ""},       {"key:sk-b:90", H, "900.000"},
        {"key:sk-b:100", C, ""},     {"key:sk-c:90", H, "900.000"}, {"key:sk-c:100", H, "1000.00"},
        {"key:sk-d:90", C, ""},      {"key:sk-d:100", C, ""},       {"key:sk-e:90", H, "900.0"},
        {"key:sk-e:100", H, "1000"},
    };
    for (const auto& c : cases) {
        const Condition* found = find(conditions, c.id);
        ASSERT_NE(found, nullptr) << c.id;
        EXPECT_EQ(found->state, c.state) << c.id;
        EXPECT_EQ(found->threshold, c.threshold) << c.id;
    }
    EXPECT_THAT(find(conditions, "key:sk-e:100")->text, HasSubstr("из 1 000,00 ₽"));
}

// The alerts screen lists every key's spend and thresholds, also of the keys under them, which
// the evaluation leaves without figures; a key with a duplicate prefix or no limit as well.
TEST_F(AlertsTest, TheScreenGetsEveryKeysFiguresFilledIn) {
    const AlertInputs in{.now = NOW,
                         .keys = std::vector{key("sk-a", "1000", "950"), key("sk-a", "5", "1"),
                                             key("sk-d", "1000.00", "10"), key("sk-z", "0", "7")}};
    std::vector<Condition> conditions = evaluate_conditions(in, {});
    fill_key_figures(conditions, in);
    const struct {
        const char* id;
        const char* value;
        const char* threshold;
    } cases[] = {
        {"key:sk-a:90", "950", "900.0"},  {"key:sk-a:100", "950", "1000"},
        {"key:sk-d:90", "10", "900.000"}, {"key:sk-d:100", "10", "1000.00"},
        {"key:sk-z:90", "7", ""},         {"key:sk-z:100", "7", ""},
    };
    for (const auto& c : cases) {
        const Condition* found = find(conditions, c.id);
        ASSERT_NE(found, nullptr) << c.id;
        EXPECT_EQ(found->value, c.value) << c.id;
        EXPECT_EQ(found->threshold, c.threshold) << c.id;
    }
}

TEST_F(AlertsTest, UnknownInputsAreUnknownNotClear) {
    const auto conditions = evaluate_conditions({.now = NOW}, {});
    for (const char* id :
         {"budget:50", "budget:90", "budget:100", "forecast", "runout", "spike", "availability"}) {
        EXPECT_EQ(state(conditions, id), U) << id;
    }
    EXPECT_EQ(std::count_if(conditions.begin(), conditions.end(),
                            [](const Condition& c) { return condition_id(c).starts_with("key:"); }),
              0);
    // Availability 0 turns the condition off: known clear, whatever the router does.
    AlertSettings off;
    off.availability_pct = 0;
    EXPECT_EQ(
        state(evaluate_conditions({.now = NOW, .availability_pct = 1.0}, off), "availability"), C);
}

TEST_F(AlertsTest, ForecastAndAvailability) {
    const struct {
        std::optional<const char*> forecast;
        const char* limit;
        ConditionState want;
    } forecasts[] = {
        {"1000.01", "1000", H},
        {"1000.00", "1000", C},
        {std::nullopt, "1000", U},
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
    EXPECT_EQ(
        state(evaluate_conditions({.now = NOW, .budget = budget("1000", "900")}, {}), "runout"), U);
    EXPECT_EQ(
        state(evaluate_conditions(
                  {.now = NOW, .budget = budget("0", "900", "0"), .hour_spend = Decimal(10)}, {}),
              "runout"),
        C);
    const AlertInputs out_at_1422{.now = Timestamp(2027, 1, 4, 9, 0),
                                  .budget = budget("1000", "900", "53.25"),
                                  .hour_spend = Decimal::parse("10.00")};
    EXPECT_EQ(budget_runout(out_at_1422), Timestamp(2027, 1, 4, 14, 19, 30));
}

// A budget that says when it resets runs out only before that instant, and the forecast the
// limit is compared with runs to it.
TEST_F(AlertsTest, TheBudgetsOwnResetBoundsTheRunOutAndTheForecast) {
    const auto resetting = [](std::optional<Timestamp> at) {
        BudgetInfoFields f{.spend_limit_rub = Decimal(1000),
                           .spend_rub = Decimal(300),
                           .remaining_rub = Decimal(700)};
        f.resets_at = at;
        return BudgetInfo(f);
    };
    // 700 ₽ at 10 ₽ an hour: 70 hours, past a reset in 48, before one in 72 or the month's end;
    // a reset already past is no reset.
    const struct {
        const char* name;
        std::optional<Timestamp> resets_at;
        std::optional<Timestamp> runout;
    } cases[] = {
        {"in 48 hours", Timestamp(2027, 1, 5, 12, 0), std::nullopt},
        {"in 72 hours", Timestamp(2027, 1, 6, 12, 0), Timestamp(2027, 1, 6, 10, 0)},
        {"unknown", std::nullopt, Timestamp(2027, 1, 6, 10, 0)},
        {"already past", Timestamp(2027, 1, 1), Timestamp(2027, 1, 6, 10, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(budget_runout(
                      {.now = NOW, .budget = resetting(c.resets_at), .hour_spend = Decimal(10)}),
                  c.runout);
    }

    // 300 ₽ in 2 days 12 hours: 660 ₽ by a reset on the 6th at noon (5 days 12 hours from the
    // month's start), 3 720 ₽ by the month's end.
    DashboardData live;
    live.month_consumption = Consumption({.period = NOW, .amount_rub = Decimal(300)});
    live.budget = resetting(Timestamp(2027, 1, 6, 12, 0));
    EXPECT_EQ(alert_inputs(live, {}, NOW).forecast, Decimal(660));
    EXPECT_EQ(state(evaluate_conditions(alert_inputs(live, {}, NOW), {}), "forecast"), C);
    // A reset after the month's end: 300 × 40 / 2.5 = 4 800 ₽ by the 10th of February, and the
    // alert says what it looked as far as.
    live.budget = resetting(Timestamp(2027, 2, 10));
    const std::string to_reset =
        find(evaluate_conditions(alert_inputs(live, {}, NOW), {}), "forecast")->text;
    EXPECT_THAT(to_reset,
                HasSubstr("Прогноз до сброса бюджета 4 800,00 ₽"));
    live.budget = resetting(std::nullopt);
    EXPECT_EQ(alert_inputs(live, {}, NOW).forecast, Decimal(3720));
    EXPECT_EQ(state(evaluate_conditions(alert_inputs(live, {}, NOW), {}), "forecast"), H);
    const std::string to_month_end =
        find(evaluate_conditions(alert_inputs(live, {}, NOW), {}), "forecast")->text;
    EXPECT_THAT(to_month_end, HasSubstr("Прогноз на месяц 3 720,00 ₽"));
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
    with_today.emplace_back(
        HistoryPointFields{.timestamp = Timestamp(2027, 1, 3, 0, 0), .amount_rub = Decimal(24)});
    // Nor is the 31st day before it.
    with_today.emplace_back(
        HistoryPointFields{.timestamp = Timestamp(2026, 12, 3, 0, 0), .amount_rub = Decimal(24)});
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

TEST(AlertInputsFrom, TheForecastIsTheOneThatErredLessWhenTheMonthFigureIsBillings) {
    // Working days only: the weekday rule projects 70 + 15 × 10 on 10 April, the linear one
    // 70 × 30 / 9.
    DashboardData data;
    data.month_consumption =
        Consumption({.period = Timestamp(2025, 4, 10), .amount_rub = Decimal(70)});
    const auto history = test::weekly("2024-12-01", "2025-04-09", test::WORKING_DAYS);
    const Timestamp now(2025, 4, 10, 0, 1);
    data.errors = {{ErrorSource::gateway, "нет ответа"}};
    EXPECT_EQ(alert_inputs(data, history, now).forecast, Decimal(220));
    data.errors.clear();  // the router's figure
    EXPECT_EQ(alert_inputs(data, history, now).forecast, Decimal::parse("233.33"));
}

TEST(AlertSettingsFrom, TheTableOfSettings) {
    Settings settings;
    settings.alert_budget_thresholds = {80};
    settings.alert_spike_factor = "2.5";
    settings.alert_spike_floor_rub = "0";
    settings.alert_availability_pct = 0;
    const AlertSettings alerts = alert_settings(settings);
    EXPECT_EQ(alerts.budget_thresholds, std::vector<int>{80});
    EXPECT_EQ(alerts.spike_factor, Decimal::parse("2.5"));
    EXPECT_EQ(alerts.spike_floor_rub, Decimal(0));
    EXPECT_EQ(alerts.availability_pct, 0);
    // Values set by hand that do not read keep the defaults.
    settings.alert_spike_factor = "-1";
    settings.alert_spike_floor_rub = "много";
    EXPECT_EQ(alert_settings(settings).spike_factor, Decimal(3));
    EXPECT_EQ(alert_settings(settings).spike_floor_rub, Decimal(100));
}

// ---------------------------------------------------------------- the record

Condition holding(const std::string& id, AlertSeverity severity = AlertSeverity::warning) {
    return Condition{.id = id, .severity = severity, .state = H, .text = "текст " + id};
}

Condition with_state(const std::string& id, ConditionState s) {
    Condition c = holding(id);
    c.state = s;
    return c;
}

std::vector<std::string> sent_ids(const AlertDecision& decision) {
    std::vector<std::string> ids;
    for (const Alert& a : decision.send) {
        ids.push_back(a.id);
    }
    return ids;
}

Timestamp later(const Timestamp& t, std::chrono::minutes by) {
    return Timestamp::from_sys(t.to_sys() + by);
}

constexpr auto SHORT_WAIT = std::chrono::milliseconds(50);

TEST(AlertBook, EachCrossingIsToldOnceAcrossRefreshesAndRestarts) {
    test::TempDir dir;
    AlertBook book(dir.path());
    const std::vector<Condition> crossed = {holding("budget:90"), holding("forecast")};
    const AlertDecision first = book.decide(crossed, budget("1000", "950"), NOW, "dashboard");
    EXPECT_THAT(sent_ids(first), ::testing::ElementsAre("budget:90", "forecast"));
    EXPECT_EQ(first.more, 0U);
    EXPECT_TRUE(first.error.empty());
    EXPECT_EQ(first.send[0].sender, "dashboard");
    EXPECT_EQ(first.send[0].at, NOW);

    EXPECT_TRUE(book.decide(crossed, std::nullopt, later(NOW, std::chrono::minutes(1)), "dashboard")
                    .send.empty());
    // Another process, or the next start: the same file, the same state.
    AlertBook restarted(dir.path());
    EXPECT_TRUE(
        restarted.decide(crossed, std::nullopt, later(NOW, std::chrono::minutes(2)), "command")
            .send.empty());

    const AlertRecord record = restarted.read();
    ASSERT_EQ(record.recent.size(), 2U);
    ASSERT_TRUE(record.last_budget);
    EXPECT_EQ(record.last_budget->spend_rub(), Decimal(950));
    EXPECT_EQ(record.last_budget_at, NOW);
    const auto mode = fs::status(book.file()).permissions();
    EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(AlertBook, ReArmsOnlyOnceSeenClearOrInANewMonth) {
    const auto t = [](int minutes) { return later(NOW, std::chrono::minutes(minutes)); };
    const struct {
        const char* label;
        std::string id;
        std::vector<std::pair<ConditionState, Timestamp>> refreshes;
        std::size_t told;
    } cases[] = {
        {"cleared and crossed again", "budget:90", {{H, t(0)}, {C, t(1)}, {H, t(2)}}, 2},
        {"unknown is not clear", "budget:90", {{H, t(0)}, {U, t(1)}, {H, t(2)}}, 1},
        {"a key, unknown then clear", "key:sk:90", {{H, t(0)}, {U, t(1)}, {C, t(2)}, {H, t(3)}}, 2},
        // The budget resets with the UTC month: still over it in February is a new crossing.
        {"a new month", "budget:100", {{H, NOW}, {H, Timestamp(2027, 2, 1, 0, 0)}}, 2},
        {"a new month, the forecast", "forecast", {{H, NOW}, {H, Timestamp(2027, 2, 1, 0, 5)}}, 2},
        {"the same month", "budget:100", {{H, NOW}, {H, Timestamp(2027, 1, 31, 23, 59)}}, 1},
        // Availability keeps no calendar.
        {"availability in a new month",
         "availability",
         {{H, NOW}, {H, Timestamp(2027, 2, 1, 0, 0)}},
         1},
        // The spike re-arms only after a whole hour below its threshold.
        {"spike below for 59 minutes", "spike", {{H, t(0)}, {C, t(1)}, {C, t(60)}, {H, t(61)}}, 1},
        {"spike below for an hour", "spike", {{H, t(0)}, {C, t(1)}, {C, t(61)}, {H, t(62)}}, 2},
        {"spike back up in between",
         "spike",
         {{H, t(0)}, {C, t(1)}, {H, t(30)}, {C, t(40)}, {C, t(90)}, {H, t(91)}},
         1},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        AlertBook book(dir.path(), SHORT_WAIT);
        std::size_t told = 0;
        for (const auto& [s, at] : c.refreshes) {
            told += book.decide({with_state(c.id, s)}, std::nullopt, at, "dashboard").send.size();
        }
        EXPECT_EQ(told, c.told) << c.label;
    }
}

// The evaluation names a key's conditions without building their ids: the book must know
// them by the same ids as the record written by any other process.
TEST(AlertBook, AKeysEvaluatedConditionsAreKnownByTheirIds) {
    test::TempDir dir;
    AlertBook book(dir.path());
    const std::string long_prefix = "sk-" + std::string(200, 'x');
    const auto refresh = [&](const char* spend, int minute) {
        const AlertInputs in{
            .now = later(NOW, std::chrono::minutes(minute)),
            .keys = std::vector{key("sk-a", "200", spend), key(long_prefix, "200", spend)}};
        return sent_ids(
            book.decide(evaluate_conditions(in, {}), std::nullopt, in.now, "dashboard"));
    };
    // A prefix from the server is cut in the record, but never into its twin's id.
    const std::string long_id = "key:" + std::string(utf8_prefix(long_prefix, 64)) + ":90";
    EXPECT_THAT(refresh("185", 0), ::testing::UnorderedElementsAre("key:sk-a:90", long_id));
    EXPECT_THAT(refresh("190", 1), ::testing::IsEmpty());
    // A process that names the crossing by its id holds the same record.
    EXPECT_TRUE(book.decide({holding("key:sk-a:90", AlertSeverity::warning)}, std::nullopt,
                            later(NOW, std::chrono::minutes(2)), "command")
                    .send.empty());
    EXPECT_THAT(refresh("10", 3), ::testing::IsEmpty());  // clear: both re-armed
    EXPECT_THAT(refresh("185", 4), ::testing::UnorderedElementsAre("key:sk-a:90", long_id));
}

TEST(AlertBook, TenThousandKeysCrossingAtOnceAreCappedButAllMarked) {
    test::TempDir dir;
    AlertBook book(dir.path());
    std::vector<Condition> conditions;
    for (int i = 0; i < 10'000; ++i) {
        conditions.push_back(holding("key:sk-" + std::to_string(i) + ":90"));
    }
    conditions.push_back(holding("budget:100", AlertSeverity::critical));
    const AlertDecision first = book.decide(conditions, std::nullopt, NOW, "dashboard");
    ASSERT_EQ(first.send.size(), AlertBook::MAX_COMMANDS);
    EXPECT_EQ(first.more, 10'001U - AlertBook::MAX_COMMANDS);
    // The gravest goes first, whatever its place.
    EXPECT_EQ(first.send[0].id, "budget:100");

    const AlertDecision second =
        book.decide(conditions, std::nullopt, later(NOW, std::chrono::minutes(1)), "dashboard");
    EXPECT_TRUE(second.send.empty());
    EXPECT_EQ(second.more, 0U);
    EXPECT_LT(fs::file_size(book.file()), std::size_t{1} << 20);
    EXPECT_EQ(book.read().recent.size(), AlertBook::MAX_COMMANDS);
}

TEST(AlertBook, KeepsTheLastHundredNewestFirst) {
    test::TempDir dir;
    AlertBook book(dir.path());
    book.decide({holding("availability"), holding("runout", AlertSeverity::critical)}, std::nullopt,
                NOW, "dashboard");
    book.note_sent(
        {Alert{.id = "test", .text = "Проверка", .at = later(NOW, std::chrono::hours(1))}});
    AlertRecord record = book.read();
    ASSERT_EQ(record.recent.size(), 3U);
    EXPECT_EQ(record.recent[0].id, "test");
    EXPECT_EQ(record.recent[1].id, "runout");
    EXPECT_EQ(record.recent[2].id, "availability");

    std::vector<Alert> many;
    for (int i = 0; i < 99; ++i) {
        many.push_back(
            Alert{.id = "n" + std::to_string(i), .at = later(NOW, std::chrono::hours(2))});
    }
    book.note_sent(many);
    record = book.read();
    ASSERT_EQ(record.recent.size(), 100U);
    EXPECT_EQ(record.recent.front().id, "n0");
    EXPECT_EQ(record.recent.back().id, "test");
}

TEST(AlertBook, AFileNotItsOwnCountsAsEmptyAndIsReplaced) {
    const std::string fired =
        R"({"fired":[{"at":"2027-01-03T11:00:00+00:00","ids":["budget:90"]}]})";
    const struct {
        const char* label;
        std::string content;
        bool told;
    } cases[] = {
        {"its own", fired, false},
        {"empty", "", true},
        {"not JSON", "{\"fired\": [", true},
        {"another shape", R"({"fired":{"budget:90":true},"recent":"x"})", true},
        {"a bad timestamp", R"({"fired":[{"at":"yesterday","ids":["budget:90"]}]})", true},
        {"over 1 MiB", fired + std::string(std::size_t{1} << 20, ' '), true},
        {"nested half a million deep", std::string(500'000, '[') + std::string(500'000, ']'), true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        dir.write("alerts.json", c.content);
        AlertBook book(dir.path());
        const AlertDecision d = book.decide({holding("budget:90")}, std::nullopt, NOW, "dashboard");
        EXPECT_EQ(d.send.size(), c.told ? 1U : 0U) << c.label;
        EXPECT_TRUE(d.error.empty()) << c.label;
        EXPECT_LT(fs::file_size(book.file()), std::size_t{1} << 20) << c.label;
    }
}

TEST(AlertBook, NeverWritesOutsideTheDataDirectory) {
    test::TempDir outside;
    const fs::path victim = outside.write("victim.json", "keep");
    test::TempDir dir;
    fs::create_symlink(victim, dir.path() / "alerts.json");
    AlertBook book(dir.path());
    EXPECT_EQ(book.decide({holding("spike")}, std::nullopt, NOW, "dashboard").send.size(), 1U);
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    EXPECT_FALSE(fs::is_symlink(book.file()));
    EXPECT_EQ(book.read().recent.size(), 1U);

    // A pipe is not read (it would wait for a writer) and is replaced.
    test::TempDir fifo_dir;
    ASSERT_EQ(::mkfifo((fifo_dir.path() / "alerts.json").c_str(), 0600), 0);
    AlertBook fifo_book(fifo_dir.path());
    EXPECT_EQ(fifo_book.decide({holding("spike")}, std::nullopt, NOW, "dashboard").send.size(), 1U);
    EXPECT_TRUE(fs::is_regular_file(fifo_book.file()));

    // The lock file is never followed through a link either.
    test::TempDir lock_dir;
    fs::create_symlink(victim, lock_dir.path() / "alerts.lock");
    const AlertDecision refused =
        AlertBook(lock_dir.path()).decide({holding("spike")}, std::nullopt, NOW, "dashboard");
    EXPECT_TRUE(refused.send.empty());
    EXPECT_THAT(refused.error, HasSubstr("Не удалось записать"));
}

TEST(AlertBook, TextsReadBackAreMadeVisible) {
    test::TempDir dir;
    dir.write(
        "alerts.json",
        R"({"recent":[{"id":"x\u001b]0;t\u0007","severity":"critical","text":"a\u001b[31mb\u202e",)"
        R"("value":"1","at":"2027-01-03T11:00:00+00:00","sender":"command"}]})");
    const AlertRecord record = AlertBook(dir.path()).read();
    ASSERT_EQ(record.recent.size(), 1U);
    EXPECT_EQ(record.recent[0].text.find('\x1b'), std::string::npos);
    EXPECT_EQ(record.recent[0].text.find("\u202e"), std::string::npos);
    EXPECT_EQ(record.recent[0].id.find('\x07'), std::string::npos);
    EXPECT_EQ(record.recent[0].severity, AlertSeverity::critical);
}

TEST(AlertBook, ADirectoryThatTakesNoFileSendsNothingAndSaysWhy) {
    test::TempDir dir;
    // A file where the data directory should be: nothing can be created under it.
    const fs::path blocked = dir.write("data", "");
    const AlertDecision d = AlertBook(blocked / "korvanta-ml-tui")
                                .decide({holding("spike")}, std::nullopt, NOW, "dashboard");
    EXPECT_TRUE(d.send.empty());
    EXPECT_FALSE(d.lock_timed_out);
    EXPECT_THAT(d.error, HasSubstr("korvanta-ml-tui"));
}

TEST(AlertBook, ThreadsWithTheirOwnBooksTellACrossingOnce) {
    test::TempDir dir;
    std::atomic<std::size_t> told{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            AlertBook book(dir.path());
            told += book.decide({holding("budget:90")}, std::nullopt, NOW, "command").send.size();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(told.load(), 1U);
}

TEST(AlertBook, ALockHeldTooLongSendsNothingAndForgetsNothing) {
    test::TempDir dir;
    AlertBook book(dir.path(), SHORT_WAIT);
    book.decide({}, std::nullopt, NOW, "dashboard");  // creates the lock file
    const int fd = ::open((dir.path() / "alerts.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const auto started = std::chrono::steady_clock::now();
    const AlertDecision waited =
        book.decide({holding("budget:90")}, std::nullopt, NOW, "dashboard");
    EXPECT_TRUE(waited.lock_timed_out);
    EXPECT_TRUE(waited.send.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ::close(fd);
    // Nothing was marked: the crossing is told at the next refresh.
    EXPECT_EQ(book.decide({holding("budget:90")}, std::nullopt, NOW, "dashboard").send.size(), 1U);
}

// Run by the test below in two processes of this binary at once.
TEST(AlertBookProcess, DecideInAChild) {
    const char* dir = std::getenv("KORVANTA_ALERTS_CHILD_DIR");
    if (dir == nullptr) {
        GTEST_SKIP() << "run by TwoProcessesShareOneRecord";
    }
    AlertBook(dir).decide({holding("budget:90")}, std::nullopt, NOW, "command");
}

TEST(AlertBookProcess, TwoProcessesShareOneRecord) {
    test::TempDir dir;
    const std::string filter = "--gtest_filter=AlertBookProcess.DecideInAChild";
    const std::string variable = "KORVANTA_ALERTS_CHILD_DIR=" + dir.path().string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.push_back(*e);
    }
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t children[2];
    for (pid_t& child : children) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Each process adds what it sent to the record: one crossing, one alert.
    const AlertRecord record = AlertBook(dir.path()).read();
    ASSERT_EQ(record.recent.size(), 1U);
    EXPECT_EQ(record.recent[0].sender, "command");
}

}  // namespace
}  // namespace korvanta::services
