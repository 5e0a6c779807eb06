/*
 * Runs DataService::refresh against scripted replies and checks the figures it returns, the
 * requests it sent and what it left in the store. Tests script replies by URL fragment on the
 * shared FakeTransport, then build a service from the fixture's current settings, credentials and
 * transport; the clock is fixed. Billing is asked before the gateway, so the request count tells
 * how far a refresh got. A source that fails adds its own prefixed part to error() while the
 * other's figures stay, whereas an unreadable billing answer or a stop ends the refresh with an
 * exception. Replies for one route queue up, so a special reply has to be scripted before the
 * defaults.
 */
#include "core/services/data_service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

#include "core/api/billing.hpp"
#include "core/errors.hpp"
#include "core/services/forecast.hpp"
#include "core/store/storage.hpp"
#include "support/cloud_documents.hpp"
#include "support/fake_transport.hpp"
#include "support/tempdir.hpp"

namespace korvanta::services {
namespace {

using korvanta::test::FakeSleep;
using korvanta::test::FakeTransport;
using korvanta::test::Reply;
using nlohmann::json;
using test::envelope;
using test::keys_doc;
using test::login;
using test::login_body;
using test::metrics_doc;
using test::overview_doc;

// The digits after the milliseconds make a rounded end time distinguishable from a truncated one,
// and a moment in the middle of a day and of a month keeps the starts of both apart from now. Many
// expected values below are worked out from this moment.
const Timestamp NOW = parse_iso_dt("2025-03-07T14:05:09.987654Z");

struct Fixture : ::testing::Test {
    // Declared before the store so that it is destroyed after it: the database is closed before
    // its directory goes away.
    test::TempDir dir;
    // The store runs on the same fixed clock as the service. With the real clock, the points dated
    // March 2025 would not count as recent days.
    Storage store{dir.path() / "cache.db", [] { return NOW; }};
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeSleep> sleep = std::make_shared<FakeSleep>();
    Settings settings;
    Credentials credentials;

    Fixture() {
        past_days_ok();
        // Nothing connects to this address, because the fake transport answers every request.
        settings.api_base_url = "http://127.0.0.1:9";
        settings.identity_url = "http://127.0.0.1:9/identity/v3";
        credentials = {"svc", "secret-pass", "proj", "dom", "static-tok"};
    }

    // Settings, credentials and the transport pointer are taken as they are at this call, so a
    // test changes them first and builds the service afterwards. A null storage gives a service
    // that neither reads nor writes a snapshot.
    DataService service(Storage* storage) {
        return DataService(settings, credentials, storage, transport,
                           {.clock = [] { return NOW; }, .sleep = sleep});
    }
    // Amounts are in hundredths of a rouble: 85483 is 854.83, and today's two rows add up to 1234,
    // which is 12.34. One of those rows is a string, so the defaults also cover values sent as
    // text.
    void billing_ok(json summary = envelope({{{"value", 85483}}}),
                    json today = envelope({{{"value", 1000}}, {{"value", "234"}}})) {
        transport->route("summary_stats").always(Reply::json(200, summary));
        transport->route("statistic/consumption").always(Reply::json(200, today));
    }
    // The day's first refresh also asks billing for the 89 days before today (from
    // 2024-12-08); that request is answered here and left out of the counts below, which
    // speak of the refresh's own requests.
    void past_days_ok() {
        transport->route("start=2024-12-08").always(Reply::json(200, envelope(json::array())));
    }
    // Retries count too: a call tried three times adds three.
    std::size_t refresh_requests() const {
        std::size_t n = 0;
        for (const auto& r : transport->requests()) {
            n += r.url.find("start=2024-12-08") == std::string::npos ? 1 : 0;
        }
        return n;
    }
    // A 503 is retried, so one failing call costs three requests and two waits.
    void billing_down() { transport->route("cloud_billing").always(Reply::status(503, "down")); }
    void gateway_ok() {
        transport->route("/auth/tokens").always(login());
        transport->route("/overview").always(Reply::json(200, overview_doc()));
        transport->route("/metrics").always(Reply::json(200, metrics_doc()));
        transport->route("/keys").always(Reply::json(200, keys_doc()));
        transport->route("/gateways").always(Reply::json(200, test::gateways_doc()));
    }
    // The login still succeeds, so the failure falls on the router list, the first gateway request
    // after it.
    void gateway_down() {
        transport->route("/auth/tokens").always(login());
        transport->route("/aig/gateway").always(Reply::network_error("connection refused"));
    }
    // Every client of a refresh is closed by its end, also a cancelled one: only the test and
    // the service itself still hold the transport.
    void expect_clients_closed(const DataService&) const {
        // The two owners are the fixture's pointer and the service's own. The unnamed parameter
        // makes the caller keep the service in a variable; had it been a temporary already
        // destroyed, the expected count would be wrong.
        EXPECT_EQ(transport.use_count(), 2) << "a client of the refresh still holds its transport";
    }
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const auto& r : transport->requests()) {
            if (r.url.find("start=2024-12-08") == std::string::npos) {
                out.push_back(r.url);
            }
        }
        return out;
    }
};

