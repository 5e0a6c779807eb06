// Today's and the month's spend per billing item and per billed object, read from billing's
// consumption rows.
#include "core/services/breakdown.hpp"
#include "support/billing_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/api/billing.hpp"
#include "support/fake_transport.hpp"

namespace korvanta::services {
namespace {

using korvanta::test::FakeSleep;
using korvanta::test::FakeTransport;
using korvanta::test::metric;
using korvanta::test::object;
using korvanta::test::Reply;
using nlohmann::json;

// Values are in kopecks, so 100 becomes 1.00 in the results. The period stays fixed since the sums
// don't depend on it. Either reference may be JSON null, and the object may also be a bare id
// string.
json row(json value, json metric_ref, json object_ref) {
    return test::consumption_row("2025-03-07", std::move(value), std::move(metric_ref),
                                 std::move(object_ref));
}

// GoogleTest builds a new fixture for each test, so replies and recorded requests never carry
// over. The fixture shares ownership of the transport with the client, which lets a test set
// replies beforehand and inspect requests afterwards.
struct Billing : ::testing::Test {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();

    api::BillingClient client() {
        api::ClientOptions options;
        options.transport = transport;
        options.sleep = std::make_shared<FakeSleep>();
        return api::BillingClient("https://billing.example", "tok", options);
    }
    // The rows read as the refresh reads today's, summed.
    Breakdown read(const std::string& body, const std::vector<ApiKeyUsage>& keys = {}) {
        // The reply has to be in place before the client makes its request.
        transport->always(Reply::status(200, body));
        auto billing = client();
        BreakdownBuilder builder;
        // Rows go to the builder one at a time through a reference to the local above, so finish
        // may run only once this call has returned.
        billing.each_consumption_row("2025-03-07", "2025-03-07T12:00:00.000", "ru", "metric", "day",
                                     [&](const ConsumptionItem& r) { builder.add(r); });
        // Keys come in only here, after the summing, so objects that belong to one key are joined
        // at this step.
        return builder.finish(keys);
    }
    // Wraps bare rows in the success envelope. The dumped text is a std::string, which picks the
    // overload above rather than calling this one again.
    Breakdown read(const json& rows, const std::vector<ApiKeyUsage>& keys = {}) {
        return read(json{{"status", "success"}, {"data", rows}}.dump(), keys);
    }
};

// The unit is the same for every item, so rows built with this can't lose their quantity to a unit
// mismatch.
MetricInfo metric_info(std::string id, std::string name) {
    MetricInfo m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.unit = "токен";
    return m;
}

ApiKeyUsage key(const char* name, const char* prefix) {
    return ApiKeyUsage({.name = name, .prefix = prefix});
}

TEST_F(Billing, SumsPerItemAndObjectWithExactSharesLargestFirst) {
    const json input = metric("aig.in", "Входящие токены", "токен", 1000);
    // The quantity is a string here and a number in the line above; both forms have to be read
    // alike, as do the numeric and string values in the rows below.
    const json output = metric("aig.out", "Исходящие токены", "токен", "250");
    const json router = object("gw-1", "Основной роутер", "ai_gateway", "ИИ-роутер");
    const json bare = object("gw-2", "", "ai_gateway");  // no type_name, no name
    const Breakdown b = read(json::array({
        row(100, input, router), row("201", output, router), row(33, input, bare),
        row(1, nullptr, router),  // no metric
        row(2, output, nullptr),  // no object
        // A refund counts against its item; this row gives no quantity.
        row(-4, metric("aig.in", "Входящие токены", "токен", nullptr), nullptr),
        row(0, metric("aig.x", "", "шт", nullptr), "gw-3"),  // an object named by its id alone
    }));
    // 100 + 201 + 33 + 1 + 2 - 4 + 0 = 333 kopecks.
    EXPECT_EQ(b.total_rub, Decimal::parse("3.33"));

    struct Item {
        const char* name;
        const char* amount;
        // Empty means the quantity is unknown, which is different from zero.
        std::optional<const char*> quantity;
        const char* share;
    };
    // Output is 201 + 2 = 203 kopecks with quantity 250 + 250. Input is 100 + 33 - 4 = 129, and
    // the one refund row without a quantity makes the whole item's quantity unknown. An item with
    // no name shows its id, and a zero amount still keeps its row.
    const std::vector<Item> items{
        {"Исходящие токены", "2.03", "500", "0.6096096096096096096096096096096096"},
        {"Входящие токены", "1.29", std::nullopt, "0.3873873873873873873873873873873874"},
        {"Без статьи", "0.01", std::nullopt, "0.003003003003003003003003003003003003"},
        {"aig.x", "0.00", std::nullopt, "0"},
    };
    ASSERT_EQ(b.items.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].name);
        EXPECT_EQ(b.items[i].name, items[i].name);
        EXPECT_EQ(b.items[i].amount_rub, Decimal::parse(items[i].amount));
        // An assertion that stops the test, because the quantity is dereferenced next.
        ASSERT_EQ(b.items[i].quantity.has_value(), items[i].quantity.has_value());
        if (items[i].quantity) {
            EXPECT_EQ(b.items[i].quantity->to_string(), *items[i].quantity);
        }
        ASSERT_TRUE(b.items[i].share);
        // Compared as text to pin every digit, rounding included: 1.29 / 3.33 repeats 387, and its
        // last digit is rounded up to 4.
        EXPECT_EQ(b.items[i].share->to_string(), items[i].share);
    }
    EXPECT_EQ(b.items[0].unit, "токен");
    EXPECT_EQ(b.items[2].kind, BreakdownKind::none);

