// `status`'s figures and their rendering in its three formats.
#include "core/services/status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/services/forecast.hpp"
#include "support/exposition.hpp"
#include "support/history_days.hpp"

namespace korvanta {
namespace {

using json = nlohmann::json;
using namespace std::string_literals;
using services::ErrorSource;
using services::SourceError;
using test::parse_exposition;

Timestamp ts(const char* text) {
    return parse_iso_dt(text);
}

// The smallest set of figures: a month amount and the time it was fetched. Age, staleness and
// forecast are not filled in until derive_status runs, so the tests make their changes first and
// derive afterwards. The source is left at its default, which the JSON test shows to be the cache.
StatusFigures figures(const char* month, const char* at) {
    StatusFigures f;
    f.month_rub = Decimal::parse(month);
    f.figures_at = ts(at);
    return f;
}

// Sets the three members that the alert samples are checked on, id, severity and state, and leaves
// the rest at their defaults.
services::Condition condition(std::string id, services::AlertSeverity severity,
                              services::ConditionState state) {
    services::Condition c;
    c.id = std::move(id);
    c.severity = severity;
    c.state = state;
    return c;
}

// ---------------------------------------------------------------- rendering

TEST(StatusRendering, AgeReadsInWholeUnitsRoundedDown) {
    // Pairs on both sides of each change of unit: 3599 s is 59 whole minutes and 3600 s one hour,
    // 86399 s is 23 whole hours and 86400 s one day. Days are the largest unit, and a negative age
    // reads like a fresh one.
    const std::pair<std::int64_t, const char*> cases[] = {
        {-30, "только что"},         {0, "только что"},     {59, "только что"},
        {60, "1 мин назад"},         {190, "3 мин назад"},  {3599, "59 мин назад"},
        {3600, "1 ч назад"},         {86399, "23 ч назад"}, {86400, "1 дн назад"},
        {40 * 86400, "40 дн назад"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(age_text(seconds), text) << seconds;
    }
}

TEST(StatusRendering, StaleBeyondTwiceTheRefreshIntervalAndForecastAtTheFiguresOwnTime) {
    StatusFigures f = figures("100.00", "2025-03-16T12:00:00Z");
    // Twice the interval is 120 s, and an age of exactly that still counts as current.
    derive_status(f, ts("2025-03-16T12:02:00Z"), 60);
    EXPECT_EQ(f.age_seconds, 120);
    EXPECT_FALSE(f.stale);
    // One microsecond more tips it, although the age in whole seconds would still read 120.
    // Staleness must therefore be decided on the exact difference, not on age_seconds.
    derive_status(f, ts("2025-03-16T12:02:00.000001Z"), 60);
    EXPECT_TRUE(f.stale);
    // Read in April, the figures still speak of March.
    derive_status(f, ts("2025-04-01T08:00:00Z"), 60);
    // Noon on 16 March is 15.5 of 31 days, exactly half the month, so 100.00 doubles to 200.00.
    // Had the forecast taken the reading time instead, it would be working with April's first
    // hours.
    EXPECT_EQ(f.forecast_rub->to_string(), "200.00");
    EXPECT_EQ(f.age_seconds, 15 * 86400 + 20 * 3600);
    // A clock behind the figures' time is no age.
    derive_status(f, ts("2025-03-16T11:00:00Z"), 60);
    // The figures lie an hour in the reader's future here. The age is held at 0 instead of going
    // negative, so they are not stale either.
    EXPECT_EQ(f.age_seconds, 0);
    EXPECT_FALSE(f.stale);
}

// Uses an interval of 10 s, so twice the interval is over after 20 s while the one-minute floor
// still holds. Staleness needs both limits passed: 21 s is beyond the first only, 60 s is beyond
// both.
TEST(StatusRendering, FiguresUnderAMinuteOldAreNeverStaleWhateverTheInterval) {
    // With the shortest interval, twice it is passed long before the line stops saying
    // "только что": the two must not be said together, in any format.
    const struct {
        const char* now;
        bool stale;
    } cases[] = {
        {"2025-03-16T12:00:20Z", false},
        {"2025-03-16T12:00:21Z", false},
        {"2025-03-16T12:00:59.999999Z", false},
        {"2025-03-16T12:01:00Z", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        StatusFigures f = figures("100.00", "2025-03-16T12:00:00Z");
        // The figures are made anew for each case, so nothing derived for an earlier time is
        // carried along.
        derive_status(f, ts(c.now), 10);
        EXPECT_EQ(f.stale, c.stale);
        // The same flag is read from the text, the JSON and the exposition, so a format that
        // worked out staleness for itself would be caught if it differed.
        EXPECT_EQ(status_text(f).find("устарело") != std::string::npos, c.stale) << status_text(f);
        EXPECT_EQ(json::parse(status_json(f))["stale"], c.stale);
        const json families = parse_exposition(status_prometheus(f));
        EXPECT_EQ(families["korvanta_data_stale"]["samples"][0]["value"], c.stale ? 1.0 : 0.0);
        EXPECT_EQ(families["korvanta_data_stale"]["help"],
                  "1, если данные старше двух интервалов обновления и не моложе минуты.");
    }
}

TEST(StatusRendering, TextLine) {
    // Applies the change before derive_status, so a changed fetch time or budget flows into age,
    // staleness and forecast. The fixed reading time is 190 s after the usual fetch time, shown as
    // 3 minutes, and with an interval of 300 s figures turn stale after 600 s.
    const auto line = [](const std::function<void(StatusFigures&)>& change) {
        StatusFigures f = figures("12345.68", "2025-03-16T12:00:00Z");
        f.today_rub = Decimal::parse("10.12");
        change(f);
        derive_status(f, ts("2025-03-16T12:03:10Z"), 300);
        return status_text(f);
    };
    // 3000 of 30000 is a tenth left, enough for the line to name the remainder. The forecast of 24
    // 691,36 stays below the limit, so this budget brings out the low remainder alone.
    const BudgetInfo budget({.spend_limit_rub = Decimal(30000),
                             .spend_rub = Decimal(27000),
                             .remaining_rub = Decimal(3000),
                             .window = "month"});
    // Each expected line is complete, which also fixes the order of the parts and that absent ones
    // leave no separator behind. At noon on the 16th the forecast is 12345.68 × 2 = 24691.36; from
    // midnight it is 12345.68 × 31 / 15, rounded to 25514.41. The hour's 41.005 shows as 41,00, so
    // that tie is not rounded up.
    const struct {
        std::function<void(StatusFigures&)> change;
        std::string text;
    } cases[] = {
        {[](StatusFigures&) {},
         "12 345,68 ₽ · сегодня 10,12 ₽ · "
         "прогноз ≈ 24 691,36 ₽ · 3 мин назад\n"},
        {[](StatusFigures& f) { f.today_rub.reset(); },
         "12 345,68 ₽ · прогноз ≈ 24 691,36 ₽ · 3 мин назад\n"},
        // Refunds above today's spend.
        {[](StatusFigures& f) { f.today_rub = Decimal::parse("-1500.5"); },
         "12 345,68 ₽ · сегодня возврат −1 500,50 ₽ · "
         "прогноз ≈ 24 691,36 ₽ · 3 мин назад\n"},
        {[](StatusFigures& f) { f.hour_rub = Decimal::parse("41.005"); },
         "12 345,68 ₽ · сегодня 10,12 ₽ · "
         "прогноз ≈ 24 691,36 ₽ · "
         "за час ≈ 41,00 ₽ · 3 мин назад\n"},
        // Figures fetched at midnight UTC, twelve hours before.
        {[](StatusFigures& f) { f.figures_at = ts("2025-03-16T12:00:00+12:00"); },
         "12 345,68 ₽ · сегодня 10,12 ₽ · "
         "прогноз ≈ 25 514,41 ₽ · 12 ч назад · устарело\n"},
        // Figures from the month's first 24 hours have no forecast.
        {[](StatusFigures& f) { f.figures_at = ts("2025-03-01T23:00:00Z"); },
         "12 345,68 ₽ · сегодня 10,12 ₽ · 14 дн назад · устарело\n"},
        {[&](StatusFigures& f) {
             f.budget = budget;
             // Being offline adds a last word to the line but does not take the forecast away; it
             // is the alert inputs that drop it.
             f.offline = true;
         },
         "12 345,68 ₽ · сегодня 10,12 ₽ · прогноз ≈ 24 691,36 ₽ · "
         "остаток 3 000,00 ₽ · 3 мин назад · офлайн\n"},
        {[](StatusFigures& f) {
             // The opposite budget: 19900 of 20000 is left, so no remainder is shown, but the
             // forecast of 24691.36 is above the limit and is reported instead.
             f.budget = BudgetInfo({.spend_limit_rub = Decimal(20000),
                                    .spend_rub = Decimal(100),
                                    .remaining_rub = Decimal(19900)});
         },
         "12 345,68 ₽ · сегодня 10,12 ₽ · прогноз ≈ 24 691,36 ₽ · "
         "прогноз превышает лимит · 3 мин назад\n"},
        // A limit of 0 is no limit.
        {[](StatusFigures& f) { f.budget = BudgetInfo({.spend_rub = Decimal(500)}); },
         "12 345,68 ₽ · сегодня 10,12 ₽ · "
         "прогноз ≈ 24 691,36 ₽ · 3 мин назад\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(line(c.change), c.text);
    }
}

TEST(StatusRendering, JsonCarriesExactTextsAndServerTextsEscaped) {
    // The half second makes the age 599.5 s, written as 599. It also puts the fetch just past the
    // middle of the month, yet the forecast still rounds to 854.83 × 2 = 1709.66.
    StatusFigures f = figures("854.83", "2025-03-16T12:00:00.5Z");
    // An amount in exponent form must be written as it came, not expanded or rounded to kopecks.
    f.today_rub = Decimal::parse("5E-9");
    // A tenth of the limit is left, so low_remaining is true, and the forecast of 1709.66 is above
    // 1000, so forecast_over_limit is true as well.
    f.budget = BudgetInfo({.spend_limit_rub = Decimal::parse("1000"),
                           .spend_rub = Decimal::parse("900.00"),
                           .remaining_rub = Decimal::parse("100.00"),
                           .window = "мес\"яц"});
    // Three kinds of awkward text in one message: a control character, a byte that is not valid
    // UTF-8 and a right-to-left override. The first and last are written as escapes, and the bad
    // byte becomes U+FFFD, without which the output would not be valid JSON.
    f.errors = {{ErrorSource::billing, "HTTP 503: \x1b[31mупал\xff\u202E"},
                {ErrorSource::gateway, "нет ИИ-роутеров"}};
    f.source = services::FiguresSource::cache;
    f.offline = true;
    f.hour_rub = Decimal::parse("12.50");
    derive_status(f, ts("2025-03-16T12:10:00Z"), 60);
    const std::string text = status_json(f);
    // Compares the raw text, because parsing would hide the key order, the way characters are
    // escaped and the closing line break. Amounts are strings, so a reader does not squeeze them
    // through a double.
    EXPECT_EQ(text,
              "{\"month_rub\":\"854.83\",\"today_rub\":\"5E-9\",\"forecast_rub\":\"1709.66\","
              "\"forecast_rule\":\"linear\",\"forecast_error_pct\":null,"
              "\"last_month_to_date_rub\":null,\"last_month_change_pct\":null,"
              "\"hour_rub\":\"12.50\",\"figures_at\":\"2025-03-16T12:00:00.500000+00:00\",\"age_"
              "seconds\":599,"
              "\"stale\":true,\"source\":\"cache\",\"offline\":true,"
              "\"error\":\"Billing: HTTP 503: \\u001b[31mупал\\ufffd\\u202e; Gateway: нет "
              "ИИ-роутеров\","
              "\"by_item\":null,\"by_object\":null,"
              "\"budget\":{\"spend_limit_rub\":\"1000\",\"spend_rub\":\"900.00\","
              "\"remaining_rub\":\"100.00\",\"window\":\"мес\\\"яц\",\"low_remaining\":true,"
              "\"forecast_over_limit\":true}}\n");
    // Reading it back shows that the escapes stand for the characters sent, apart from the one
    // invalid byte.
    const json doc = json::parse(text);
    EXPECT_EQ(doc["error"],
              "Billing: HTTP 503: \x1b[31mупал\uFFFD\u202E; Gateway: нет ИИ-роутеров");
    EXPECT_EQ(doc["budget"]["window"], "мес\"яц");

    // Figures from the first instant of a month: no time has passed to project from, so the
    // forecast is null. Unknown members are written as null rather than left out, which gives
    // readers the same top-level keys in either case.
    StatusFigures bare = figures("0", "2025-03-01T00:00:00Z");
    derive_status(bare, ts("2025-03-01T00:00:30Z"), 60);
    EXPECT_EQ(status_json(bare),
              "{\"month_rub\":\"0\",\"today_rub\":null,\"forecast_rub\":null,"
              "\"forecast_rule\":null,\"forecast_error_pct\":null,"
              "\"last_month_to_date_rub\":null,\"last_month_change_pct\":null,\"hour_rub\":null,"
              "\"figures_at\":\"2025-03-01T00:00:00+00:00\",\"age_seconds\":30,\"stale\":false,"
              "\"source\":\"cache\",\"offline\":false,\"error\":null,\"by_item\":null,"
              "\"by_object\":null,\"budget\":null}\n");
}

MetricInfo item_metric(std::string id, std::string name) {
    MetricInfo m;
    m.id = std::move(id);
    m.name = std::move(name);
    return m;
}

// Feeds sixty items into one breakdown to show that JSON lists them all while the exposition folds
// the tail into one sample, which bounds the number of series.
TEST(StatusRendering, TodaysItemsAndObjectsInJsonAndAtMostFiftyItemsInPrometheus) {
    services::BreakdownBuilder builder;
    for (int i = 0; i < 60; ++i) {
        ConsumptionItem r;
        // Values are in kopecks and fall by one per item: 1000 gives an amount of 10 roubles. The
        // falling values make the order and the members of the folded tail predictable.
        r.value = 1000 - i;
        r.metric = item_metric("m" + std::to_string(i), "Статья \"" + std::to_string(i) + "\"\n");
        builder.add(r);
    }
    StatusFigures f;
    f.month_rub = Decimal(1);
    f.figures_at = parse_iso_dt("2025-03-07T12:00:00Z");
    f.today_breakdown = builder.finish({});

    // derive_status is not called, because the breakdown is already complete and nothing derived
    // is looked at here.
    const json doc = json::parse(status_json(f));
    ASSERT_EQ(doc["by_item"].size(), 60u);
    // The share's divisor is the sum of all sixty values: 60 × 1000 less 0 + 1 + … + 59 = 1770, so
    // 58230. The quotation mark and the line break in the name must survive as well.
    EXPECT_EQ(doc["by_item"][0],
              (json{{"name", "Статья \"0\"\n"},
                    {"amount_rub", "10"},
                    {"share", Decimal(1000).divided_by(Decimal(58230)).to_string()}}));
    // None of the items names an object, so they gather in one row that holds the whole amount,
    // hence a share of exactly 1.
    ASSERT_EQ(doc["by_object"].size(), 1u);
    EXPECT_EQ(doc["by_object"][0]["name"], "Без объекта");
    EXPECT_EQ(doc["by_object"][0]["share"], "1");

    const json families = test::parse_exposition(status_prometheus(f));
    const json samples = families.at("korvanta_today_item_spend_rub").at("samples");
    // The limit includes the folded row: 49 items keep their names and the fiftieth sample stands
    // for the remaining eleven.
    ASSERT_EQ(samples.size(), PROMETHEUS_MAX_ITEMS);
    EXPECT_EQ(samples[0]["labels"]["item"], "Статья \"0\"\n");
    // The values behind this sample run from 951 down to 941, eleven numbers averaging 946, so
    // 10406 kopecks.
    EXPECT_EQ(samples[49]["labels"]["item"], "Прочее");
    // The eleven smallest items: 1000 - 49 ... 1000 - 59 kopecks.
    EXPECT_DOUBLE_EQ(samples[49]["value"].get<double>(), 104.06);
}

// The text format has two sets of rules. In label values the backslash, the double quote and the
// line break are escaped; in help texts the double quote stays as it is, since nothing encloses
// the text there.
TEST(StatusRendering, PrometheusEscapingFollowsTheFormat) {
    const std::pair<std::string, std::string> labels[] = {
        {"month", "month"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"месяц ₽", "месяц ₽"},
        {"", ""},
    };
    for (const auto& [value, escaped] : labels) {
        EXPECT_EQ(prometheus_label_value(value), escaped) << value;
    }
    // The middle pair is the one that sets the two functions apart: sharing the label rules here
    // would put stray backslashes into the help.
    const std::pair<std::string, std::string> helps[] = {
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \"hi\""},
        {"two\nlines", "two\\nlines"},
    };
    for (const auto& [value, escaped] : helps) {
        EXPECT_EQ(prometheus_help(value), escaped) << value;
    }
}

// Writes the exposition and reads it back with the test parser, so names, help, types, values and
// labels are judged as a scraper would see them.
TEST(StatusRendering, PrometheusReadsBackWithEveryMetricNamedHelpedAndTyped) {
    // The quarter second shows up twice below: in the timestamp 1742126400.25, and in the age,
    // 189.75 s cut to 189. With an interval of 60 s that is past 120 s, so the stale sample is 1.
    StatusFigures f = figures("12345.68", "2025-03-16T12:00:00.25Z");
    f.today_rub = Decimal::parse("10.12");
    // The limit is given in exponent form and must still be read as 10000. The window mixes the
    // characters the format escapes with a control character it has no escape for.
    f.budget = BudgetInfo({.spend_limit_rub = Decimal::parse("1E+4"),
                           .spend_rub = Decimal::parse("9000"),
                           .remaining_rub = Decimal::parse("1000"),
                           .window = "a\\b \"c\"\nd\x1b"});
    f.errors = {{ErrorSource::billing, "\"плохо\" \\ очень\nплохо"},
                {ErrorSource::gateway, "нет ИИ-роутеров"}};
    f.offline = true;
    f.hour_rub = Decimal::parse("3.25");
    derive_status(f, ts("2025-03-16T12:03:10Z"), 60);
    const std::string text = status_prometheus(f);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Checks the digits as written, since the numeric comparisons below would also accept a number
    // that had merely passed through a double.
    EXPECT_NE(text.find("korvanta_month_spend_rub 12345.68\n"), std::string::npos) << text;

    const json families = parse_exposition(text);
    // Uses at() throughout, so a missing family or sample ends the test with an exception instead
    // of quietly comparing a null.
    const auto value = [&](const char* name) {
        return families.at(name).at("samples").at(0).at("value").get<double>();
    };
    for (const auto& [name, family] : families.items()) {
        EXPECT_EQ(family["type"], "gauge") << name;
        EXPECT_FALSE(family["help"].get<std::string>().empty()) << name;
    }
    // Seven amounts (month, today, forecast, last hour and the budget's limit, spend and
    // remainder), then timestamp, age, stale and offline, then the errors. A family added to the
    // exposition for such figures has to be counted here.
    EXPECT_EQ(families.size(), 12u) << families.dump();
    EXPECT_DOUBLE_EQ(value("korvanta_last_hour_spend_rub"), 3.25);
    EXPECT_DOUBLE_EQ(value("korvanta_month_spend_rub"), 12345.68);
    EXPECT_DOUBLE_EQ(value("korvanta_today_spend_rub"), 10.12);
    EXPECT_DOUBLE_EQ(value("korvanta_month_forecast_rub"), 24691.36);
    EXPECT_DOUBLE_EQ(value("korvanta_budget_limit_rub"), 10000);
    EXPECT_DOUBLE_EQ(value("korvanta_budget_remaining_rub"), 1000);
    EXPECT_DOUBLE_EQ(value("korvanta_data_timestamp_seconds"), 1742126400.25);
    EXPECT_DOUBLE_EQ(value("korvanta_data_age_seconds"), 189);
    EXPECT_DOUBLE_EQ(value("korvanta_data_stale"), 1);
    EXPECT_DOUBLE_EQ(value("korvanta_offline"), 1);
    EXPECT_EQ(families["korvanta_month_spend_rub"]["help"], "Расходы с начала месяца (UTC), руб.");
    // Label values come back as written: the format's escapes undone, controls made visible.
    EXPECT_EQ(families["korvanta_budget_spend_rub"]["samples"][0]["labels"]["window"],
              "a\\b \"c\"\nd\\x1b");
    // One sample for each failed source, in the order of the error list. The message keeps the
    // source's prefix although the source has a label of its own.
    const json errors = families["korvanta_refresh_error"]["samples"];
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["labels"]["source"], "billing");
    EXPECT_EQ(errors[0]["labels"]["message"], "Billing: \"плохо\" \\ очень\nплохо");
    EXPECT_EQ(errors[1]["labels"]["source"], "gateway");
    EXPECT_EQ(errors[1]["labels"]["message"], "Gateway: нет ИИ-роутеров");
}

TEST(StatusRendering, PrometheusCarriesMetricsModelsKeysAndKnownAlertsInBaseUnits) {
    StatusFigures f = figures("100", "2025-03-16T12:00:00Z");
    // The base units are ratios and seconds: 99.6 % becomes 0.996, 391 ms becomes 0.391 and 2372.5
    // ms becomes 2.3725.
    f.metrics = Metrics({.availability_pct = 99.6,
                         .avg_ttft_ms = 391.0,
                         .avg_latency_ms = 2372.5,
                         .requests = 4677});
    // The model label must be unique, because two samples of a family with equal labels make an
    // invalid exposition. The repeated name keeps its first entry, so its requests read 20, not 7
    // and not the sum of 27.
    f.models = {
        ModelMetrics({.availability_pct = 100.0,
                      .requests = 20,
                      .model_id = "m-1",
                      .model_name = "qwen \"3\""}),
        // The same name again (a server's duplicate): one series, the first.
        ModelMetrics({.availability_pct = 50.0,
                      .requests = 7,
                      .model_id = "m-1b",
                      .model_name = "qwen \"3\""}),
        // No name: the id stands for it; a control made visible.
        ModelMetrics({.availability_pct = 99.95, .requests = 3, .model_id = "id\x1b-2"}),
    };
    // Covers a line break in a key's name and a key for which no limit is given. The second key
    // still gets a limit sample, with the value 0.
    f.keys = std::vector<ApiKeyUsage>{
        ApiKeyUsage({.name = "prod\nkey",
                     .prefix = "sk-ab",
                     .spend_limit_rub = Decimal(500),
                     .spend_rub = Decimal::parse("450.25")}),
        ApiKeyUsage({.name = "free", .prefix = "sk-cd", .spend_rub = Decimal::parse("0.5")}),
    };
    using services::AlertSeverity;
    using services::ConditionState;
    // Covers the three states: one that holds becomes 1, one that is clear becomes 0, and the
    // unknown one gives no sample. The last id has quotation marks that need escaping in the
    // label.
    f.conditions = {
        condition("budget:90", AlertSeverity::warning, ConditionState::holds),
        condition("forecast", AlertSeverity::critical, ConditionState::clear),
        condition("spike", AlertSeverity::warning, ConditionState::unknown),
        condition("key:sk-\"x\":100", AlertSeverity::critical, ConditionState::holds),
    };
    derive_status(f, ts("2025-03-16T12:00:10Z"), 60);
    const std::string text = status_prometheus(f);
    // Exact decimals, not a double's rounding of them.
    for (const char* line :
         {"\nkorvanta_24h_availability_ratio 0.996\n", "\nkorvanta_24h_avg_ttft_seconds 0.391\n",
          "\nkorvanta_24h_avg_latency_seconds 2.3725\n", "\nkorvanta_24h_requests 4677\n"}) {
        // The search strings begin and end with a line break, so neither a longer metric name nor
        // extra digits after the value can match.
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }

    const json families = parse_exposition(text);
    for (const auto& [name, family] : families.items()) {
        EXPECT_EQ(family["type"], "gauge") << name;
        EXPECT_FALSE(family["help"].get<std::string>().empty()) << name;
    }
    // Collects labels and values in the order written, so the comparisons below also fix the order
    // of the samples and catch any surplus one.
    const auto samples = [&](const char* name) {
        std::vector<std::pair<json, double>> out;
        for (const json& s : families[name]["samples"]) {
            out.emplace_back(s["labels"], s["value"].get<double>());
        }
        return out;
    };
    using Samples = std::vector<std::pair<json, double>>;
    // The nameless model appears under its id, where the control character is spelled out as a
    // backslash, x1b. It would otherwise reach the label raw.
    EXPECT_EQ(samples("korvanta_model_24h_requests"),
              (Samples{{{{"model", "qwen \"3\""}}, 20}, {{{"model", "id\\x1b-2"}}, 3}}));
    EXPECT_EQ(samples("korvanta_model_24h_availability_ratio"),
              (Samples{{{{"model", "qwen \"3\""}}, 1}, {{{"model", "id\\x1b-2"}}, 0.9995}}));
    EXPECT_EQ(samples("korvanta_key_spend_rub"),
              (Samples{{{{"prefix", "sk-ab"}, {"name", "prod\nkey"}}, 450.25},
                       {{{"prefix", "sk-cd"}, {"name", "free"}}, 0.5}}));
    EXPECT_EQ(samples("korvanta_key_limit_rub"),
              (Samples{{{{"prefix", "sk-ab"}, {"name", "prod\nkey"}}, 500},
                       {{{"prefix", "sk-cd"}, {"name", "free"}}, 0}}));
    // The unknown condition is left out: neither true nor false is known of it.
    EXPECT_EQ(samples("korvanta_alert_active"),
              (Samples{{{{"id", "budget:90"}, {"severity", "warning"}}, 1},
                       {{{"id", "forecast"}, {"severity", "critical"}}, 0},
                       {{{"id", "key:sk-\"x\":100"}, {"severity", "critical"}}, 1}}));

    // Keys unknown (no refresh reached the gateway) and no known condition: no family, not an
    // empty one; an empty key list is no key at all.
    f.keys.reset();
    // The one condition left is unknown, so nothing remains for the alert family to hold, not even
    // its help and type lines.
    f.conditions = {condition("spike", AlertSeverity::info, ConditionState::unknown)};
    f.models.clear();
    const json bare = parse_exposition(status_prometheus(f));
    for (const char* name : {"korvanta_key_spend_rub", "korvanta_key_limit_rub",
                             "korvanta_alert_active", "korvanta_model_24h_requests"}) {
        EXPECT_FALSE(bare.contains(name)) << name;
    }
    // Clearing the models affects the per-model families only; the overall metrics are still set
    // and stay in the output.
    EXPECT_TRUE(bare.contains("korvanta_24h_requests"));
    // Puts an empty list in place of an unknown one. The figures tell the two apart, but in the
    // exposition both come out as no key family at all.
    f.keys.emplace();
    EXPECT_EQ(status_prometheus(f).find("korvanta_key_"), std::string::npos);

    // Stored metrics: the store keeps no requests and no latency, which are then unknown.
    f.metrics_stored = true;
    // The model has 9 requests and the overall metrics still hold 4677 requests and a latency, so
    // it is the metrics_stored flag, not a missing number, that must keep them out.
    f.models = {ModelMetrics({.availability_pct = 90.0, .requests = 9, .model_id = "m"})};
    const json stored = parse_exposition(status_prometheus(f));
    EXPECT_TRUE(stored.contains("korvanta_24h_availability_ratio"));
    EXPECT_TRUE(stored.contains("korvanta_24h_avg_ttft_seconds"));
    EXPECT_TRUE(stored.contains("korvanta_model_24h_availability_ratio"));
    // Left out rather than written as 0, which a dashboard would take for an idle day or an
    // instant answer.
    for (const char* name : {"korvanta_24h_requests", "korvanta_24h_avg_latency_seconds",
                             "korvanta_model_24h_requests"}) {
        EXPECT_FALSE(stored.contains(name)) << name;
    }
}

// Checks the step from the figures to what the alert rules work on. Absent values have to stay
// absent, because a rule can tell "unknown" from "clear" only by that.
TEST(StatusRendering, AlertInputsTakeTheFiguresAndLeaveOfflineForecastsUnknown) {
    StatusFigures f = figures("1000", "2025-03-16T12:00:00Z");
    f.hour_rub = Decimal(40);
    f.metrics = Metrics({.availability_pct = 93.5});
    f.keys = std::vector<ApiKeyUsage>{ApiKeyUsage({.prefix = "sk-1"})};
    derive_status(f, ts("2025-03-16T12:00:10Z"), 60);
    // The past days are handed over as a separate argument, not taken from the figures, whose own
    // history is empty here.
    const std::vector<HistoryPoint> days{
        HistoryPoint({.timestamp = ts("2025-03-15T00:00:00Z"), .amount_rub = Decimal(5)})};
    const services::AlertInputs live = alert_inputs(f, ts("2025-03-16T12:00:10Z"), days);
    EXPECT_EQ(live.now, ts("2025-03-16T12:00:10Z"));
    // No budget is set, so the alerts get the month's forecast unchanged; with a known budget
    // reset they get a different amount, as the next test shows.
    EXPECT_EQ(live.forecast, f.forecast_rub);
    EXPECT_EQ(live.hour_spend, Decimal(40));
    EXPECT_EQ(live.availability_pct, 93.5);
    ASSERT_TRUE(live.keys.has_value());
    EXPECT_EQ(live.keys->size(), 1u);
    EXPECT_EQ(live.history.size(), 1u);
    EXPECT_FALSE(live.budget.has_value());

    // derive_status is not run again, so f still holds its forecast. It is alert_inputs that
    // withholds it when offline, and an alert is thus not raised from old figures.
    f.offline = true;
    f.metrics.reset();
    const services::AlertInputs offline = alert_inputs(f, ts("2025-03-16T12:00:10Z"), {});
    EXPECT_FALSE(offline.forecast.has_value());
    EXPECT_FALSE(offline.availability_pct.has_value());
}

// The month's forecast stays the month's; what the limit is compared with runs to the budget's
// reset when the gateway gives it: 70 ₽ in 9 days is 186,67 ₽ by the 25th, under 225 ₽.
TEST(StatusRendering, TheLimitIsComparedWithTheForecastToTheBudgetsReset) {
    // Runs the same figures with and without the reset date, so the date is the sole cause of any
    // difference.
    for (const bool reset_known : {false, true}) {
        SCOPED_TRACE(reset_known);
        StatusFigures f = figures("70", "2025-04-10T00:00:00Z");
        f.month_source = services::MonthSource::router;
        // The limit of 225 lies between the two forecasts on purpose: 70 / 9 × 30 = 233.33 to the
        // end of April and 70 / 9 × 24 = 186.67 to the start of the 25th.
        BudgetInfoFields budget{.spend_limit_rub = Decimal(225), .spend_rub = Decimal(70)};
        if (reset_known) {
            budget.resets_at = ts("2025-04-25T00:00:00Z");
        }
        f.budget = BudgetInfo(budget);
        derive_status(f, ts("2025-04-10T00:01:00Z"), 60);
        const json doc = json::parse(status_json(f));
        // The same amount in both rounds: the reset date must not leak into the month's own
        // forecast.
        EXPECT_EQ(doc["forecast_rub"], "233.33");
        // Over the limit only while the reset is unknown and 233.33 is compared; with the date,
        // 186.67 is below 225. The text line has to agree with the JSON.
        EXPECT_EQ(doc["budget"]["forecast_over_limit"], !reset_known);
        EXPECT_EQ(status_text(f).find("прогноз превышает лимит") != std::string::npos,
                  !reset_known);
        // The alerts receive the amount that is compared with the limit, not the month's forecast,
        // so an alert and the status line cannot contradict each other about the budget.
        EXPECT_EQ(alert_inputs(f, ts("2025-04-10T00:01:00Z"), {}).forecast,
                  Decimal::parse(reset_known ? "186.67" : "233.33"));
    }
}

TEST(StatusRendering, TheForecastThatErredLessAndLastMonthToTheSamePoint) {
    // Working days only, December to today, 10 April 2025: the weekday rule projects
    // 70 + 15 × 10, the linear one 70 × 30 / 9 = 233.33, over a limit of 225.
    const struct {
        services::MonthSource source;
        const char* forecast;
        const char* rule;
        json error;
        bool over_limit;
    } cases[] = {
        {services::MonthSource::billing, "220.00", "weekday", 0, false},
        {services::MonthSource::router, "233.33", "linear", nullptr, true},
    };
    // The two cases share the same history and differ in where the month's amount came from. With
    // billing as the source, the history decides in favour of the weekday rule; with the router as
    // the source, the forecast stays linear and has no error to report, so null.
    for (const auto& c : cases) {
        StatusFigures f = figures("70", "2025-04-10T00:00:00Z");
        f.month_source = c.source;
        // The days from 10 to 30 April include fifteen working ones at 10 each, which gives 70 +
        // 150 = 220. The seven working days before them account for the 70 already spent.
        f.history = test::weekly("2024-12-01", "2025-04-10", test::WORKING_DAYS);
        f.budget = BudgetInfo({.spend_limit_rub = Decimal(225), .spend_rub = Decimal(70)});
        derive_status(f, ts("2025-04-10T00:01:00Z"), 60);
        const json doc = json::parse(status_json(f));
        EXPECT_EQ(doc["forecast_rub"], c.forecast) << c.rule;
        EXPECT_EQ(doc["forecast_rule"], c.rule);
        EXPECT_EQ(doc["forecast_error_pct"], c.error) << c.rule;
        // The chosen rule decides the verdict: 220 is under the limit of 225 and 233.33 is over
        // it. No reset date is set, so the month's forecast is what gets compared.
        EXPECT_EQ(doc["budget"]["forecast_over_limit"], c.over_limit) << c.rule;
        EXPECT_EQ(status_text(f).find("прогноз превышает лимит") != std::string::npos, c.over_limit)
            << c.rule;
        // Last month to the 10th at midnight: 5 working days; this month 8 with today's.
        EXPECT_EQ(Decimal::parse(doc["last_month_to_date_rub"].get<std::string>()), Decimal(50));
        // Eight working days at 10 make 80, against 50 last month: 30 / 50 is 60 %. Setting
        // month_rub, 70, against it would give 40, so the comparison takes both sides from the
        // history, whatever the month's source.
        EXPECT_EQ(doc["last_month_change_pct"], 60);
        const json exposition = parse_exposition(status_prometheus(f));
        EXPECT_EQ(exposition["korvanta_last_month_to_date_spend_rub"]["samples"][0]["value"], 50.0)
            << exposition.dump();
        EXPECT_EQ(exposition["korvanta_month_forecast_rub"]["samples"][0]["value"],
                  std::stod(c.forecast));
    }
}

// Takes texts and amounts at the edge of what the formats can express through the JSON and the
// exposition, and the zero through the text line too.
TEST(StatusRendering, ANulByteAndOddAmountsReadBackEverywhere) {
    const std::string billing = "Billing: HTTP 400: billing-before^@billing-AFTER-NUL";
    const std::string gateway = "Gateway: Gateway API: gateway-before^@gateway-AFTER-NUL";
    // The cloud's -0.0 as the month: kept as sent, the forecast worked out from it unsigned.
    StatusFigures zero = figures("-0.0", "2025-03-16T12:00:00Z");
    // The s suffix makes a std::string of the literal's full length; as a plain C string it would
    // end at the zero byte and the part after it would never be tested. A digit directly after \0
    // would be read as part of the escape, so a letter must follow.
    zero.errors = {{ErrorSource::billing, "HTTP 400: billing-before\0billing-AFTER-NUL"s},
                   {ErrorSource::gateway, "Gateway API: gateway-before\0gateway-AFTER-NUL"s}};
    derive_status(zero, ts("2025-03-16T12:00:10Z"), 60);
    // The text line shows the negative zero without its sign.
    EXPECT_EQ(status_text(zero),
              "0,00 ₽ · прогноз ≈ 0,00 ₽ · только что\n");
    const json doc = json::parse(status_json(zero));
    // JSON keeps the month exactly as it was sent, sign and single decimal included, while the
    // derived forecast is a plain 0.00.
    EXPECT_EQ(doc["month_rub"], "-0.0");
    EXPECT_EQ(doc["forecast_rub"], "0.00");
    // The zero byte arrives as the two visible characters ^@, and what follows it is kept. A raw
    // one could cut the message short in a reader that works with C strings.
    EXPECT_EQ(doc["error"], billing + "; " + gateway);
    const std::string exposition = status_prometheus(zero);
    EXPECT_NE(exposition.find("\nkorvanta_month_forecast_rub 0.00\n"), std::string::npos)
        << exposition;
    const json errors = parse_exposition(exposition)["korvanta_refresh_error"]["samples"];
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["labels"]["message"], billing);
    EXPECT_EQ(errors[1]["labels"]["message"], gateway);

    // Beyond a double's range: the exact text in JSON, an infinity a float64 reader takes in
    // the exposition; far below it, the exact text in both.
    const struct {
        // The third amount is the largest finite double and is still written in digits, so the
        // switch to an infinity comes above it. The last is too small for a double, but it is
        // written exactly, since a reader can round it to zero.
        const char* month;
        const char* sample;
    } cases[] = {
        {"1E+5991", "+Inf"},
        {"-1E+5991", "-Inf"},
        {"1.7976931348623157E+308", "1.7976931348623157E+308"},
        {"1E-5991", "1E-5991"},
    };
    for (const auto& c : cases) {
        // The fetch time lies in the month's first 24 hours, so there is no forecast and the test
        // looks at the month's amount alone.
        StatusFigures f = figures(c.month, "2025-03-01T12:00:00Z");
        derive_status(f, ts("2025-03-01T12:00:10Z"), 60);
        EXPECT_EQ(json::parse(status_json(f))["month_rub"], c.month);
        EXPECT_NE(status_prometheus(f).find("\nkorvanta_month_spend_rub "s + c.sample + "\n"),
                  std::string::npos)
            << c.month << "\n"
            << status_prometheus(f);
    }
    // The same size of amount in mid-month, where a forecast does exist, so that derived and
    // budget amounts have to become infinities too and not just the month's.
    StatusFigures huge = figures("1E+5991", "2025-03-16T12:00:00Z");
    huge.budget = BudgetInfo({.spend_limit_rub = Decimal::parse("1E+6000"),
                              .spend_rub = Decimal::parse("1E+5991"),
                              .remaining_rub = Decimal::parse("1E+6000")});
    huge.hour_rub = Decimal::parse("1E+5991");
    derive_status(huge, ts("2025-03-16T12:00:10Z"), 60);
    std::istringstream lines(status_prometheus(huge));
    std::vector<std::string> infinite;
    for (std::string line; std::getline(lines, line);) {
        // Picks out samples by their ending; help and type lines do not end this way. The name is
        // then cut at the first space or brace, since some samples have labels and others do not.
        if (line.ends_with(" +Inf")) {
            infinite.push_back(line.substr(0, line.find_first_of(" {")));
        }
    }
    // The list is compared in the order of the exposition. Today's spend is missing because these
    // figures have none.
    EXPECT_EQ(infinite, (std::vector<std::string>{
                            "korvanta_month_spend_rub", "korvanta_month_forecast_rub",
                            "korvanta_last_hour_spend_rub", "korvanta_budget_limit_rub",
                            "korvanta_budget_spend_rub", "korvanta_budget_remaining_rub"}));
}

// Guards against recovering the sources by cutting the joined text at its separators. The second
// case has four prefixes in the joined text but only two errors, and must give two samples with
// their messages whole.
TEST(StatusRendering, EachSourcesErrorStaysWholeWhateverItsTextHolds) {
    // A server's text may hold what reads like the next source's prefix.
    const struct {
        std::vector<SourceError> errors;
        std::string joined;
        std::vector<std::pair<std::string, std::string>> samples;  // source, message
    } cases[] = {
        {{{ErrorSource::billing, "HTTP 502: прокси; Gateway: таймаут"}},
         "Billing: HTTP 502: прокси; Gateway: таймаут",
         {{"billing", "Billing: HTTP 502: прокси; Gateway: таймаут"}}},
        {{{ErrorSource::billing, "a; Gateway: b"}, {ErrorSource::gateway, "c; Billing: d"}},
         "Billing: a; Gateway: b; Gateway: c; Billing: d",
         {{"billing", "Billing: a; Gateway: b"}, {"gateway", "Gateway: c; Billing: d"}}},
        {{{ErrorSource::gateway, "нет ИИ-роутеров"}},
         "Gateway: нет ИИ-роутеров",
         {{"gateway", "Gateway: нет ИИ-роутеров"}}},
    };
    for (const auto& c : cases) {
        StatusFigures f = figures("1", "2025-03-16T12:00:00Z");
        f.errors = c.errors;
        derive_status(f, ts("2025-03-16T12:00:10Z"), 60);
        // JSON carries the joined text, in which the borders between sources can no longer be told
        // for certain.
        EXPECT_EQ(json::parse(status_json(f))["error"], c.joined);
        const json families = parse_exposition(status_prometheus(f));
        std::vector<std::pair<std::string, std::string>> samples;
        for (const json& sample : families["korvanta_refresh_error"]["samples"]) {
            // The exposition keeps them apart by label. Samples are collected in order, so a
            // message under the wrong source, a split one or a surplus one makes the comparison
            // fail.
            samples.emplace_back(sample["labels"]["source"], sample["labels"]["message"]);
        }
        EXPECT_EQ(samples, c.samples) << c.joined;
    }
}

}  // namespace
}  // namespace korvanta