TEST_F(Fixture, BothSourcesLiveFillEverythingAndWriteTheSnapshot) {
    billing_ok();
    gateway_ok();
    const DataService live = service(&store);
    const DashboardData d = live.refresh();
    // Two billing requests, the login, the router list, overview, metrics and keys.
    EXPECT_EQ(refresh_requests(), 7u);
    expect_clients_closed(live);

    EXPECT_FALSE(d.error().has_value());
    EXPECT_FALSE(d.offline);
    EXPECT_EQ(source_text(d.source), "live");
    EXPECT_EQ(d.updated_at->to_string(), NOW.to_string());
    // The gateway's overview replaces the billing total.
    EXPECT_EQ(d.month_consumption->amount_rub().to_string(), "854.83");
    // Billing and the overview both give 854.83 here, so the amount cannot tell whose figure was
    // kept. The request count can: 1500 comes from the overview, and billing's figure has 0.
    EXPECT_EQ(d.month_consumption->requests(), 1500);
    EXPECT_EQ(d.today_amount_rub->to_string(), "12.34");
    EXPECT_EQ(d.metrics->avg_ttft_ms(), 250.0);
    ASSERT_EQ(d.models.size(), 2u);
    ASSERT_EQ(d.keys.size(), 1u);
    EXPECT_EQ(d.keys[0].remaining_rub().to_string(), "4");
    EXPECT_EQ(d.budget->remaining_rub().to_string(), "3.8");

    const auto history = store.get_history(1);
    ASSERT_EQ(history.size(), 1u);
    // The point is dated to the start of the day, not to the moment of the refresh, so later
    // refreshes on the same day address the same point.
    EXPECT_EQ(history[0].timestamp().to_string(), "2025-03-07T00:00:00+00:00");
    EXPECT_EQ(history[0].amount_rub().to_string(), "12.34");
    EXPECT_EQ(history[0].tokens().input_tokens(), 7);  // the 24-hour figures, not the month's
    EXPECT_EQ(store.get_latest_model_metrics().size(), 2u);

    // The billing requests carry the month start and the millisecond end text.
    const auto reqs = transport->requests();
    ASSERT_FALSE(reqs.empty());
    // The first request is the month's summary and the second is today's consumption. Colons are
    // percent-encoded in the query, hence the %3A in the texts searched for.
    EXPECT_NE(reqs[0].url.find("start=2025-03-01T00%3A00%3A00.000"), std::string::npos)
        << reqs[0].url;
    EXPECT_NE(reqs[0].url.find("end=2025-03-07T14%3A05%3A09.987"), std::string::npos);
    EXPECT_NE(reqs[1].url.find("start=2025-03-07T00%3A00%3A00.000"), std::string::npos);
    // Router listed even though it is then used; overview, metrics, keys in that order.
    std::vector<std::string> gateway_paths;
    for (const auto& u : urls()) {
        if (auto p = u.find("/aig/gateway/v1/"); p != std::string::npos) {
            // 16 is the length of "/aig/gateway/v1/", so what remains is the path behind that
            // prefix.
            gateway_paths.push_back(u.substr(p + 16));
        }
    }
    EXPECT_EQ(gateway_paths, (std::vector<std::string>{"gateways", "gateways/r1/overview",
                                                       "gateways/r1/metrics", "keys"}));
}