    struct Object {
        const char* name;
        const char* type;
        const char* amount;
    };
    // The router gets 100 + 201 + 1 = 302 kopecks. An object without a name shows its id, and one
    // without a type name shows its type code. Rows with no object add up to 2 - 4 = -2, so they
    // sort below zero and have a negative share.
    const std::vector<Object> objects{
        {"Основной роутер", "ИИ-роутер", "3.02"},
        {"gw-2", "ai_gateway", "0.33"},
        {"gw-3", "", "0.00"},
        {"Без объекта", "", "-0.02"},
    };
    ASSERT_EQ(b.objects.size(), objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE(objects[i].name);
        EXPECT_EQ(b.objects[i].name, objects[i].name);
        EXPECT_EQ(b.objects[i].type, objects[i].type);
        EXPECT_EQ(b.objects[i].amount_rub, Decimal::parse(objects[i].amount));
        EXPECT_EQ(b.objects[i].share,
                  Decimal::parse(objects[i].amount).divided_by(Decimal::parse("3.33")));
    }
    EXPECT_EQ(b.objects[3].kind, BreakdownKind::none);
}

// The amounts still add up, 10 + 10 = 20 kopecks, but 1000 of one unit and 1 of another have no
// common sum. The second item keeps a single unit, so 7 + 8 gives 15.
TEST_F(Billing, DifferentUnitsForOneItemLeaveItsQuantityUnknown) {
    const Breakdown b = read(json::array({
        row(10, metric("aig.in", "Вход", "токен", 1000), nullptr),
        row(10, metric("aig.in", "Вход", "тыс. токенов", 1), nullptr),
        row(5, metric("aig.out", "Выход", "токен", 7), nullptr),
        row(5, metric("aig.out", "Выход", "токен", 8), nullptr),
    }));
    ASSERT_EQ(b.items.size(), 2u);
    EXPECT_EQ(b.items[0].name, "Вход");
    EXPECT_FALSE(b.items[0].quantity);
    EXPECT_EQ(b.items[0].amount_rub, Decimal::parse("0.20"));
    ASSERT_TRUE(b.items[1].quantity);
    EXPECT_EQ(b.items[1].quantity->to_string(), "15");
}

TEST_F(Billing, KeysAreMatchedByPrefixOrNameAndTheFirstListedWins) {
    // Order matters: sk-kv-3f9a-0001 starts with both the second and the fourth prefix and goes to
    // the second, while sk-kv-3f00 fits only the fourth.
    const std::vector<ApiKeyUsage> keys{
        key("Без префикса", ""),  // an empty prefix matches nothing
        key("Бот поддержки", "sk-kv-3f9a"),
        key("ci-pipeline", "sk-kv-81c2"),
        key("Бот поддержки 2", "sk-kv-3f"),  // also a prefix of the first key's objects
        key("", "sk-kv-none"),
    };
    const Breakdown b =
        read(json::array({
                 row(500, nullptr, object("sk-kv-3f9a-0001", "support", "api_key")),
                 row(300, nullptr, object("key-77", "ci-pipeline", "api_key")),
                 // By its name too: the same key as the row above, so one row of both.
                 row(20, nullptr, object("sk-kv-81c2-aa", "другое имя", "api_key")),
                 row(100, nullptr, object("sk-kv-3f00", "x", "api_key")),
                 row(7, nullptr, object("other", "", "api_key")),
                 row(1, nullptr, object("sk-kv-none-1", "", "api_key")),
             }),
             keys);
    // ci-pipeline joins 300 matched by name and 20 matched by prefix. The object "other" and the
    // last key both have empty names, yet they must not match, so 0.07 and 0.01 stay apart. A key
    // without a name shows its prefix.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Бот поддержки", "5.00"}, {"ci-pipeline", "3.20"}, {"Бот поддержки 2", "1.00"},
        {"other", "0.07"},         {"sk-kv-none", "0.01"},
    };
    ASSERT_EQ(b.objects.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(b.objects[i].name, expected[i].first);
        EXPECT_EQ(b.objects[i].amount_rub, Decimal::parse(expected[i].second));
    }
}

