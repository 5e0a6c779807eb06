/*
 * Drives GatewayClient against a scripted transport and checks both the requests it sends and the
 * documents or exceptions it makes from the answers. Login calls and gateway calls go through one
 * transport but draw on separate scripts, so a test queues its answers, builds a client, calls it
 * and then reads the recorded requests back. The token comes from an IamTokenManager over that
 * same transport, which is why logins can be counted from the same record. The later tests follow
 * an answer further, through error detection, token masking and the parsers in services.
 */
#include "core/api/gateway.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/services/interpret.hpp"
#include "support/fake_transport.hpp"

namespace korvanta::api {
namespace {

using nlohmann::json;
using test::FakeSleep;
using test::FakeTransport;
using test::Reply;

// A login answer with the given token, valid for a day.
Reply login(const std::string& token) {
    // The token travels in the X-Subject-Token header, while the body gives only its expiry. With
    // an expiry in the year 2999 the token does not run out during a test, so a second login here
    // is caused by a 401 and not by time.
    return Reply::json(201, {{"token", {{"expires_at", "2999-01-01T00:00:00Z"}}}},
                       Headers{{"X-Subject-Token", token}});
}

// gtest makes a new fixture object for each test, so queued answers and recorded requests do not
// pass from one test to the next.
class GatewayTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeSleep> sleep = std::make_shared<FakeSleep>();
    // Both references are taken from the transport built just above, so these members must stay
    // declared after it. They keep pointing at that first transport: a test that puts another one
    // into `transport` has to ask the new one for its routes, as the 401 test does.
    FakeTransport::Script& iam = transport->route("/auth/tokens");
    FakeTransport::Script& gw = transport->route("/aig/gateway/v1/");