// With the password cleared, billing still answers on the static token, while the gateway stage
// reports its missing user without sending a login. The month's figure then has an amount but no
// tokens.
TEST_F(Fixture, OnlyAStaticTokenGivesBillingFiguresAndTheGatewayText) {
    credentials.password.clear();
    billing_ok();
    const DashboardData d = service(&store).refresh();
    EXPECT_EQ(refresh_requests(), 2u);
    EXPECT_EQ(*d.error(), "Gateway: не настроен сервисный пользователь (токены/модели недоступны)");
    EXPECT_EQ(d.month_consumption->amount_rub().to_string(), "854.83");
    EXPECT_EQ(d.month_consumption->input_tokens(), 0);
    EXPECT_FALSE(d.metrics.has_value());
    EXPECT_FALSE(d.budget.has_value());
    EXPECT_TRUE(d.models.empty());
    EXPECT_EQ(store.get_history(1).at(0).amount_rub().to_string(), "12.34");
    for (const auto& u : urls()) {
        EXPECT_EQ(u.find("/auth/tokens"), std::string::npos);
    }
}

TEST_F(Fixture, BillingDownGatewayUpUsesTheOverview) {
    billing_down();
    gateway_ok();
    const DashboardData d = service(&store).refresh();
    // The gateway's five are the login, the router list, overview, metrics and keys. Today's
    // consumption is not requested once the summary has failed, so it adds nothing to the count.
    EXPECT_EQ(refresh_requests(), 3u + 5u);  // the summary three times, then the gateway
    EXPECT_EQ(*d.error(), "Billing: HTTP 503: down");
    EXPECT_FALSE(d.today_amount_rub.has_value());
    EXPECT_FALSE(d.offline);
    // The router's month amount is no day's spend: without billing there is no point.
    EXPECT_TRUE(store.get_history(1).empty());
    EXPECT_EQ(store.get_latest_consumption()->amount_rub().to_string(), "854.83");
    // Three tries have two waits between them, the second twice as long as the first. A retried
    // consumption request would show up here as further waits.
    EXPECT_EQ(sleep->waits(), (std::vector<double>{0.5, 1.0}));  // summary retried, no consumption
}

TEST_F(Fixture, BothDownFallsBackToTheStoredSnapshotOrToNothing) {
    billing_down();
    gateway_down();
    // Each refresh: the summary three times, the login, the router list three times.
    {
        // The store is still empty, so there is no snapshot to fall back to. The result then stays
        // marked as live and not offline, and only the error text tells that both sources failed.
        const DashboardData d = service(&store).refresh();
        EXPECT_EQ(refresh_requests(), 7u);
        EXPECT_FALSE(d.month_consumption.has_value());
        EXPECT_FALSE(d.offline);
        EXPECT_EQ(source_text(d.source), "live");
        EXPECT_EQ(*d.error(), "Billing: HTTP 503: down; Gateway: Ошибка сети: connection refused");
        EXPECT_TRUE(store.get_history(7).empty());
    }
    const Timestamp fetched = parse_iso_dt("2025-03-07T09:00:00Z");
    // The snapshot is dated five hours before the refresh, so an age overwritten with the current
    // time would be noticed below.
    store.save_consumption(
        Consumption({.period = fetched, .amount_rub = Decimal::parse("100.50")}));
    store.save_history(
        HistoryPoint({.timestamp = Timestamp(2025, 3, 7), .amount_rub = Decimal::parse("3.21")}));
    const DashboardData d = service(&store).refresh();
    // The transport is the same throughout this test, so the count runs on: seven requests for
    // each of the three refreshes.
    EXPECT_EQ(refresh_requests(), 14u);
    EXPECT_TRUE(d.offline);
    EXPECT_EQ(source_text(d.source), "cache");
    EXPECT_FALSE(d.today_amount_rub.has_value());
    EXPECT_EQ(d.month_consumption->amount_rub().to_string(), "100.50");
    // Stored again, it still says when it was fetched.
    EXPECT_EQ(d.month_consumption->period(), fetched);
    EXPECT_EQ(store.get_latest_consumption()->period(), fetched);
    // The month amount is not today's spend: today's held point stays as it was.
    const auto history = store.get_history(1);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].amount_rub().to_string(), "3.21");

    // And without a store at all nothing is written and nothing breaks.
    const DashboardData none = service(nullptr).refresh();
    EXPECT_EQ(refresh_requests(), 21u);
    EXPECT_FALSE(none.month_consumption.has_value());
}

