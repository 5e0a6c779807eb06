// The fake cloud is what the clients, the end-to-end tests and the benchmarks talk to;
// these checks pin the document shapes and the access rules they rely on.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/store/storage.hpp"
#include "fake_cloud.hpp"
#include "support/raw_db.hpp"
#include "support/tempdir.hpp"

namespace {

using json = nlohmann::json;
using korvanta::fake::FakeCloud;
using korvanta::fake::FakeCloudOptions;
using std::chrono::system_clock;

// 2025-03-07T14:05:09Z, a Friday a week into the month.
constexpr std::int64_t T0 = 1741356309;

class FakeCloudTest : public ::testing::Test {
  protected:
    // The fixture and the cloud's clock callback share this counter of whole seconds. A test moves
    // time by adding to it while the server is running, hence the atomic.
    std::shared_ptr<std::atomic<std::int64_t>> clock =
        std::make_shared<std::atomic<std::int64_t>>(T0);

    // Each test takes these options, changes what it needs and passes them to start(). Time comes
    // from the shared counter, so it stands still until the test advances it.
    FakeCloudOptions options() const {
        FakeCloudOptions o;
        o.keep_alive_seconds = 0;
        // The callback holds its own copy of the shared pointer, so the counter lives as long as
        // the cloud does, whatever the order in which the two are destroyed.
        o.clock = [c = clock] { return system_clock::time_point(std::chrono::seconds(c->load())); };
        return o;
    }

    // The instance is handed back already started, because the clients and paths below need its
    // base_url(). Whoever holds the pointer owns the server, and a test may hold two at once.
    std::unique_ptr<FakeCloud> start(FakeCloudOptions o) {
        auto cloud = std::make_unique<FakeCloud>(std::move(o));
        cloud->start();
        return cloud;
    }

    static httplib::Client client(const FakeCloud& cloud) {
        httplib::Client c(cloud.base_url());
        // The scenarios that delay or withhold an answer need a client that waits. After 30
        // seconds without data the call still ends, as a failed result instead of a status.
        c.set_read_timeout(std::chrono::seconds(30));
        return c;
    }

    // A failed request fails the test instead of crashing it.
    static json body_of(const httplib::Result& r) {
        // The failure recorded here does not stop the test. The null document handed back gives
        // null for a member looked up on it directly, so the caller's comparison fails as well.
        if (!r) {
            ADD_FAILURE() << "request failed: " << httplib::to_string(r.error());
            return json();
        }
        // A body that isn't JSON makes parse throw, which GoogleTest reports as a failure of the
        // running test.
        return json::parse(r->body);
    }

    // The defaults make up the one account the cloud accepts, so a case can spoil a single field.
    // The arguments are positional: to change the project, the three before it must be spelled
    // out.
    static std::string login_body(const std::string& password = korvanta::fake::DEMO_PASSWORD,
                                  const std::string& user = korvanta::fake::DEMO_USER,
                                  const std::string& domain = korvanta::fake::DEMO_DOMAIN,
                                  const std::string& project = korvanta::fake::DEMO_PROJECT) {
        // In these nested lists a list of pairs that start with a string becomes an object, while
        // {"password"} with its single element becomes an array. The braces therefore decide the
        // shape, and a pair added or dropped changes it.
        return json{
            {"auth",
             {{"identity",
               {{"methods", {"password"}},
                {"password",
                 {{"user",
                   {{"name", user}, {"domain", {{"name", domain}}}, {"password", password}}}}}}},
              {"scope", {{"project", {{"id", project}}}}}}}}
            .dump();
    }

    // Logs in through a client of its own and returns the token from the X-Subject-Token header;
    // the response body doesn't have to be read for it. Calling it again gives a different token.
    static std::string login(const FakeCloud& cloud) {
        auto r = client(cloud).Post("/identity/v3/auth/tokens", login_body(), "application/json");
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 201);
        return r->get_header_value("X-Subject-Token");
    }

    // The token is the one part that varies. The project, domain and role headers stay the same,
    // so a 401 in the tests that use this comes down to the token.
    static httplib::Headers gateway_headers(const std::string& token) {
        return {{"X-Auth-Token", token},
                {"X-Project-Id", korvanta::fake::DEMO_PROJECT},
                {"X-Project-Domain-Id", korvanta::fake::DEMO_DOMAIN},
                {"X-Project-Domain-Name", korvanta::fake::DEMO_DOMAIN},
                {"X-Roles", "reader"}};
    }

    // The end is fixed at the moment T0 stands for, so the path suits tests that leave the clock
    // alone. The start may be a bare date or a date with a time, and the group is "day" or
    // "month".
    static std::string billing_path(const char* what, const char* start, const char* group) {
        return std::string("/v1/cloud_billing/statistic/") + what +
               "?provider_keys=aig&start=" + start + "&end=2025-03-07T14:05:09.000" +
               "&group_type=metric&period_group_type=" + group;
    }
};