    // Reads `transport` and `sleep` at the moment of the call, so a test that swaps the transport
    // must do it before building the client. Each call also makes a token manager of its own;
    // tests that count logins over several requests therefore keep one client in a variable.
    GatewayClient gateway(std::string base = "https://gw.example") {
        Settings settings;
        settings.identity_url = "https://iam.example/v3";
        Credentials credentials;
        credentials.service_user = "svc";
        credentials.password = "service-password";
        credentials.project_id = "proj-1";
        credentials.domain_id = "acc-7";
        auto manager =
            std::make_shared<IamTokenManager>(IamClient(settings, credentials, transport));
        ClientOptions options;
        options.transport = transport;
        options.sleep = sleep;
        return GatewayClient(std::move(base), manager, "proj-1", "acc-7", std::move(options));
    }
    std::vector<HttpRequest> gateway_requests() const {
        std::vector<HttpRequest> out;
        for (auto& r : transport->requests()) {
            // The login URL built from identity_url has no "/aig/" in it, so this text alone tells
            // the two kinds of request apart. The order of sending is kept, which lets tests use
            // sent[0] and sent[1].
            if (r.url.find("/aig/") != std::string::npos) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Whatever is not a gateway request counts as a login: three recorded requests with two to the
    // gateway give one login. The subtraction cannot go below zero because the second list is
    // picked from the first.
    std::size_t logins() const { return transport->requests().size() - gateway_requests().size(); }
};

TEST_F(GatewayTest, EveryRequestCarriesTokenAndProjectHeaders) {
    iam.then(login("tok-1"));
    gw.always(Reply::json(200, json::object()));
    // The base ends in a slash here and in most other tests does not; the URLs expected below have
    // a single slash after the host, so joining must not double it.
    auto client = gateway("https://gw.example/");
    client.list_gateways();
    client.list_keys();
    EXPECT_EQ(logins(), 1u);
    const auto sent = gateway_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].url, "https://gw.example/aig/gateway/v1/gateways");
    EXPECT_EQ(sent[1].url, "https://gw.example/aig/gateway/v1/keys");
    for (const auto& r : sent) {
        EXPECT_EQ(r.method, "GET");
        // items() is compared as an ordered list of pairs, so an extra header, a missing one or a
        // changed order fails the test. The one domain id, acc-7, fills both the Id and the Name
        // header.
        EXPECT_EQ(r.headers.items(), (std::vector<std::pair<std::string, std::string>>{
                                         {"X-Auth-Token", "tok-1"},
                                         {"X-Project-Id", "proj-1"},
                                         {"X-Project-Domain-Id", "acc-7"},
                                         {"X-Project-Domain-Name", "acc-7"},
                                         {"X-Roles", "reader"},
                                         {"Content-Type", "application/json"},
                                     }));
    }
}

TEST_F(GatewayTest, RouterIdIsOneEscapedPathSegment) {
    iam.then(login("tok-1"));
    gw.always(Reply::json(200, json::object()));
    auto client = gateway();
    // Letters, digits and the four marks - _ . ~ are unreserved in URLs and stay as they are.
    client.get_overview("rt-1_a.b~");
    // Unescaped, this id would climb out of gateways/ and add a query and a fragment. With / ? = #
    // written as %2F %3F %3D %23 it stays one path segment, and the dots are harmless without a
    // bare slash beside them.
    client.get_metrics("../keys?x=1#y");
    // Escaping works on UTF-8 bytes: each Cyrillic letter is two bytes and gives two escapes, so
    // the first one becomes %D1%80, and the space becomes %20 rather than a plus.
    client.get_overview("роутер 1");
    const auto sent = gateway_requests();
    EXPECT_EQ(sent[0].url, "https://gw.example/aig/gateway/v1/gateways/rt-1_a.b~/overview");
    EXPECT_EQ(sent[1].url,
              "https://gw.example/aig/gateway/v1/gateways/..%2Fkeys%3Fx%3D1%23y/metrics");
    EXPECT_EQ(sent[2].url,
              "https://gw.example/aig/gateway/v1/gateways/"
              "%D1%80%D0%BE%D1%83%D1%82%D0%B5%D1%80%201/overview");
}

TEST_F(GatewayTest, UnauthorizedLogsInAgainAndRepeatsOnce) {
    struct Case {
        const char* name;
        std::vector<Reply> answers;
        // Counts of requests to the gateway and to the login route. Only a 401 raises both from 1
        // to 2; a second refusal ends the call with the status of the last answer, so 401 followed
        // by 403 reports 403.
        std::size_t gets;
        std::size_t logins;
        std::optional<int> error_status;  // absent: success
    };
    const std::vector<Case> cases = {
        {"401 then 200",
         {Reply::status(401), Reply::json(200, {{"data", json::array()}})},
         2,
         2,
         std::nullopt},
        {"401 twice", {Reply::status(401), Reply::status(401)}, 2, 2, 401},
        {"401 then 403", {Reply::status(401), Reply::status(403)}, 2, 2, 403},
        {"403", {Reply::status(403)}, 1, 1, 403},
        {"404", {Reply::status(404)}, 1, 1, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new transport for each case, because some cases leave answers unused: the plain 403
        // case takes only tok-1, and the waiting tok-2 would otherwise be handed to the next case.
        transport = std::make_shared<FakeTransport>();
        auto& iam_route = transport->route("/auth/tokens");
        iam_route.then(login("tok-1")).then(login("tok-2"));
        auto& gw_route = transport->route("/aig/");
        for (const auto& a : c.answers) {
            gw_route.then(a);
        }
        auto client = gateway();
        // Stays empty when list_gateways returns, so one comparison covers both success and the
        // expected status.
        std::optional<int> status;
        try {
            client.list_gateways();
        } catch (const GatewayApiError& e) {
            status = e.status_code;
        }
        EXPECT_EQ(status, c.error_status);
        const auto sent = gateway_requests();
        EXPECT_EQ(sent.size(), c.gets);
        EXPECT_EQ(logins(), c.logins);
        EXPECT_EQ(sent.front().headers.get("X-Auth-Token"), "tok-1");
        // The repeat must carry the token of the second login. Sending the cached tok-1 again
        // would only earn another 401.
        if (sent.size() == 2) {
            EXPECT_EQ(sent.back().headers.get("X-Auth-Token"), "tok-2");
        }
        // Logging in again is not a back-off retry, so the repeat goes out without a wait.
        EXPECT_TRUE(sleep->waits().empty());
    }
}

// When the login after a 401 fails, the caller sees the IamAuthError itself and not a
// GatewayApiError for the 401 before it. The gateway request is not repeated, since there is no
// new token to send.
TEST_F(GatewayTest, FailedReloginPropagatesUnchanged) {
    iam.then(login("tok-1")).then(Reply::status(500, "iam down"));
    gw.then(Reply::status(401));
    auto client = gateway();
    try {
        client.list_keys();
        FAIL() << "accepted";
    } catch (const IamAuthError& e) {
        EXPECT_STREQ(e.what(), "IAM: HTTP 500: iam down");
    }
    EXPECT_EQ(gateway_requests().size(), 1u);
}

// The token is fetched before the gateway request is sent, so a failed login leaves the gateway
// untouched.
TEST_F(GatewayTest, LoginFailureMeansNoGatewayRequest) {
    iam.then(Reply::network_error("no route"));
    auto client = gateway();
    EXPECT_THROW(client.list_gateways(), IamAuthError);
    EXPECT_EQ(gateway_requests().size(), 0u);
}

TEST_F(GatewayTest, RetriesOfServerErrorsComeFromRequestLayer) {
    iam.then(login("tok-1"));
    gw.then(Reply::status(503))
        .then(Reply::network_error("reset"))
        .then(Reply::json(200, json::object()));
    EXPECT_EQ(gateway().list_models(), json::array());
    EXPECT_EQ(sleep->waits(), (std::vector<double>{0.5, 1.0}));
    EXPECT_EQ(logins(), 1u);
}

// A 200 answer can still be a failure through its error member. Empty values (null, "", false, 0,
// 0.0, [] and {}) do not count as one; other values become the message, texts as they are and the
// rest as JSON with Cyrillic left readable. The text is cut to 300 characters after the prefix, so
// 500 letters e leave 300.
TEST_F(GatewayTest, ErrorMemberRule) {
    struct Case {
        json error;
        std::optional<std::string> message;  // absent: the document is returned
    };
    const std::vector<Case> cases = {
        {"quota", "Gateway API: quota"},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {false, std::nullopt},
        {0, std::nullopt},
        {0.0, std::nullopt},
        {json::array(), std::nullopt},
        {json::object(), std::nullopt},
        {true, "Gateway API: true"},
        {7, "Gateway API: 7"},
        {{{"code", 5}, {"text", "лимит"}}, R"(Gateway API: {"code":5,"text":"лимит"})"},
        {std::string(500, 'e'), "Gateway API: " + std::string(300, 'e')},
    };
    iam.then(login("tok-1"));
    auto client = gateway();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.dump());
        // The document also holds a gateways list, so the comparison below shows that an answer
        // with an empty error comes back whole.
        const json document = {{"error", c.error}, {"gateways", json::array({1})}};
        gw.then(Reply::json(200, document));
        try {
            EXPECT_EQ(client._get("/aig/gateway/v1/gateways"), document);
            EXPECT_FALSE(c.message);
        } catch (const GatewayApiError& e) {
            EXPECT_EQ(e.what(), c.message.value_or("(returned)"));
            // The HTTP exchange itself succeeded, so an error found in the body carries no status.
            EXPECT_FALSE(e.status_code);
        }
    }
}

