// The dashboard's figures, settings and requests as they pass to and from the refresh's child
// process: every member back as it went, and nothing but a well-formed message accepted.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/services/refresh_wire.hpp"

namespace korvanta::services {
namespace {

using nlohmann::json;

// Parses the text directly rather than going through a double, so the scale written in the source
// survives: "1964.560" keeps its last zero, which the exact-form test compares as text.
Decimal dec(const char* text) {
    return Decimal::parse(text);
}

// Has a row of each of the kinds named, other and none, and both a given and an absent quantity
// and share. The two item amounts add up to the total, 10.00 + 2.34 = 12.34, and 0.81 is 10.00 /
// 12.34 rounded.
Breakdown full_breakdown() {
    Breakdown b;
    b.total_rub = dec("12.3400");
    b.items = {{.kind = BreakdownKind::named,
                .id = "m1",
                .name = "Токены",
                .quantity = dec("1000"),
                .unit = "шт",
                .amount_rub = dec("10.00"),
                .share = dec("0.81")},
               {.kind = BreakdownKind::other,
                .id = "",
                .name = "Прочее",
                .quantity = std::nullopt,
                .unit = "",
                .amount_rub = dec("2.34"),
                .share = std::nullopt}};
    b.objects = {{.kind = BreakdownKind::none,
                  .id = "",
                  .name = "Без объекта",
                  .type = "router",
                  .amount_rub = dec("12.34"),
                  .share = dec("1")}};
    // Only this one of the two capped flags is set. The exact-form test expects objects_capped
    // false and items_capped true, so a reader that mixes the two up fails there.
    b.items_capped = true;
    return b;
}

// Every member of the figures there, with values a careless copy would change: a timestamp
// without offset and one with +03:00, decimals with trailing zeros, a double with many digits.
DashboardData full() {
    DashboardData d;
    d.month_consumption = Consumption({.input_tokens = 1,
                                       .output_tokens = 2,
                                       .cache_read_tokens = 3,
                                       .cache_write_tokens = 4,
                                       .period = Timestamp(2027, 1, 1, 0, 0, 0, 0, std::nullopt),
                                       .amount_rub = dec("1964.560"),
                                       .requests = 16371,
                                       .tokens_total = 31875006});
    // A negative amount is legal here, as when refunds exceed the day's spend, while a negative
    // month_consumption amount is refused further down. The two members must not share one range
    // check.
    d.today_amount_rub = dec("-3.50");
    d.today_breakdown = full_breakdown();
    d.metrics = Metrics({.input_tokens = 5,
                         .availability_pct = 99.61234567890123,
                         .avg_ttft_ms = 421.0,
                         .avg_latency_ms = 2547.25,
                         .requests = 4499});
    // The first model leaves availability out and the second gives it as 0.0 but leaves out its
    // requests and name, so a given zero and an omitted value both make the trip.
    d.models = {ModelMetrics({.requests = 7, .model_id = "qwen", .model_name = "Qwen «3»"}),
                ModelMetrics({.availability_pct = 0.0, .model_id = "x"})};
    // The first key's last use has 5 microseconds and an offset of 3 * 3600 seconds, read back as
    // 10:00:00.000005+03:00. The second key has little but a name; the refusal test adds a stray
    // member to it by index, so the list must keep two entries.
    d.keys = {ApiKeyUsage({.name = "Основной",
                           .prefix = "sk-kv",
                           .is_active = false,
                           .spend_limit_rub = dec("100"),
                           .spend_rub = dec("1.5"),
                           .remaining_rub = dec("98.5"),
                           .requests = 12,
                           .last_used_at = Timestamp(2027, 1, 3, 10, 0, 0, 5, 3 * 3600)}),
              ApiKeyUsage({.name = "Пустой"})};
    d.budget = BudgetInfo({.spend_limit_rub = dec("50000"),
                           .spend_rub = dec("1964.56"),
                           .remaining_rub = dec("48035.44"),
                           .window = "month",
                           .resets_at = Timestamp(2027, 2, 1)});
    d.offline = true;
    d.updated_at = Timestamp(2027, 1, 3, 13, 5, 9, 123456);
    // Both sources appear, and the line break in the second text has to be escaped in the JSON and
    // restored on reading.
    d.errors = {{ErrorSource::billing, "нет ответа"}, {ErrorSource::gateway, "401\n"}};
    d.source = FiguresSource::cache;
    // A zero that is present: a writer that took zero for "no value" would lose it, and the
    // presence check on hour_spend would fail.
    d.hour_spend = dec("0");
    d.account_month_rub = dec("2393.57");
    d.router_name = "Основной роутер";
    d.forecast = Forecast{.rule = ForecastRule::weekday, .value = dec("23805.18"), .error_pct = 7};
    // The percentage agrees with the two amounts: (1964.56 - 10714.29) / 10714.29 is about -0.817,
    // so -82.
    d.last_month = LastMonthFigure{
        .last_month_rub = dec("10714.29"), .this_month_rub = dec("1964.56"), .change_pct = -82};
    return d;
}

// One way for the figures to lack something. `clear` takes the member out of a full set, and
// `present` tells whether it is there. For a case to prove anything, `present` must be true on
// full() and false after `clear`.
struct Member {
    const char* name;
    std::function<void(DashboardData&)> clear;
    std::function<bool(const DashboardData&)> present;
};

// The table behind the presence test, built once on first use. A new member of the figures needs
// an entry here and a non-default value in full(); without them its loss on the way would go
// unnoticed by the presence checks.
const std::vector<Member>& members() {
    static const std::vector<Member> all{
        {"month_consumption", [](auto& d) { d.month_consumption.reset(); },
         [](const auto& d) { return d.month_consumption.has_value(); }},
        {"today_amount_rub", [](auto& d) { d.today_amount_rub.reset(); },
         [](const auto& d) { return d.today_amount_rub.has_value(); }},
        {"today_breakdown", [](auto& d) { d.today_breakdown.reset(); },
         [](const auto& d) { return d.today_breakdown.has_value(); }},
        {"metrics", [](auto& d) { d.metrics.reset(); },
         [](const auto& d) { return d.metrics.has_value(); }},
        {"models", [](auto& d) { d.models.clear(); },
         [](const auto& d) { return !d.models.empty(); }},
        {"keys", [](auto& d) { d.keys.clear(); }, [](const auto& d) { return !d.keys.empty(); }},
        {"budget", [](auto& d) { d.budget.reset(); },
         [](const auto& d) { return d.budget.has_value(); }},
        {"budget.resets_at",
         [](auto& d) {
             // Takes away the reset time alone while the budget itself stays, to cover an optional
             // inside an optional. It reads through d.budget without checking, so it must run on
             // figures that have a budget, as full() does. Spend and remainder are not carried
             // over, which does no harm because the comparison is with this altered set.
             BudgetInfoFields f{.spend_limit_rub = d.budget->spend_limit_rub(),
                                .window = d.budget->window()};
             d.budget = BudgetInfo(f);
         },
         [](const auto& d) { return d.budget && d.budget->resets_at().has_value(); }},
        {"offline", [](auto& d) { d.offline = false; }, [](const auto& d) { return d.offline; }},
        {"updated_at", [](auto& d) { d.updated_at.reset(); },
         [](const auto& d) { return d.updated_at.has_value(); }},
        {"errors", [](auto& d) { d.errors.clear(); },
         [](const auto& d) { return !d.errors.empty(); }},
        {"source", [](auto& d) { d.source = FiguresSource::live; },
         [](const auto& d) { return d.source == FiguresSource::cache; }},
        {"hour_spend", [](auto& d) { d.hour_spend.reset(); },
         [](const auto& d) { return d.hour_spend.has_value(); }},
        {"account_month_rub", [](auto& d) { d.account_month_rub.reset(); },
         [](const auto& d) { return d.account_month_rub.has_value(); }},
        {"router_name", [](auto& d) { d.router_name.clear(); },
         [](const auto& d) { return !d.router_name.empty(); }},
        {"forecast", [](auto& d) { d.forecast.reset(); },
         [](const auto& d) { return d.forecast.has_value(); }},
        {"last_month", [](auto& d) { d.last_month.reset(); },
         [](const auto& d) { return d.last_month.has_value(); }},
    };
    return all;
}

// The message as the child writes it and the dashboard reads it back.
DashboardData through_the_pipe(const DashboardData& data) {
    // Goes through dumped text rather than handing the JSON object over in memory, so string
    // escaping, the digits of doubles and the integer types are put to the test as well.
    return wire::dashboard_from_json(json::parse(wire::to_json(data).dump()));
}

// Seventeen table entries plus the two extremes make nineteen cases. The extremes show that full
// and empty figures pass; the others show that the absence of one member neither disturbs its
// neighbours nor gets filled with a default.
TEST(RefreshWire, EveryMemberComesBackPresentOrAbsentAsItWent) {
    std::vector<std::pair<std::string, DashboardData>> cases{{"all present", full()},
                                                             {"all absent", DashboardData{}}};
    for (const Member& m : members()) {
        // A fresh full set for each entry, so that removals do not add up from one case to the
        // next.
        DashboardData d = full();
        m.clear(d);
        cases.emplace_back(std::string("without ") + m.name, std::move(d));
    }
    for (const auto& [name, data] : cases) {
        const DashboardData back = through_the_pipe(data);
        // Finds changed values, but is blind to a member that to_json leaves out, since both sides
        // would then lack it equally.
        EXPECT_EQ(wire::to_json(back), wire::to_json(data)) << name;
        // Closes that gap by asking the figures themselves. In the case without a budget the
        // nested reset time is absent too, which is why its `present` looks at the budget first.
        for (const Member& m : members()) {
            EXPECT_EQ(m.present(back), m.present(data)) << name << ": " << m.name;
        }
    }
}

// Compares with literals instead of with a second to_json, so a loss that writer and reader share
// still shows.
TEST(RefreshWire, ValuesKeepTheirExactForm) {
    const DashboardData back = through_the_pipe(full());
    // A timestamp without an offset must come back without one. The budget's reset below, made
    // with no offset argument, does print +00:00, so the two forms have to stay distinct on the
    // wire.
    EXPECT_EQ(back.month_consumption->period().to_string(), "2027-01-01T00:00:00");
    EXPECT_EQ(back.month_consumption->amount_rub().to_string(), "1964.560");
    EXPECT_EQ(back.keys[0].last_used_at()->to_string(), "2027-01-03T10:00:00.000005+03:00");
    // Exact equality is meant: the JSON text must have enough digits to give back the very same
    // double.
    EXPECT_EQ(back.metrics->availability_pct(), 99.61234567890123);
    EXPECT_EQ(back.today_amount_rub->to_string(), "-3.50");
    EXPECT_EQ(back.errors, full().errors);
    EXPECT_FALSE(back.keys[0].is_active());
    EXPECT_EQ(back.keys[0].requests(), 12);
    EXPECT_EQ(back.models[0].model_name(), "Qwen «3»");
    EXPECT_EQ(back.budget->resets_at()->to_string(), "2027-02-01T00:00:00+00:00");
    EXPECT_EQ(back.forecast->error_pct, 7);
    EXPECT_EQ(back.last_month->change_pct, -82);
    EXPECT_FALSE(back.today_breakdown->objects_capped);
    EXPECT_TRUE(back.today_breakdown->items_capped);
}

// Each case spoils one thing in a message that the tests above show to be accepted, so the refusal
// can be put down to that one thing. The type of the exception is left open.
TEST(RefreshWire, AnythingButAWellFormedMessageIsRefused) {
    const json good = wire::to_json(full());
    // The cases cover shape, member sets, types, ranges and enum names. The oversized count is
    // 2^64 - 1: JSON holds it as an unsigned number, but it lies above the signed 64-bit maximum,
    // and an unchecked conversion would turn it into -1.
    const std::vector<std::pair<std::string, std::function<void(json&)>>> cases{
        {"not an object", [](json& j) { j = json::array(); }},
        {"a member missing", [](json& j) { j.erase("keys"); }},
        {"a member more", [](json& j) { j["extra"] = 1; }},
        {"a text for a flag", [](json& j) { j["offline"] = "true"; }},
        {"a number for a decimal", [](json& j) { j["hour_spend"] = 1.5; }},
        {"no decimal", [](json& j) { j["hour_spend"] = "1,5"; }},
        {"no timestamp", [](json& j) { j["updated_at"] = "вчера"; }},
        {"an unknown source", [](json& j) { j["source"] = "disk"; }},
        {"an unknown error source", [](json& j) { j["errors"][0]["source"] = "dns"; }},
        {"a negative amount", [](json& j) { j["month_consumption"]["amount_rub"] = "-1"; }},
        {"availability above 100", [](json& j) { j["metrics"]["availability_pct"] = 100.5; }},
        {"a fraction for a count", [](json& j) { j["models"][0]["requests"] = 1.5; }},
        {"a count beyond 64 bits",
         [](json& j) { j["models"][0]["requests"] = 18446744073709551615ULL; }},
        {"a model member missing", [](json& j) { j["models"][0].erase("model_id"); }},
        {"a key more in a key", [](json& j) { j["keys"][1]["secret"] = "x"; }},
        {"a list that is an object", [](json& j) { j["models"] = json::object(); }},
        {"a breakdown row's kind", [](json& j) { j["today_breakdown"]["items"][0]["kind"] = 1; }},
        {"a forecast rule", [](json& j) { j["forecast"]["rule"] = "magic"; }},
        {"a null where a list goes", [](json& j) { j["errors"] = nullptr; }},
    };
    for (const auto& [name, spoil] : cases) {
        // Works on a copy, because the cases index into lists and members that an earlier one may
        // have removed or replaced.
        json bad = good;
        spoil(bad);
        EXPECT_ANY_THROW(wire::dashboard_from_json(bad)) << name;
    }
}

// Sends a request through text and back, then spoils two of its settings. The values differ from
// one another, so fields swapped on the way would be seen.
TEST(RefreshWire, TheRequestCarriesSettingsTheirOriginAndTheCredentials) {
    wire::Request request;
    request.kind = wire::RequestKind::month;
    request.inputs.settings.api_base_url = "http://127.0.0.1:9/api";
    request.inputs.settings.refresh_interval = 17;
    request.inputs.settings.alert_budget_thresholds = {10, 20};
    request.inputs.settings.alert_command = "notify-send";
    request.inputs.settings.origin.sources = {{"api_base_url", SettingSource::DotEnv}};
    request.inputs.settings.origin.trusted_hosts = {"127.0.0.1"};
    request.inputs.settings.origin.dropped_environment = DroppedVariable{"KORVNTA_X", "нет"};
    // The quotation mark inside the password checks that credentials are escaped like other text.
    request.inputs.credentials = {"user", "pass\"word", "proj", "dom", "tok"};
    request.store = "/var/lib/k/cache.db";
    request.upkeep = {.last_backfill = Timestamp(2027, 1, 3, 12), .prune_pending = true};
    request.keys = full().keys;

    const wire::Request back = wire::request_from_json(json::parse(wire::to_json(request).dump()));
    EXPECT_EQ(back.kind, request.kind);
    EXPECT_EQ(back.inputs.settings, request.inputs.settings);
    // The origin's parts are compared one by one, so the test does not depend on whether equality
    // of settings takes them into account.
    EXPECT_EQ(back.inputs.settings.origin.sources, request.inputs.settings.origin.sources);
    EXPECT_EQ(back.inputs.settings.origin.trusted_hosts,
              request.inputs.settings.origin.trusted_hosts);
    ASSERT_TRUE(back.inputs.settings.origin.dropped_environment.has_value());
    EXPECT_EQ(back.inputs.settings.origin.dropped_environment->name, "KORVNTA_X");
    EXPECT_EQ(back.inputs.credentials, request.inputs.credentials);
    EXPECT_EQ(back.store, request.store);
    EXPECT_EQ(back.upkeep, request.upkeep);
    EXPECT_EQ(wire::to_json(back.keys), wire::to_json(request.keys));

    json bad = wire::to_json(request);
    bad["settings"]["values"]["refresh_interval"] = "17";
    EXPECT_ANY_THROW(wire::request_from_json(bad));
    // Starts again from the good request; otherwise the text put in for refresh_interval would
    // already cause the refusal, and the bad source would prove nothing.
    bad = wire::to_json(request);
    bad["settings"]["sources"]["api_base_url"] = 9;
    EXPECT_ANY_THROW(wire::request_from_json(bad));
}

TEST(RefreshWire, TheCatalogueAndTheMonthComeBackWhole) {
    // One entry has several members filled and the other has none, so an entry with nothing known
    // about it must also survive.
    const ModelCatalogue catalogue{
        {"qwen", {.name = "Qwen", .context_length = 131072, .input_rub_per_1k = dec("0.0004")}},
        {"bare", {}}};
    EXPECT_EQ(wire::catalogue_from_json(json::parse(wire::to_json(catalogue).dump())), catalogue);
    json twice = wire::to_json(catalogue);
    // The catalogue travels as a list, so the same id can occur twice. That is refused rather than
    // settled by letting the first or the last entry win.
    twice.push_back(twice[0]);
    EXPECT_ANY_THROW(wire::catalogue_from_json(twice));

    const Breakdown month = full_breakdown();
    EXPECT_EQ(wire::to_json(wire::breakdown_from_json(wire::to_json(month))), wire::to_json(month));
}

}  // namespace
}  // namespace korvanta::services