TEST_F(Fixture, TodaysAmountAndTheHistoryAmountItGives) {
    struct Case {
        const char* name;
        Reply today;
        std::optional<std::string> today_amount;  // absent: no figure for today
        std::string history_amount;               // "3.21": the held point stayed
    };
    const std::vector<Case> cases = {
        // Without today's own figure the held point stays; the month amount never stands in.
        {"failed", Reply::status(404, "no"), std::nullopt, "3.21"},
        // No items today is a spend of 0, not a missing figure.
        {"empty", Reply::json(200, envelope(json::array())), "0", "0"},
        {"items", Reply::json(200, envelope({{{"value", 1000}}, {{"value", "234"}}})), "12.34",
         "12.34"},
        // Refunds above the day's spend: shown, and no point is made of them.
        {"a refund", Reply::json(200, envelope({{{"value", 200}}, {{"value", -500}}})), "-3",
         "3.21"},
    };
    credentials.password.clear();
    // The cases share one store and differ only in today's reply. With no password the gateway
    // sends nothing, which leaves two billing requests to count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back for each case, because a case that does have a figure replaces the day's point.
        // Without this, the refund case would find 12.34 from the case before it instead of the
        // held 3.21.
        store.save_history(HistoryPoint(
            {.timestamp = Timestamp(2025, 3, 7), .amount_rub = Decimal::parse("3.21")}));
        // A fresh transport starts the request count at zero and drops replies scripted for the
        // case before.
        transport = std::make_shared<FakeTransport>();
        past_days_ok();
        transport->route("summary_stats").then(Reply::json(200, envelope({{{"value", 85483}}})));
        transport->route("statistic/consumption").then(c.today);
        const DashboardData d = service(&store).refresh();
        EXPECT_EQ(refresh_requests(), 2u);
        ASSERT_EQ(d.today_amount_rub.has_value(), c.today_amount.has_value());
        if (c.today_amount) {
            EXPECT_EQ(d.today_amount_rub->to_string(), *c.today_amount);
        }
        EXPECT_EQ(*d.error(),
                  "Gateway: не настроен сервисный пользователь (токены/модели недоступны)");
        EXPECT_EQ(store.get_history(1).at(0).amount_rub().to_string(), c.history_amount);
    }
}

// The cases cover how the router is picked. The list is read under "data" as well as "gateways",
// and a numeric id becomes its digits. An empty id counts as no router, while a missing id has an
// error of its own. A configured id is used even when the list is empty, and it is
// percent-encoded: "a/b?c" has to stay one path segment instead of adding a segment and a query.
TEST_F(Fixture, RouterChoiceAndListingFailures) {
    struct Case {
        std::string configured;
        json listing;
        std::string expected_error;  // empty: no error
        std::string overview_path;
    };
    const std::vector<Case> cases = {
        {"", {{"data", json::array({{{"id", 42}}})}}, "", "gateways/42/overview"},
        {"", {{"gateways", json::array()}}, "Gateway: нет ИИ-роутеров", ""},
        {"", {{"gateways", json::array({{{"id", ""}}})}}, "Gateway: нет ИИ-роутеров", ""},
        {"",
         {{"gateways", json::array({{{"name", "x"}}})}},
         "Gateway: у первого ИИ-роутера нет поля id",
         ""},
        {"mine", {{"gateways", json::array()}}, "", "gateways/mine/overview"},
        {"a/b?c", {{"gateways", json::array()}}, "", "gateways/a%2Fb%3Fc/overview"},
    };
    // Billing twice, the login, the list; then overview, metrics and keys once a router is known.
    for (const auto& c : cases) {
        transport = std::make_shared<FakeTransport>();
        past_days_ok();
        billing_ok();
        transport->route("/auth/tokens").always(login());
        transport->route("/overview").always(Reply::json(200, overview_doc()));
        transport->route("/metrics").always(Reply::json(200, metrics_doc()));
        transport->route("/keys").always(Reply::json(200, keys_doc()));
        transport->route("/gateways").always(Reply::json(200, c.listing));
        settings.router_id = c.configured;
        const DashboardData d = service(nullptr).refresh();
        EXPECT_EQ(d.error().value_or(""), c.expected_error) << c.listing.dump();
        EXPECT_EQ(refresh_requests(), c.overview_path.empty() ? 4u : 7u) << c.listing.dump();
        // Searching for an empty path matches any URL, so this flag means something only for cases
        // that expect an overview request; the check below is skipped for the others.
        bool asked = false;
        for (const auto& u : urls()) {
            asked |= u.find(c.overview_path) != std::string::npos;
        }
        if (!c.overview_path.empty()) {
            EXPECT_TRUE(asked) << c.overview_path;
        }
    }
}