// A data member wins as soon as it is present, even when it is null: the caller then gets null and
// not the gateways list. Without data the list's own member is used, and without either the result
// is an empty array. The picked value is not checked for being a list, as the text "odd" shows.
TEST_F(GatewayTest, ListsArePickedFromDataThenTheirOwnMember) {
    struct Case {
        json document;
        json gateways;
    };
    const std::vector<Case> cases = {
        {{{"data", {{{"id", "a"}}, {{"id", "b"}}}},
          {"gateways", {{{"id", "c"}}, {{"id", "d"}}, {{"id", "e"}}}}},
         {{{"id", "a"}}, {{"id", "b"}}}},
        {{{"data", nullptr}, {"gateways", {{{"id", "c"}}}}}, nullptr},
        {{{"gateways", {{{"id", "c"}}}}}, {{{"id", "c"}}}},
        {{{"keys", {1}}}, json::array()},
        {json::object(), json::array()},
        {{{"gateways", "odd"}}, "odd"},
    };
    iam.then(login("tok-1"));
    auto client = gateway();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document.dump());
        gw.then(Reply::json(200, c.document));
        EXPECT_EQ(client.list_gateways(), c.gateways);
    }
    // Each call looks for its own member name, keys or models. In the cases above list_gateways
    // ignored a keys member and returned an empty array.
    gw.then(Reply::json(200, {{"keys", {{{"name", "k"}}}}}))
        .then(Reply::json(200, {{"models", {1, 2}}}));
    EXPECT_EQ(client.list_keys(), json({{{"name", "k"}}}));
    EXPECT_EQ(client.list_models(), json({1, 2}));
}

TEST_F(GatewayTest, WrappersHoldWholeObjectDocuments) {
    iam.then(login("tok-1"));
    const json overview = {{"budget", {{"limit", 5}}}, {"totals", {{"requests", 3}}}};
    // One answer for each of the four calls below, in their order; adding or moving a call means
    // changing this queue too.
    gw.then(Reply::json(200, json::object()))
        .then(Reply::json(200, overview))
        .then(Reply::json(200, json::array()))
        .then(Reply::json(200, "text"));
    auto client = gateway();
    EXPECT_EQ(client.get_overview("r").raw, json::object());
    EXPECT_EQ(client.get_metrics("r").raw, overview);
    // An array or a bare text is valid JSON but not an object, so it is refused as a
    // ValidationError. The wrapper's constructor applies the same rule when it is called directly,
    // and without an argument it holds an empty object.
    EXPECT_THROW(client.get_overview("r"), ValidationError);
    EXPECT_THROW(client.list_gateways(), ValidationError);
    EXPECT_THROW(RouterMetrics(json(5)), ValidationError);
    EXPECT_EQ(RouterOverview().raw, json::object());
}

