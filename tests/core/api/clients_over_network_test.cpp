// The clients over the real libcurl transport against in-process servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "core/api/billing.hpp"
#include "core/api/gateway.hpp"
#include "core/errors.hpp"
#include "support/fake_transport.hpp"
#include "support/tempdir.hpp"
#include "support/test_server.hpp"

namespace korvanta::api {
namespace {

using korvanta::test::FakeSleep;
using korvanta::test::TestCertificates;
using korvanta::test::TestServer;
using korvanta::test::Tls;

// A proxy set in the developer's environment would carry these loopback requests elsewhere.
[[maybe_unused]] const bool PROXIES_CLEARED = [] {
    // This initializer of a namespace-scope constant runs at program start, so the environment is
    // settled before a test builds a transport.
    test::clear_proxy_variables();
    return true;
}();

TEST(ClientsOverNetwork, BillingSummaryOverTlsWithRetry) {
    TestServer server(Tls::on);
    // Atomic because the handler increments it on a server thread while the test thread reads it.
    // The plain `seen` is written before the reply goes out and read after the client has that
    // reply.
    std::atomic<int> calls = 0;
    httplib::Request seen;
    server.http().Get("/v1/cloud_billing/statistic/summary_stats",
                      [&](const httplib::Request& request, httplib::Response& reply) {
                          seen = request;
                          // The postfix increment gives 0 on the first request, which gets the
                          // 503, and 1 on the retry, which gets the data.
                          if (calls++ == 0) {
                              reply.status = 503;
                              reply.set_content("busy", "text/plain");
                              return;
                          }
                          // The sum takes a JSON number, a decimal written as a string and an
                          // entry with no value: 100 + 50.5 + nothing = 150.5.
                          reply.set_content(
                              R"({"status":"success","data":[{"value":100},{"value":"50.5"},{}]})",
                              "application/json; charset=utf-8");
                      });
    server.start();

    CurlOptions curl;
    curl.ca_file = TestCertificates::get().ca_file;
    ClientOptions options;
    options.transport = make_curl_transport(curl);
    // The test keeps its own shared pointer because `options` is moved into the client, and the
    // recorded waits are read afterwards.
    auto sleep = std::make_shared<FakeSleep>();
    options.sleep = sleep;
    BillingClient client(server.url("/"), "tls-token", std::move(options));
    EXPECT_EQ(client.get_summary("2025-03-01", "2025-03-07T14:05:09.987").to_string(), "150.5");
    client.aclose();

    EXPECT_EQ(calls, 2);
    // One failed attempt means one wait, of half a second, handed to the fake sleeper instead of
    // being slept.
    EXPECT_EQ(sleep->waits(), std::vector<double>{0.5});
    EXPECT_EQ(seen.get_header_value("X-Token"), "tls-token");
    // Each request overwrites `seen`, so these checks look at the retry, which must carry the same
    // token and query as a first attempt. A bare date becomes midnight with milliseconds, while a
    // full timestamp passes through unchanged.
    EXPECT_EQ(seen.get_param_value("start"), "2025-03-01T00:00:00.000");
    EXPECT_EQ(seen.get_param_value("end"), "2025-03-07T14:05:09.987");
    EXPECT_EQ(seen.get_param_value("items_count_period_group_type"), "all");
}

TEST(ClientsOverNetwork, ErrorBodyInDeclaredCharset) {
    TestServer server;
    server.http().Get("/v1/cloud_billing/statistic/consumption", [](const httplib::Request&,
                                                                    httplib::Response& reply) {
        reply.status = 400;
        // These bytes are not valid UTF-8, so the expected text below can match only if the
        // charset named in the header was used to decode them.
        reply.set_content("\xcd\xe5\xe2\xe5\xf0\xed\xfb\xe9 \xe7\xe0\xef\xf0\xee\xf1",
                          "text/plain; charset=windows-1251");
    });
    server.start();
    BillingClient client(server.url("/"), "t");
    try {
        client.get_consumption("2025-03-07", "2025-03-07T10:00:00.000");
        FAIL() << "accepted";
    } catch (const BillingApiError& e) {
        EXPECT_STREQ(e.what(), "HTTP 400: Неверный запрос");
        EXPECT_EQ(e.status_code, 400);
    }
}

TEST(ClientsOverNetwork, GatewayLogsInAgainAfterUnauthorized) {
    TestServer server;
    std::atomic<int> logins = 0;
    server.http().Post("/v3/auth/tokens", [&](const httplib::Request&, httplib::Response& reply) {
        // Numbering the tokens lets the gateway handler tell the first login (tok-1) from the
        // second (tok-2).
        ++logins;
        reply.status = 201;
        reply.set_header("x-subject-token", "tok-" + std::to_string(logins.load()));
        // The expiry lies centuries ahead, so the second login can come only from the 401, not
        // from a token that ran out.
        reply.set_content(R"({"token":{"expires_at":"2999-01-01T00:00:00.000000Z"}})",
                          "application/json");
    });
    server.http().Get("/aig/gateway/v1/gateways",
                      [](const httplib::Request& request, httplib::Response& reply) {
                          // tok-1 is refused, so the list arrives only if the client drops that
                          // token, logs in again and repeats the request with tok-2.
                          if (request.get_header_value("X-Auth-Token") != "tok-2") {
                              reply.status = 401;
                              return;
                          }
                          reply.set_content(R"({"gateways":[{"id":"rt-1"}]})", "application/json");
                      });
    server.start();

    Settings settings;
    settings.identity_url = server.url("/v3");
    Credentials credentials;
    credentials.service_user = "svc";
    credentials.password = "network-test-password";
    auto tokens = std::make_shared<IamTokenManager>(IamClient(settings, credentials));
    GatewayClient client(server.url("/"), tokens, "proj", "acc");
    EXPECT_EQ(client.list_gateways(), nlohmann::json::parse(R"([{"id":"rt-1"}])"));
    // Exactly two: the initial login and the one forced by the 401. A third would mean the fresh
    // token was not reused.
    EXPECT_EQ(logins, 2);
}

}  // namespace
}  // namespace korvanta::api