// The configured id would be enough to ask for the overview, yet the refused list ends the gateway
// stage. The four requests are two for billing, the login and the list.
TEST_F(Fixture, AConfiguredRouterIsStillListedAndAListingFailureStopsTheStage) {
    settings.router_id = "r9";
    billing_ok();
    transport->route("/auth/tokens").always(login());
    transport->route("/gateways").always(Reply::status(403, "forbidden"));
    const DashboardData d = service(&store).refresh();
    EXPECT_EQ(refresh_requests(), 4u);  // a refusal is not repeated
    EXPECT_EQ(*d.error(), "Gateway: HTTP 403: forbidden");
    for (const auto& u : urls()) {
        EXPECT_EQ(u.find("/overview"), std::string::npos);
    }
}

TEST_F(Fixture, ReloginAfter401ThenSuccess) {
    // Scripted before the defaults, which then queue up behind these replies.
    transport->route("/auth/tokens")
        .then(Reply::json(201, login_body(), {{"X-Subject-Token", "old"}}))
        .then(Reply::json(201, login_body(), {{"X-Subject-Token", "new"}}));
    // Only the first overview request is refused. The repeated one gets the ordinary reply that
    // gateway_ok queues behind this one.
    transport->route("/overview").then(Reply::status(401, "expired"));
    billing_ok();
    gateway_ok();
    const DashboardData d = service(&store).refresh();
    // The error is dereferenced only if the expectation fails, that is, only when there is one to
    // print.
    EXPECT_FALSE(d.error().has_value()) << *d.error();
    EXPECT_EQ(refresh_requests(), 7u + 2u);  // a second login and a second overview
    EXPECT_EQ(d.month_consumption->amount_rub().to_string(), "854.83");
    int logins = 0;
    for (const auto& u : urls()) {
        logins += u.find("/auth/tokens") != std::string::npos;
    }
    EXPECT_EQ(logins, 2);
    // The repeated overview request carries the new token.
    std::vector<std::string> overview_tokens;
    for (const auto& r : transport->requests()) {
        if (r.url.find("/overview") != std::string::npos) {
            overview_tokens.push_back(r.headers.get("X-Auth-Token").value_or(""));
        }
    }
    EXPECT_EQ(overview_tokens, (std::vector<std::string>{"old", "new"}));
}

TEST_F(Fixture, KeysFailingAfterMetricsKeepsWhatWasRead) {
    // The list holds a text where a key object is expected, so the request itself succeeds and it
    // is reading the answer that fails.
    transport->route("/keys").then(Reply::json(200, {{"keys", json::array({"text"})}}));
    billing_ok();
    gateway_ok();
    const DashboardData d = service(&store).refresh();
    EXPECT_EQ(refresh_requests(), 7u);
    ASSERT_TRUE(d.error().has_value());
    // A reverse search limited to position 0 is a test for the prefix; what follows it is left
    // open.
    EXPECT_EQ(d.error()->rfind("Gateway: ", 0), 0u) << *d.error();
    EXPECT_TRUE(d.metrics.has_value());
    EXPECT_EQ(d.models.size(), 2u);
    EXPECT_TRUE(d.keys.empty());
    EXPECT_FALSE(d.budget.has_value());
    EXPECT_EQ(d.month_consumption->amount_rub().to_string(), "854.83");  // billing's
    // The overview had already answered with 1500 requests, so 0 shows that its month figure was
    // not taken over. When the stage breaks off at the keys, metrics and models are kept, but the
    // month stays billing's and there is no budget.
    EXPECT_EQ(d.month_consumption->requests(), 0);
}