TEST_F(GatewayTest, WholeNumbersBeyond64BitsStayExact) {
    iam.then(login("tok-1"));
    // Written as raw text, since these numbers exceed the largest unsigned 64-bit value, about
    // 1.8e19, and no C++ integer literal could hold them. A reader that fell back to double would
    // keep only about 16 digits.
    gw.then(Reply::status(200, R"({"totals":{"cost_rub_nano":123456789012345678901},)"
                               R"("budget":{"spend_limit_rub_nano":1000000000000000000000000,)"
                               R"("spend_rub_nano":123456789012345678901}})"))
        .then(Reply::status(200, R"({"data":[{"name":"k","budget":)"
                                 R"({"spend_limit_rub_nano":98765432109876543210987}}]})"));
    auto client = gateway();
    const RouterOverview overview = client.get_overview("r");
    // Amounts are in billionths of a rouble, so the point goes nine digits from the right:
    // 123456789012345678901 becomes 123456789012.345678901.
    EXPECT_EQ(services::parse_overview(overview.raw, Timestamp()).amount_rub().to_string(),
              "123456789012.345678901");
    const auto budget = services::parse_budget(overview.raw);
    ASSERT_TRUE(budget.has_value());
    // The limit less the spend: 10^24 - 123456789012345678901 = 999876543210987654321099, shown
    // with nine decimals.
    EXPECT_EQ(budget->remaining_rub().to_string(), "999876543210987.654321099");
    const auto keys = services::parse_keys(client.list_keys());
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].spend_limit_rub().to_string(), "98765432109876.543210987");
}

// The token a server echoes into a document is masked wherever the document's texts go on
// (names on screens, values in failure messages), not only in the error member.
TEST_F(GatewayTest, EchoedTokenIsMaskedInTheDocumentsHandedOn) {
    const std::string token = "tok-" + std::string(250, 'z');
    iam.then(login(token));
    // The token stands inside a longer text, as a whole value and as a bare list item. Masking has
    // to walk the document and replace the match in each, keeping the "k " in front of the first.
    gw.then(Reply::json(200, {{"keys", {{{"name", "k " + token}, {"prefix", token}}, token}}}));
    const json keys = gateway().list_keys();
    EXPECT_EQ(keys, json({{{"name", "k ***"}, {"prefix", "***"}}, "***"}));
    try {
        // The second item is a text where an object is expected, so the parser quotes it in its
        // message. It can quote only what the client handed on, which is the mask; the index in
        // keys[1] counts from zero.
        services::parse_keys(keys);
        FAIL() << "accepted";
    } catch (const services::InterpretError& e) {
        EXPECT_STREQ(e.what(), "keys[1]: ожидался объект, получено '***'");
    }
}

TEST_F(GatewayTest, BodyThatIsNotJsonIsParseError) {
    iam.then(login("tok-1"));
    gw.then(Reply::status(200, "<html>"));
    try {
        gateway().list_gateways();
        FAIL() << "accepted";
    } catch (const KorvantaApiError&) {
        FAIL() << "service error";
    } catch (const ParseError& e) {
        EXPECT_STREQ(e.what(), "Ответ Gateway API: некорректный JSON (ошибка около байта 1)");
    }
}

TEST_F(GatewayTest, TokenTravelsOnlyOverTlsAndStaysOutOfMessages) {
    try {
        // Plain http to a host elsewhere is refused before the login, so neither the password nor
        // a token leaves the program.
        gateway("http://gw.example").list_gateways();
        FAIL() << "accepted";
    } catch (const GatewayApiError& e) {
        EXPECT_STREQ(e.what(), "api_base_url должен начинаться с https://: http://gw.example");
    }
    EXPECT_EQ(transport->request_count(), 0u);  // not even a login

    iam.then(login("tok-secret-1"));
    gw.then(Reply::status(400, "bad header X-Auth-Token: tok-secret-1"))
        .then(Reply::json(200, {{"error", "token tok-secret-1 is revoked"}}));
    // Plain http is accepted for the loopback address. The two calls then take the two ways a
    // server can echo the token: in the body of an HTTP error and in the error member of a 200
    // answer.
    auto client = gateway("http://127.0.0.1:1");
    try {
        client.list_keys();
        FAIL() << "accepted";
    } catch (const GatewayApiError& e) {
        EXPECT_STREQ(e.what(), "HTTP 400: bad header X-Auth-Token: ***");
    }
    try {
        client.list_keys();
        FAIL() << "accepted";
    } catch (const GatewayApiError& e) {
        EXPECT_STREQ(e.what(), "Gateway API: token *** is revoked");
    }
}

}  // namespace
}  // namespace korvanta::api