TEST_F(Billing, TenThousandRowsSumExactly) {
    // The array is left open here and closed when the body is passed to read.
    std::string body = R"({"status":"success","data":[)";
    for (int i = 0; i < 10'000; ++i) {
        body +=
            (i ? "," : "") + json{{"period", "2025-03-07"},
                                  {"value", i % 97},
                                  {"metric", metric(i % 2 ? "aig.in" : "aig.out", "m", "токен", i)},
                                  {"object", object(i % 3 ? "gw-1" : "gw-2", "r", "ai_gateway")}}
                                 .dump();
    }
    const Breakdown b = read(body + "]}");
    // Sum of i % 97 over 0..9999: 103 whole cycles of 0..96 and 0..8 after them.
    const std::int64_t kopecks = 103 * (96 * 97 / 2) + 36;
    // 103 * 4656 + 36 = 479604 kopecks, or 4796.04.
    EXPECT_EQ(b.total_rub, Decimal(kopecks).divided_by(100));
    ASSERT_EQ(b.items.size(), 2u);
    // Checks that the parts make up the whole, so the test needn't work out each item's share of
    // the rows.
    EXPECT_EQ(b.items[0].amount_rub + b.items[1].amount_rub, b.total_rub);
    EXPECT_EQ(*b.items[0].quantity + *b.items[1].quantity, Decimal(9999 * 10'000 / 2));
    ASSERT_EQ(b.objects.size(), 2u);
    // Both objects are named "r" but remain two rows, because grouping goes by id and not by name.
    EXPECT_EQ(b.objects[0].name, "r");
    EXPECT_EQ(b.objects[0].amount_rub + b.objects[1].amount_rub, b.total_rub);
}

TEST(BreakdownCap, DistinctIdsBeyondTheCapAreSummedAsOther) {
    BreakdownBuilder builder;
    const std::size_t extra = 5;
    // Each id brings one kopeck. The first BREAKDOWN_MAX_DISTINCT ids get rows of their own, and
    // the last five share one.
    for (std::size_t i = 0; i < BREAKDOWN_MAX_DISTINCT + extra; ++i) {
        ConsumptionItem r;
        r.value = 1;
        r.metric = metric_info("m" + std::to_string(i), "");
        r.object = "o" + std::to_string(i);
        builder.add(r);
    }
    // A known id after the cap still goes to its own row.
    ConsumptionItem again;
    again.value = 100;
    again.metric = metric_info("m0", "");
    again.object = "o0";
    builder.add(again);

    const Breakdown b = builder.finish({});
    EXPECT_TRUE(b.items_capped);
    EXPECT_TRUE(b.objects_capped);
    // The extra one is the shared row for ids past the cap.
    ASSERT_EQ(b.items.size(), BREAKDOWN_MAX_DISTINCT + 1);
    ASSERT_EQ(b.objects.size(), BREAKDOWN_MAX_DISTINCT + 1);
    EXPECT_EQ(b.items[0].name, "m0");
    // 1 kopeck from the loop plus 100 from the repeat, which puts m0 ahead of the shared row's 5.
    EXPECT_EQ(b.items[0].amount_rub, Decimal::parse("1.01"));
    EXPECT_EQ(b.items[1].name, "Прочее");
    EXPECT_EQ(b.items[1].kind, BreakdownKind::other);
    EXPECT_EQ(b.items[1].amount_rub, Decimal::parse("0.05"));
    EXPECT_EQ(b.objects[1].name, "Прочее");
    EXPECT_EQ(b.objects[1].amount_rub, Decimal::parse("0.05"));
    // This figure fixes the cap at 10,000: 10,000 + 5 + 100 = 10,105 kopecks. Changing the
    // constant means changing this line too.
    EXPECT_EQ(b.total_rub, Decimal::parse("101.05"));
}

TEST_F(Billing, TheMonthIsOneConsumptionReadGroupedByMonth) {
    // The same reply answers any number of requests, so a second read would go through unnoticed
    // but for the count checked below.
    transport->always(
        Reply::status(200, json{{"status", "success"},
                                {"data", json::array({row(150, metric("aig.in", "Вход", "токен", 3),
                                                          object("sk-1", "k", "api_key"))})}}
                               .dump()));
    auto billing = client();
    const Breakdown b =
        month_breakdown(billing, parse_iso_dt("2025-03-07T14:05:09.987654Z"), {key("Ключ", "sk-")});
    const auto sent = transport->requests();
    ASSERT_EQ(sent.size(), 1u);
    // The range runs from midnight on the first of the month to the given moment, whose
    // microseconds are cut, not rounded: .987654 becomes .987. Colons are percent-encoded.
    EXPECT_EQ(sent[0].url,
              "https://billing.example/v1/cloud_billing/statistic/consumption?provider_keys=aig"
              "&start=2025-03-01T00%3A00%3A00.000&end=2025-03-07T14%3A05%3A09.987"
              "&locale=ru&group_type=metric&period_group_type=month");
    ASSERT_EQ(b.objects.size(), 1u);
    // The object sk-1 begins with the key's prefix sk-, so the key's name replaces "k".
    EXPECT_EQ(b.objects[0].name, "Ключ");
    EXPECT_EQ(b.total_rub, Decimal::parse("1.50"));
}

}  // namespace
}  // namespace korvanta::services