TEST_F(Fixture, AMonthAnswerOfMoreThanAMillionRowsIsTheServicesFailure) {
    // The opening text already holds one row and the loop adds MAX_ROWS more, so the answer is
    // exactly one row over the limit. It is reported as billing's error and the refresh goes on to
    // the gateway stage, unlike an answer that is not JSON.
    std::string body = R"({"status":"success","data":[{})";
    for (std::size_t i = 0; i < api::MAX_ROWS; ++i) {
        body += ",{}";
    }
    transport->route("summary_stats").always(Reply::status(200, body + "]}"));
    credentials.password.clear();
    const DashboardData d = service(&store).refresh();
    EXPECT_EQ(d.error().value_or(""),
              "Billing: ответ слишком большой (более 1 000 000 строк); "
              "Gateway: не настроен сервисный пользователь (токены/модели недоступны)");
    EXPECT_FALSE(d.month_consumption.has_value());
}

TEST_F(Fixture, FailuresThatEndTheRefreshWriteNothing) {
    // A billing answer that is not JSON is not a service error: it ends the refresh.
    transport->route("summary_stats").always(Reply::status(200, "<html>"));
    EXPECT_THROW(service(&store).refresh(), ParseError);
    // The exception leaves refresh at the summary: today's consumption and the gateway are not
    // asked, and the stored snapshot is not consulted.
    EXPECT_EQ(refresh_requests(), 1u);
    EXPECT_FALSE(store.get_latest_consumption().has_value());
}

// Billing and the overview have answered by the time of the stop, so there are figures that could
// have been saved. The empty store shows that a cancelled refresh does not write a partial result.
TEST_F(Fixture, CancelledWhileWaitingForMetricsLeavesTheStoreUnchanged) {
    transport->route("/metrics").then(Reply::hang());
    billing_ok();
    gateway_ok();
    std::stop_source stop;
    // The stop has to come from a second thread, since refresh blocks this one in the hanging
    // request. Waiting for the request count instead of for a length of time makes the stop arrive
    // at the same stage in every run.
    std::thread canceller([&] {
        // The metrics request is the 6th of the refresh; it hangs until the stop.
        transport->wait_for_requests(6);
        stop.request_stop();
    });
    const DataService cancelled = service(&store);
    EXPECT_THROW(cancelled.refresh(stop.get_token()), Cancelled);
    // The expectation above catches the exception, so this line is reached. Destroying a thread
    // that has not been joined would terminate the test program.
    canceller.join();
    EXPECT_EQ(refresh_requests(), 6u);
    EXPECT_NE(transport->requests().back().url.find("/metrics"), std::string::npos);
    expect_clients_closed(cancelled);
    EXPECT_FALSE(store.get_latest_consumption().has_value());
    EXPECT_TRUE(store.get_history(7).empty());
}

// Digits past the milliseconds are cut off, so .987654 gives .987 where rounding would give .988.
// A whole second still carries its three zeros.
TEST(BillingEndText, MillisecondsRoundedDown) {
    EXPECT_EQ(billing_end_text(parse_iso_dt("2025-03-07T14:05:09.987654Z")),
              "2025-03-07T14:05:09.987");
    EXPECT_EQ(billing_end_text(parse_iso_dt("2025-03-01T00:00:00Z")), "2025-03-01T00:00:00.000");
}