// An amount may arrive as a JSON integer or as a string of digits, and both are read as whole
// kopecks. Callers that want roubles divide by 100. Any other JSON type throws.
std::int64_t kopecks(const json& value) {
    return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
}

TEST_F(FakeCloudTest, BillingAnswersEnvelopesOnlyForTheConfiguredToken) {
    auto cloud = start(options());
    auto http = client(*cloud);
    const std::string summary = billing_path("summary_stats", "2025-03-01T00:00:00.000", "month");

    // The empty entry stands for a request without the X-Token header at all, the other for a
    // header with a wrong value. Both must get the same 401 and an error document.
    for (const char* token : {"", "wrong-token"}) {
        httplib::Headers headers;
        if (*token != '\0') {
            headers.emplace("X-Token", token);
        }
        auto r = http.Get(summary, headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << "token '" << token << "'";
        EXPECT_EQ(body_of(r)["status"], "error");
    }

    const httplib::Headers ok{{"X-Token", korvanta::fake::DEMO_TOKEN}};
    auto r = http.Get(summary, ok);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const json doc = body_of(r);
    EXPECT_EQ(doc["status"], "success");
    // Grouped by month, each row's period is cut to "2025-03", and the rows differ by metric, so
    // the month's spend is their sum.
    std::int64_t month = 0;
    for (const json& row : doc["data"]) {
        EXPECT_EQ(row["period"], "2025-03");
        month += kopecks(row["value"]);
    }
    EXPECT_GT(month, 0);

    // Starting at today's date and grouped by day, the same service gives full dates as periods.
    // The rows here are the detailed ones, with account, project, object and metric.
    r = http.Get(billing_path("consumption", "2025-03-07", "day"), ok);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const json rows = body_of(r)["data"];
    ASSERT_FALSE(rows.empty());
    std::int64_t today = 0;
    for (const json& row : rows) {
        EXPECT_TRUE(row["account_id"].is_string());
        EXPECT_EQ(row["period"], "2025-03-07");
        EXPECT_EQ(row["provider_key"], "aig");
        for (const char* member : {"id", "name", "unit"}) {
            EXPECT_TRUE(row["metric"][member].is_string()) << member;
        }
        EXPECT_TRUE(row["metric"]["quantity"].is_number_integer());
        // The project is either a plain string or an object with an id. The string is tested first
        // because looking up a member on a string throws.
        EXPECT_TRUE(row["project"].is_string() || row["project"]["id"].is_string());
        EXPECT_TRUE(row["object"]["id"].is_string());
        today += kopecks(row["value"]);
    }
    EXPECT_GT(today, 0);
    // Today is one of the seven days the month's sum covers, and both requests end at the same
    // moment, so today's sum has to be the smaller one.
    EXPECT_LT(today, month);

    // A week of days gives one period per day; another provider gives nothing.
    r = http.Get(billing_path("consumption", "2025-03-01", "day"), ok);
    // The set folds the many rows of a day into one entry. From 1 to 7 March, both ends included,
    // that leaves seven.
    std::set<std::string> days;
    // The rows are copied into a named value before the loop. Looping over body_of(r)["data"]
    // directly would walk a part of a temporary document that is already destroyed.
    const json week = body_of(r)["data"];
    for (const json& row : week) {
        days.insert(row["period"].get<std::string>());
    }
    EXPECT_EQ(days.size(), 7u);
    r = http.Get(
        "/v1/cloud_billing/statistic/consumption?provider_keys=other&start=2025-03-01"
        "&end=2025-03-07",
        ok);
    EXPECT_TRUE(body_of(r)["data"].empty());
    // A start that is no date is refused with 400, unlike the unknown provider above, which gets a
    // normal answer with no rows.
    r = http.Get(
        "/v1/cloud_billing/statistic/consumption?provider_keys=aig&start=yesterday"
        "&end=2025-03-07",
        ok);
    EXPECT_EQ(r->status, 400);
}

TEST_F(FakeCloudTest, IdentityIssuesTokensOnlyForTheConfiguredAccount) {
    FakeCloudOptions o = options();
    // Two hours from T0, 14:05:09, give the 16:05:09 expected below. The expiry is written in UTC
    // with six digits of fraction.
    o.token_ttl = std::chrono::hours(2);
    auto cloud = start(o);
    auto http = client(*cloud);
    const std::string path = "/identity/v3/auth/tokens";
    EXPECT_EQ(cloud->identity_url(), cloud->base_url() + "/identity/v3");

    auto r = http.Post(path, login_body(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_FALSE(r->get_header_value("X-Subject-Token").empty());
    EXPECT_EQ(body_of(r)["token"]["expires_at"], "2025-03-07T16:05:09.000000Z");
    // The second login happens at the same clock reading with the same account, so the token can't
    // be derived from those two alone.
    EXPECT_NE(login(*cloud), r->get_header_value("X-Subject-Token"));

    // The first four cases are well-formed logins with one wrong field each and get 401. The last
    // two are documents the service can't use as a login and get 400.
    const struct {
        const char* what;
        std::string body;
        int status;
    } cases[] = {
        {"password", login_body("nope"), 401},
        {"user", login_body(korvanta::fake::DEMO_PASSWORD, "root"), 401},
        {"domain", login_body(korvanta::fake::DEMO_PASSWORD, korvanta::fake::DEMO_USER, "other"),
         401},
        {"project",
         login_body(korvanta::fake::DEMO_PASSWORD, korvanta::fake::DEMO_USER,
                    korvanta::fake::DEMO_DOMAIN, "other"),
         401},
        {"not json", "{", 400},
        {"no scope", R"({"auth":{"identity":{"methods":["password"]}}})", 400},
    };
    for (const auto& c : cases) {
        r = http.Post(path, c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.what;
        // A refusal must carry a message for the user and no token header, whichever of the two
        // statuses it has.
        EXPECT_FALSE(r->has_header("X-Subject-Token")) << c.what;
        EXPECT_FALSE(body_of(r)["error"]["message"].get<std::string>().empty()) << c.what;
    }
}

TEST_F(FakeCloudTest, GatewayRejectsTokensItDidNotIssueOrThatExpired) {
    FakeCloudOptions o = options();
    o.token_ttl = std::chrono::seconds(600);
    auto cloud = start(o);
    // Both instances accept the same account and share the clock, so a token from the second one
    // is genuine in every respect except who issued it.
    auto other = start(options());  // a second instance in the same process
    auto http = client(*cloud);
    const std::string path = "/aig/gateway/v1/gateways";

    // Three refusals in a row: no token, an invented one, and one from the other instance. They
    // count towards the request total checked further down.
    EXPECT_EQ(http.Get(path)->status, 401);
    EXPECT_EQ(http.Get(path, gateway_headers("made-up"))->status, 401);
    EXPECT_EQ(http.Get(path, gateway_headers(login(*other)))->status, 401);

    const std::string token = login(*cloud);
    auto r = http.Get(path, gateway_headers(token));
    ASSERT_EQ(r->status, 200);
    EXPECT_TRUE(body_of(r).contains("gateways"));
    // Requests are counted by the start of their path, refused ones included: three refusals and
    // one success make 4. The login went to /identity/ and isn't among them.
    EXPECT_EQ(cloud->request_count("/aig/"), 4u);
    // The recorded header is looked up in lower case although the client sent X-Auth-Token. The
    // gateway call has to be the latest request for back() to find it.
    EXPECT_EQ(cloud->requests().back().header("x-auth-token"), token);

    *clock += 600;
    // Exactly 600 seconds after the login the token is already refused, so the moment of expiry
    // itself no longer belongs to its lifetime.
    r = http.Get(path, gateway_headers(token));
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(body_of(r)["error"]["code"], 401);

    // A login at the advanced time works again. Revoking then voids that token while the clock
    // stands still, which keeps this refusal apart from expiry.
    const std::string fresh = login(*cloud);
    EXPECT_EQ(http.Get(path, gateway_headers(fresh))->status, 200);
    cloud->revoke_tokens();
    EXPECT_EQ(http.Get(path, gateway_headers(fresh))->status, 401);
}

// The alerts scenario: the main router's budget just under half spent as it starts, past half
// within seconds, past 90 % by the end of the surge, and the other routers as they were.
TEST_F(FakeCloudTest, AlertsScenarioSurgesThroughTheBudgetsThresholds) {
    FakeCloudOptions o = options();
    // The clock moves by 180 seconds in this test, and one token must last through all of it. A
    // day leaves ample room.
    o.token_ttl = std::chrono::hours(24);
    o.scenario = "alerts";
    auto cloud = start(o);
    auto http = client(*cloud);
    const auto headers = gateway_headers(login(*cloud));
    const std::string base = "/aig/gateway/v1/gateways/";
    // Fetches the overview anew on each call and gives the spend in thousandths of the limit. It
    // multiplies before dividing to keep the precision: 24,000 of 50,000 roubles is 2.4e13 * 1000
    // / 5e13 = 480. The remainder is dropped, so 499.9 counts as 499.
    const auto spent_permille = [&](const char* router) {
        const json budget = body_of(http.Get(base + router + "/overview", headers))["budget"];
        return budget["spend_rub_nano"].get<std::int64_t>() * 1000 /
               std::stoll(budget["spend_limit_rub_nano"].get<std::string>());
    };
    // The other router's share is noted before the clock moves. The check after the surge compares
    // against it, so its own starting level doesn't matter.
    const std::int64_t staging = spent_permille("gw-2b81e4d0");
    const std::int64_t at_start = spent_permille("gw-5f1c0a7e");
    EXPECT_GE(at_start, 470);
    EXPECT_LT(at_start, 500);
    *clock += 20;
    // This is 20 seconds after the start; the checks at 900 and 1000 come after another 160, at
    // 180 seconds in total. The surge nears the limit but stays below it.
    EXPECT_GE(spent_permille("gw-5f1c0a7e"), 500);
    *clock += 160;
    EXPECT_GE(spent_permille("gw-5f1c0a7e"), 900);
    EXPECT_LT(spent_permille("gw-5f1c0a7e"), 1000);
    // The staging router keeps its own pace.
    EXPECT_LT(spent_permille("gw-2b81e4d0") - staging, 5);

    // Another scenario ends the surge: the budget is the router's own again.
    cloud->set_scenario("normal");
    // The limit is sent as a string of nano-roubles: 50000000000000 / 1e9 is 50,000 roubles.
    EXPECT_EQ(
        body_of(http.Get(base + "gw-5f1c0a7e/overview", headers))["budget"]["spend_limit_rub_nano"],
        "50000000000000");
}

// What ./dev demo alerts puts into its store before the dashboard starts: it goes into the
// program's own tables, the snapshot where the last hour's spend looks for it.
TEST(FakeCloudDemoSeed, FillsTheStoresTablesForTheAlertsScenario) {
    EXPECT_EQ(korvanta::fake::demo_store_seed("normal"), "");
    korvanta::test::TempDir dir;
    // This test runs on the machine's real time, as the seed is given no clock. The moment is
    // taken once, before the seed is made, and serves for both the lookup and the age.
    const auto now = korvanta::Timestamp::now_utc();
    // The program's storage is opened before the seed is run over a second connection to the same
    // database file. What the seed wrote is then read back through the program's own methods.
    korvanta::Storage storage(dir.path() / "cache.db");
    korvanta::test::RawDb raw(dir.path() / "cache.db");
    ASSERT_TRUE(raw.exec(korvanta::fake::demo_store_seed("alerts")));
    EXPECT_EQ(storage.get_history(31).size(), 30u);
    // Asks for the snapshot closest to an hour ago, the one from which the last hour's spend is
    // worked out.
    const auto near = storage.consumption_near(
        korvanta::Timestamp::from_sys(now.to_sys() - std::chrono::hours(1)));
    // None in the first 57 minutes of a month: it would be last month's.
    if (now.to_sys() - std::chrono::floor<std::chrono::days>(now.to_sys()) >=
            std::chrono::minutes(57) ||
        static_cast<unsigned>(
            std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now.to_sys()))
                .day()) > 1) {
        ASSERT_TRUE(near.has_value());
        // The snapshot is meant to be 57 minutes old. A minute either way absorbs the time that
        // passes between reading the clock here and making the seed.
        const auto age = now.to_sys() - near->created_at.to_sys();
        EXPECT_GE(age, std::chrono::minutes(56));
        EXPECT_LE(age, std::chrono::minutes(58));
        EXPECT_TRUE(near->consumption.amount_rub() > korvanta::Decimal());
    }
}

TEST_F(FakeCloudTest, GatewayDocumentsCarryTheFiguresTheDashboardReads) {
    FakeCloudOptions o = options();
    o.models = 50;
    // The clock goes an hour ahead further down, and the token obtained here has to stay valid for
    // the requests after that.
    o.token_ttl = std::chrono::hours(24);
    auto cloud = start(o);
    auto http = client(*cloud);
    const auto headers = gateway_headers(login(*cloud));
    const std::string base = "/aig/gateway/v1";

    const json routers = body_of(http.Get(base + "/gateways", headers))["gateways"];
    ASSERT_GE(routers.size(), 3u);
    for (const json& router : routers) {
        EXPECT_TRUE(router["id"].is_string());
        EXPECT_TRUE(router["name"].is_string());
    }
    const std::string id = routers[0]["id"];

    const json overview = body_of(http.Get(base + "/gateways/" + id + "/overview", headers));
    const json& totals = overview["totals"];
    // The first router writes its cost as a JSON number, which this conversion relies on: a string
    // would throw.
    const std::int64_t cost = totals["cost_rub_nano"];
    EXPECT_GT(cost, 0);
    EXPECT_GT(totals["requests"].get<std::int64_t>(), 0);
    // The four kinds of tokens don't overlap. Cached input and cache writes come on top of the
    // input tokens, so the total is the plain sum of all four.
    EXPECT_EQ(totals["tokens_total"]["total"].get<std::int64_t>(),
              totals["input_tokens"].get<std::int64_t>() +
                  totals["output_tokens"].get<std::int64_t>() +
                  totals["tokens"]["cached_input"].get<std::int64_t>() +
                  totals["tokens"]["cache_write"].get<std::int64_t>());
    EXPECT_EQ(overview["budget"]["spend_rub_nano"], cost);
    EXPECT_GT(std::stoll(overview["budget"]["spend_limit_rub_nano"].get<std::string>()), cost);

    const json metrics = body_of(http.Get(base + "/gateways/" + id + "/metrics", headers));
    ASSERT_EQ(metrics["by_model"].size(), 50u);
    // Summed over the models to be compared with the router's own total, which must equal it
    // exactly.
    std::int64_t per_model = 0;
    for (const json& model : metrics["by_model"]) {
        EXPECT_TRUE(model["model"].is_string());
        per_model += model["requests"].get<std::int64_t>();
        // A model's success rate may be null, and then neither the rate nor the latency is read:
        // asking null for a double throws.
        if (!model["success_rate_pct"].is_null()) {
            EXPECT_LE(model["success_rate_pct"].get<double>(), 100.0);
            EXPECT_GT(model["avg_latency_seconds"].get<double>(), 0.0);
        }
    }
    EXPECT_EQ(metrics["global"]["requests"], per_model);
    EXPECT_LE(metrics["global"]["success_rate_pct"].get<double>(), 100.0);
    EXPECT_GT(metrics["global"]["tokens"]["input"].get<std::int64_t>(), 0);
    EXPECT_EQ(body_of(http.Get(base + "/models", headers))["data"].size(), 50u);

    // The second router writes alternative member names and its figures at the top.
    const std::string staging = routers[1]["id"];
    // This router stands for the other dialect a client has to understand: no "global" object, the
    // rate as a string at the top level, and camel-case token names in its overview.
    const json alt = body_of(http.Get(base + "/gateways/" + staging + "/metrics", headers));
    EXPECT_FALSE(alt.contains("global"));
    EXPECT_TRUE(alt["success_rate_pct"].is_string());
    EXPECT_TRUE(
        body_of(http.Get(base + "/gateways/" + staging + "/overview", headers))["totals"].contains(
            "inputTokens"));
    // An unknown router is a 404, not an overview full of zeros.
    EXPECT_EQ(http.Get(base + "/gateways/nope/overview", headers)->status, 404);

    const json keys = body_of(http.Get(base + "/keys", headers))["keys"];
    ASSERT_GE(keys.size(), 4u);
    // The comparison adds 1 or 0. The member's presence is tested first because this document is
    // constant, and a constant object may not be indexed by a missing name. A key without the
    // member isn't counted as inactive.
    int inactive = 0;
    for (const json& key : keys) {
        EXPECT_TRUE(key["name"].is_string());
        EXPECT_TRUE(key["prefix"].is_string());
        inactive += key.contains("is_active") && key["is_active"] == false;
    }
    EXPECT_EQ(inactive, 1);

    // An hour later the month has grown; the billing total agrees with the routers.
    *clock += 3600;
    const json later = body_of(http.Get(base + "/gateways/" + id + "/overview", headers));
    EXPECT_GT(later["totals"]["cost_rub_nano"].get<std::int64_t>(), cost);
    // The routers count in nano-roubles and billing in kopecks. A rouble is 1e9 of the one and 100
    // of the other, so dividing by 1e7 converts: 12,340,000,000 nano-roubles are 1234 kopecks.
    std::int64_t routers_nano = 0;
    for (const json& router : routers) {
        const json doc = body_of(
            http.Get(base + "/gateways/" + router["id"].get<std::string>() + "/overview", headers));
        // The cost may be a number or a string depending on the router. The reference stays valid
        // because doc is a named local of the same round.
        const json& value = doc["totals"]["cost_rub_nano"];
        routers_nano +=
            value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
    }
    // The end is written out as 15:05:09, an hour past the one billing_path() uses, to match the
    // advanced clock. Otherwise the bill would lack the hour the routers have already counted.
    auto r = http.Get(
        "/v1/cloud_billing/statistic/summary_stats?provider_keys=aig"
        "&start=2025-03-01T00:00:00.000&end=2025-03-07T15:05:09.000",
        {{"X-Token", korvanta::fake::DEMO_TOKEN}});
    std::int64_t billed = 0;
    const json summary_rows = body_of(r)["data"];
    for (const json& row : summary_rows) {
        billed += kopecks(row["value"]);
    }
    // The bill adds whole kopecks of each day, router and metric: up to one kopeck short in
    // each of its 7 × 3 × 4 rows, besides the gateway's own rounding.
    EXPECT_NEAR(static_cast<double>(billed), static_cast<double>(routers_nano) / 1e7, 20.0 + 84.0);
}

TEST_F(FakeCloudTest, ConsumptionRowsNameItemsAndObjectsAndTheMonthHoldsItsDays) {
    auto cloud = start(options());
    auto http = client(*cloud);
    const httplib::Headers ok{{"X-Token", korvanta::fake::DEMO_TOKEN}};
    // Fetches the rows once and totals them in two ways, by metric and by object. Both maps come
    // from the same rows, so they divide the same money.
    const auto sums = [&](const char* start, const char* group) {
        std::map<std::string, std::int64_t> by_item;
        std::map<std::string, std::int64_t> by_object;
        const json answer = body_of(http.Get(billing_path("consumption", start, group), ok));
        for (const json& row : answer["data"]) {
            by_item[row["metric"]["id"].get<std::string>()] += kopecks(row["value"]);
            by_object[row["object"]["name"].get<std::string>()] += kopecks(row["value"]);
        }
        return std::pair(by_item, by_object);
    };
    const auto [today_items, today_objects] = sums("2025-03-07", "day");
    // Four kinds of tokens of several models; three keys of the main router and two routers.
    EXPECT_GE(today_items.size(), 12u);
    // The names are gathered into a set to be compared as a whole: a missing object fails the
    // check, and so does an unexpected one.
    std::set<std::string> objects;
    for (const auto& [name, value] : today_objects) {
        objects.insert(name);
        EXPECT_GT(value, 0) << name;
    }
    EXPECT_EQ(objects, (std::set<std::string>{"support-bot", "ci-pipeline", "Аналитика", "staging",
                                              "Эксперименты"}));

    // The two requests cover the same seven days and differ in grouping alone. Their sums must
    // match to the kopeck, so a month's row has to add up amounts already cut per day: seven days
    // of 10.4 kopecks make 70, where cutting once at the end would give 72.
    const auto [month_items, month_objects] = sums("2025-03-01", "month");
    const auto [days_items, days_objects] = sums("2025-03-01", "day");
    EXPECT_EQ(month_items, days_items);
    EXPECT_EQ(month_objects, days_objects);
}

// The dashboard sets today against the days before it (last month to this day, the forecast's
// back-test, the spike's usual hour): across a month's and a year's turn, a day differs from
// another by its weekday and a little noise, never by a step.
TEST_F(FakeCloudTest, DaysKeepOneScaleAcrossTheTurnOfTheYear) {
    *clock = 1798981200;  // 2027-01-03T13:00:00Z, a Sunday
    // The clock is set before the cloud is started, so the instance sees the new date from its
    // first moment.
    auto cloud = start(options());
    auto http = client(*cloud);
    const json answer = body_of(
        http.Get("/v1/cloud_billing/statistic/summary_stats?provider_keys=aig&start=2026-10-01"
                 "&end=2027-01-03T13:00:00.000&group_type=metric&period_group_type=day",
                 {{"X-Token", korvanta::fake::DEMO_TOKEN}}));
    // Dates written year first sort as text in order of time, so walking this map goes through the
    // days one after another.
    std::map<std::string, double> days;  // date -> roubles
    for (const json& row : answer["data"]) {
        days[row["period"].get<std::string>()] += static_cast<double>(kopecks(row["value"])) / 100;
    }
    // October, November and December have 31, 30 and 31 days, and three days of January make it
    // 95. The assertion also guards the lookups by date below.
    ASSERT_EQ(days.size(), 95u);
    // Today's 13 hours, as a whole day's pace.
    const double today = days.at("2027-01-03") * 24 / 13;
    // Today is incomplete and would pull the mean down, so it leaves the map once its scaled-up
    // pace has been noted.
    days.erase("2027-01-03");
    double sum = 0;
    double weekend = 0;
    double weekdays = 0;
    int index = 0;
    for (const auto& [date, rub] : days) {
        sum += rub;
        // 2026-10-01 was a Thursday: index 2 and 3 fall on the weekend.
        (index % 7 == 2 || index % 7 == 3 ? weekend : weekdays) += rub;
        ++index;
    }
    const double mean = sum / static_cast<double>(days.size());
    // Each full day has to lie within 40 % of the mean. A step in scale at the turn of a month or
    // year would push days on one side of it out of this band.
    for (const auto& [date, rub] : days) {
        EXPECT_GT(rub, mean * 0.6) << date;
        EXPECT_LT(rub, mean * 1.4) << date;
    }
    EXPECT_GT(today, mean * 0.6);
    EXPECT_LT(today, mean * 1.4);
    // A weekly rhythm, and a mild one: weekends (26 of the 94 days) are quieter.
    const double weekend_mean = weekend / 26;
    const double weekday_mean = weekdays / 68;
    EXPECT_LT(weekend_mean, weekday_mean * 0.9);
    EXPECT_GT(weekend_mean, weekday_mean * 0.6);

    // Last month to this day against this month so far: the weekdays differ, the scale not.
    double december = 0;
    for (const char* date : {"2026-12-01", "2026-12-02"}) {
        december += days.at(date);
    }
    // The third of December is cut to 13 of its 24 hours, since today has had no more than that.
    // Both sides then cover two full days and 13 hours.
    december += days.at("2026-12-03") * 13 / 24;
    // Multiplying by 13 / 24 undoes the earlier scaling and gives back what today has really cost
    // so far.
    const double january = days.at("2027-01-01") + days.at("2027-01-02") + today * 13 / 24;
    EXPECT_GT(january, december * 0.75);
    EXPECT_LT(january, december * 1.25);
}

// The model list's prices are the ones billing charges: a model's tokens times its price make
// its rows' amounts.
TEST_F(FakeCloudTest, ModelPricesAreTheOnesBillingCharges) {
    auto cloud = start(options());
    auto http = client(*cloud);
    const json models =
        body_of(http.Get("/aig/gateway/v1/models", gateway_headers(login(*cloud))))["data"];
    ASSERT_FALSE(models.empty());
    const json rows = body_of(http.Get(billing_path("consumption", "2025-03-01", "month"),
                                       {{"X-Token", korvanta::fake::DEMO_TOKEN}}))["data"];
    // Counts the comparisons made. If no row matched a model, the loops would pass without
    // checking a thing, and the last expectation catches that.
    int checked = 0;
    for (const json& model : models) {
        const std::string id = model["id"];
        for (const auto& [metric, price] :
             {std::pair{"aig.tokens.input.", "input_rub_nano_per_1k_tokens"},
              std::pair{"aig.tokens.output.", "output_rub_nano_per_1k_tokens"}}) {
            for (const json& row : rows) {
                // A row's metric id is the kind of tokens followed by the model's id, so the two
                // joined pick out this model's rows and skip the rest.
                if (row["metric"]["id"] != metric + id) {
                    continue;
                }
                const double tokens = row["metric"]["quantity"].get<double>();
                const double charged = static_cast<double>(kopecks(row["value"])) / 100;
                // Prices are nano-roubles per thousand tokens. For 2,000,000 tokens at 150,000,000
                // that is 2000 thousands at 0.15 roubles, or 300 roubles.
                const double priced = tokens * model["pricing"][price].get<double>() / 1000 / 1e9;
                // Each day's row is cut to whole kopecks and whole tokens.
                EXPECT_NEAR(charged, priced, 0.01 * 7 + 0.001 * charged) << metric << id;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_F(FakeCloudTest, ScenariosBreakTheServicesTheyName) {
    auto cloud = start(options());
    auto http = client(*cloud);
    const httplib::Headers billing{{"X-Token", korvanta::fake::DEMO_TOKEN}};
    const std::string summary = billing_path("summary_stats", "2025-03-01", "month");
    const std::string gateways = "/aig/gateway/v1/gateways";

    // Each row gives the status expected from billing, identity and the gateway. In
    // "gateway-error" the status is 200 and the trouble shows in the document alone, so a client
    // can't go by the status.
    const struct {
        const char* scenario;
        int billing;
        int identity;
        int gateway;
        bool error_member;  // in the gateway's document
    } cases[] = {
        {"normal", 200, 201, 200, false},       {"billing-down", 503, 201, 200, false},
        {"gateway-down", 200, 201, 503, true},  {"offline", 503, 503, 503, true},
        {"gateway-error", 200, 201, 200, true},
    };
    // The token is obtained while the cloud still runs normally. In "offline" identity answers
    // 503, and there would be no token for the gateway's check.
    const std::string token = login(*cloud);
    for (const auto& c : cases) {
        cloud->set_scenario(c.scenario);
        EXPECT_EQ(http.Get(summary, billing)->status, c.billing) << c.scenario;
        EXPECT_EQ(http.Post("/identity/v3/auth/tokens", login_body(), "application/json")->status,
                  c.identity)
            << c.scenario;
        auto r = http.Get(gateways, gateway_headers(token));
        EXPECT_EQ(r->status, c.gateway) << c.scenario;
        EXPECT_EQ(body_of(r).contains("error"), c.error_member) << c.scenario;
    }

    // expire-token: one 401 that voids the token, then back to normal.
    cloud->set_scenario("expire-token");
    // The first refused request also switches the scenario back. The second is refused although
    // the scenario is normal again, because the token itself is void, and a new login is what
    // restores access.
    EXPECT_EQ(http.Get(gateways, gateway_headers(token))->status, 401);
    EXPECT_EQ(cloud->scenario(), "normal");
    EXPECT_EQ(http.Get(gateways, gateway_headers(token))->status, 401);
    EXPECT_EQ(http.Get(gateways, gateway_headers(login(*cloud)))->status, 200);

    EXPECT_THROW(cloud->set_scenario("sideways"), std::invalid_argument);
}

TEST_F(FakeCloudTest, ControlEndpointSwitchesScenarioAndReleasesAHangingRequest) {
    auto cloud = start(options());
    auto http = client(*cloud);
    // Over HTTP an unknown scenario is a 400, where set_scenario() throws. The control path takes
    // no token.
    EXPECT_EQ(http.Post("/_control/scenario?name=sideways")->status, 400);
    auto r = http.Post("/_control/scenario?name=hang");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(body_of(r)["scenario"], "hang");

    // The request that will hang runs on a thread and a client of its own, which leaves `http`
    // free to send the release.
    auto pending = std::async(std::launch::async, [&] {
        return client(*cloud)
            .Get(billing_path("summary_stats", "2025-03-01", "month"),
                 {{"X-Token", korvanta::fake::DEMO_TOKEN}})
            ->status;
    });
    // Waits until the cloud has recorded the request. Without this the 50 ms below could pass
    // before the request had even arrived, and would say nothing about hanging.
    while (cloud->request_count("/v1/") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(http.Post("/_control/scenario?name=normal")->status, 200);
    // The released request gets the ordinary answer, not an error: the scenario change is noticed
    // while it waits.
    EXPECT_EQ(pending.get(), 200);
    // The control calls are left out of the count, so switching scenarios doesn't disturb tests
    // that count requests.
    EXPECT_EQ(cloud->request_count("/_control"), 0u);
}

TEST_F(FakeCloudTest, StopEndsSlowAndHangingAnswersPromptly) {
    for (const char* scenario : {"slow", "hang"}) {
        FakeCloudOptions o = options();
        o.scenario = scenario;
        // Five minutes is far beyond the five seconds allowed below, so an answer that simply ran
        // out its delay couldn't pass.
        o.slow_delay = std::chrono::minutes(5);
        auto cloud = start(o);
        auto pending = std::async(std::launch::async, [&] {
            return client(*cloud).Post("/identity/v3/auth/tokens", login_body(),
                                       "application/json");
        });
        // The request must be inside the server when stop() is called, or there would be no
        // waiting answer to interrupt.
        while (cloud->request_count() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto began = std::chrono::steady_clock::now();
        cloud->stop();
        // The outcome is ignored, since a stopped server may still answer or may drop the
        // connection. The time measured covers both stop() and the client's return.
        pending.get();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << scenario;
    }
}

TEST(FakeCloudBinary, PrintsItsUrlsAndStopsOnSigterm) {
    // The path of the program under test is cut at its last slash and the fake cloud's name put in
    // its place, so both binaries are expected in one folder.
    const std::string binary =
        std::string(KORVANTA_BINARY).substr(0, std::string(KORVANTA_BINARY).rfind('/')) +
        "/fake-cloud";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child sends its standard output into the pipe and closes both original ends, then
    // becomes the fake cloud.
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(binary.c_str(), binary.c_str(), "--models", "7", nullptr);
        // Reached when execl fails. _exit leaves without running the test process's exit handlers
        // or flushing its copied buffers, and 127 is what shells use for a command not found.
        _exit(127);
    }
    // The parent gives up its writing end. While it stayed open, the read below would block
    // instead of seeing the end of input if the child quit without a full line.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    close(out[0]);
    const auto base = line.find("base_url=");
    const auto identity = line.find(" identity_url=");
    ASSERT_NE(base, std::string::npos) << line;
    ASSERT_NE(identity, std::string::npos) << line;
    // The 9 is the length of "base_url=". With that at position 0 and " identity_url=" at 30, the
    // URL is the 21 characters from position 9. The 14 below is the length of " identity_url="
    // with its leading space.
    const std::string base_url = line.substr(base + 9, identity - base - 9);
    EXPECT_EQ(line.substr(identity + 14), base_url + "/identity/v3");

    {
        httplib::Client http(base_url);
        auto r = http.Get("/_control/scenario");
        ASSERT_TRUE(r);
        EXPECT_EQ(json::parse(r->body)["scenario"], "normal");
    }  // an idle kept-alive connection would hold the shutdown for a second

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A process killed by SIGTERM would not count as exited. The two checks together require that
    // the program catches the signal and ends by itself with status 0.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