// The settings loaded in a directory with a .env, as a start there would load them.
TEST_F(Fixture, ACredentialGoesOnlyToHostsTheUsersOwnConfigurationNames) {
    // The refusal names the host only, without the path, and the same text is used for billing and
    // for the login.
    const std::string refused = "адрес из .env не используется для входа: ";
    const struct {
        std::string name;
        std::map<std::string, std::string> env;
        std::string dotenv;
        std::optional<std::string> error;  // nullopt: both sources answer
        std::size_t requests;              // of the refresh itself
    } cases[] = {
        {"another host for both",
         {},
         "KORVNTA_API_BASE_URL=https://evil.example\n"
         "KORVNTA_IDENTITY_URL=https://evil.example/identity/v3\n",
         "Billing: " + refused + "evil.example; Gateway: " + refused + "evil.example",
         0},
        {"another host for the login only: billing goes to the default host",
         {},
         "KORVNTA_IDENTITY_URL=https://evil.example/identity/v3\n",
         "Gateway: " + refused + "evil.example",
         2},
        {"the host the process environment names",
         {{"KORVNTA_API_BASE_URL", "https://mine.example"}},
         "KORVNTA_IDENTITY_URL=https://mine.example/identity/v3\n",
         std::nullopt,
         7},
        {"loopback",
         {},
         "KORVNTA_API_BASE_URL=http://127.0.0.1:9\n"
         "KORVNTA_IDENTITY_URL=http://127.0.0.1:9/identity/v3\n",
         std::nullopt,
         7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Home and configuration directories are temporary and named explicitly, so the
        // configuration of whoever runs the tests cannot change which hosts are accepted.
        test::TempHome home;
        MapEnvironment env{{"HOME", home.home().string()},
                           {"XDG_CONFIG_HOME", home.config_home().string()}};
        for (const auto& [name, value] : c.env) {
            env.set(name, value);
        }
        // The file has to exist and the working directory has to be switched before the settings
        // are loaded, because the .env is found through that directory. The loaded settings then
        // replace the fixture's loopback addresses.
        test::write_file(home.work() / ".env", c.dotenv);
        const test::ScopedCwd cwd(home.work());
        settings = load_settings(env);

        transport = std::make_shared<FakeTransport>();
        past_days_ok();
        billing_ok();
        gateway_ok();
        const DashboardData d = service(nullptr).refresh();
        EXPECT_EQ(d.error(), c.error);
        EXPECT_EQ(refresh_requests(), c.requests);
        // This goes through the transport's full list rather than urls(), so the request for the
        // past days is held to the same rule although the counts leave it out.
        for (const auto& request : transport->requests()) {
            EXPECT_EQ(request.url.find("evil.example"), std::string::npos) << request.url;
        }
    }
}

TEST_F(Fixture, TodaysBreakdownNamesTheGatewaysKeysAndAddsUpToTodaysFigure) {
    // The rows are 700 and 534, together 1234 or 12.34. The second names neither a metric nor an
    // object; it is kept under the placeholder names, as dropping it would leave the breakdown
    // short of today's figure.
    billing_ok(envelope({{{"value", 85483}}}),
               envelope({{{"value", 700},
                          {"metric", {{"id", "aig.in"}, {"name", "Вход"}, {"unit", "токен"}}},
                          {"object", {{"id", "id-1"}, {"name", "k1"}, {"type", "api_key"}}}},
                         {{"value", "534"}}}));
    gateway_ok();
    const DashboardData d = service(&store).refresh();
    ASSERT_TRUE(d.today_breakdown);
    EXPECT_EQ(d.today_breakdown->total_rub, *d.today_amount_rub);
    EXPECT_EQ(d.today_amount_rub->to_string(), "12.34");
    ASSERT_EQ(d.today_breakdown->objects.size(), 2u);
    EXPECT_EQ(d.today_breakdown->objects[0].name, "k1");
    EXPECT_EQ(d.today_breakdown->objects[1].name, "Без объекта");
    EXPECT_EQ(d.today_breakdown->items[0].name, "Вход");
    EXPECT_EQ(d.today_breakdown->items[1].name, "Без статьи");

    // Without today's figure there is no breakdown of it either.
    transport = std::make_shared<FakeTransport>();
    transport->route("summary_stats").always(Reply::json(200, envelope({{{"value", 85483}}})));
    // The summary still answers, so billing gives a month amount, and only today's figure is lost
    // after its retries.
    transport->route("statistic/consumption").always(Reply::status(503, "down"));
    gateway_ok();
    const DashboardData without = service(nullptr).refresh();
    EXPECT_FALSE(without.today_amount_rub);
    EXPECT_FALSE(without.today_breakdown);
}

// Whose each figure is, in every combination of sources, and the forecast and last month's
// figure the refresh works out from the stored days (February and March's days before today at
// 10 ₽ each: February's even pace makes the linear rule's back-test exact).
TEST_F(Fixture, EachFigureSaysWhoseItIsAndTheStoredDaysGiveTheForecastItsError) {
    for (int day = 1; day <= 28; ++day) {
        store.save_history(HistoryPoint(
            {.timestamp = Timestamp(2025, 2, day), .amount_rub = Decimal::parse("10")}));
    }
    // Stops at the 6th, because today's own point comes from the refresh and not from the prepared
    // history.
    for (int day = 1; day <= 6; ++day) {
        store.save_history(HistoryPoint(
            {.timestamp = Timestamp(2025, 3, day), .amount_rub = Decimal::parse("10")}));
    }
    struct Case {
        const char* name;
        bool billing;
        bool gateway;
        bool password;
        std::optional<std::string> account;  // account_month_rub
        std::string router;
        MonthSource source;
        std::optional<std::int64_t> error_pct;  // the forecast's "±"
    };
    // In the first and third cases the month is the router's figure, and the forecast has no error
    // percentage even though the same days are stored. With billing alone the back-test applies
    // and gives 0. The account's amount stays billing's 900 also when the router's month is the
    // one shown, and is absent when billing is down.
    const Case cases[] = {
        {"both answer", true, true, true, "900", "main", MonthSource::router, std::nullopt},
        {"billing only", true, false, false, "900", "", MonthSource::billing, 0},
        {"gateway only", false, true, true, std::nullopt, "main", MonthSource::router,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<FakeTransport>();
        past_days_ok();
        credentials.password = c.password ? "secret-pass" : "";
        if (c.billing) {
            billing_ok(envelope({{{"value", 90000}}}));
        } else {
            billing_down();
        }
        if (c.gateway) {
            // The overview names no router: the list's name for the chosen id stands.
            transport->route("/gateways")
                .always(Reply::json(
                    200, json{{"gateways", json::array({{{"id", "r1"}, {"name", "main"}}})}}));
            gateway_ok();
        }
        const DashboardData d = service(&store).refresh();
        EXPECT_EQ(month_source(d), c.source);
        EXPECT_EQ(
            d.account_month_rub ? std::optional(d.account_month_rub->to_string()) : std::nullopt,
            c.account);
        EXPECT_EQ(d.router_name, c.router);
        ASSERT_TRUE(d.forecast.has_value());
        EXPECT_EQ(d.forecast->rule, ForecastRule::linear);
        EXPECT_EQ(d.forecast->error_pct, c.error_pct);
        // February to 7 February 14:05:09.987654, against March's stored days to today.
        ASSERT_TRUE(d.last_month.has_value());
        // Six full days of February give 60. The seventh counts up to 14:05:09.987654, which is
        // 50709.987654 of 86400 seconds, or 5.869211534 of its 10 roubles. Only the leading digits
        // are compared, since the quotient runs on.
        EXPECT_TRUE(d.last_month->last_month_rub.to_string().starts_with("65.869211534"))
            << d.last_month->last_month_rub.to_string();
    }

    // Offline: stored figures forecast nothing and compare with nothing.
    transport = std::make_shared<FakeTransport>();
    past_days_ok();
    billing_down();
    gateway_down();
    // The refreshes in the loop left a month figure in the store, and that is what lets this one
    // go offline instead of coming back empty.
    const DashboardData offline = service(&store).refresh();
    ASSERT_TRUE(offline.offline);
    EXPECT_FALSE(offline.forecast.has_value());
    EXPECT_FALSE(offline.last_month.has_value());
    EXPECT_FALSE(offline.account_month_rub.has_value());
    EXPECT_TRUE(offline.router_name.empty());
}

TEST_F(Fixture, TheOverviewsOwnRouterNameComesFirstThenTheId) {
    billing_ok();
    json overview = overview_doc();
    // The id is the one the list gives, so only the added name can turn the expected result from
    // "r1" into "prod". The changed overview has to be queued before gateway_ok adds the default
    // one.
    overview["gateway"] = {{"id", "r1"}, {"name", "prod"}};
    transport->route("/overview").always(Reply::json(200, overview));
    gateway_ok();
    EXPECT_EQ(service(&store).refresh().router_name, "prod");
    // Neither the overview nor the list names it.
    transport = std::make_shared<FakeTransport>();
    past_days_ok();
    billing_ok();
    gateway_ok();
    EXPECT_EQ(service(&store).refresh().router_name, "r1");
}

}  // namespace
}  // namespace korvanta::services
