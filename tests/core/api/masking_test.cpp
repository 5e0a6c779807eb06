// No message made from a server's answer shows a secret: not cut in two by the length limit,
// not escaped the way the server's JSON writer put it, not when the secret is short.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/api/auth.hpp"
#include "core/api/billing.hpp"
#include "core/api/gateway.hpp"
#include "support/fake_transport.hpp"

namespace korvanta::api {
namespace {

using nlohmann::json;
using test::FakeSleep;
using test::FakeTransport;
using test::Reply;

// The message of whatever `run` throws.
std::string message_of(const std::function<void()>& run) {
    // A call that does not throw gives "(no failure)", which starts with none of the builders'
    // prefixes, so the prefix check in the test reports it.
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

ClientOptions options(const std::shared_ptr<FakeTransport>& transport) {
    ClientOptions o;
    o.transport = transport;
    o.sleep = std::make_shared<FakeSleep>();
    return o;
}

// One message builder: the secret it knows and the text a server answered with give the
// message the user reads.
struct Builder {
    const char* name;
    // What the program itself puts before the server's text. The 300-character limit is counted
    // from its end.
    std::string prefix;
    std::function<std::string(const std::string& secret, const std::string& answer)> message;
};

const std::vector<Builder>& builders() {
    // Each builder makes its own transport and client on every call, so the cases cannot use up
    // one another's answers. The secret reaches the client in different ways: as the billing key,
    // as the service user's password, or as the token a login returns.
    static const std::vector<Builder> all = {
        {"request layer", "HTTP 400: ",
         [](const std::string& secret, const std::string& answer) {
             auto transport = std::make_shared<FakeTransport>();
             transport->then(Reply::status(400, answer));
             BillingClient client("https://billing.example", secret, options(transport));
             return message_of([&] { client.get_summary("2025-03-01", "2025-03-02"); });
         }},
        {"billing", "Billing API: ",
         [](const std::string& secret, const std::string& answer) {
             auto transport = std::make_shared<FakeTransport>();
             // The HTTP status is 200, so the request layer lets the answer through and the
             // message is made from the detail member of the billing document.
             transport->then(Reply::json(200, {{"status", "error"}, {"detail", answer}}));
             BillingClient client("https://billing.example", secret, options(transport));
             return message_of([&] { client.get_summary("2025-03-01", "2025-03-02"); });
         }},
        {"identity", "IAM: HTTP 400: ",
         [](const std::string& secret, const std::string& answer) {
             auto transport = std::make_shared<FakeTransport>();
             transport->then(Reply::status(400, answer));
             Settings settings;
             settings.identity_url = "https://iam.example/v3";
             Credentials credentials;
             credentials.service_user = "svc";
             credentials.password = secret;
             IamClient client(settings, credentials, transport);
             return message_of([&] { client.get_token(); });
         }},
        {"gateway", "Gateway API: ",
         [](const std::string& secret, const std::string& answer) {
             auto transport = std::make_shared<FakeTransport>();
             // The gateway client learns its secret only from the X-Subject-Token header of this
             // login, hence the two routes. The password below is a different text, so masking it
             // alone would not pass the test.
             transport->route("/auth/tokens")
                 .then(Reply::json(201, {{"token", {{"expires_at", "2999-01-01T00:00:00Z"}}}},
                                   Headers{{"X-Subject-Token", secret}}));
             transport->route("/aig/").then(Reply::json(200, {{"error", answer}}));
             Settings settings;
             settings.identity_url = "https://iam.example/v3";
             Credentials credentials;
             credentials.service_user = "svc";
             credentials.password = "service-password";
             auto tokens =
                 std::make_shared<IamTokenManager>(IamClient(settings, credentials, transport));
             GatewayClient client("https://gw.example", tokens, "proj", "dom", options(transport));
             return message_of([&] { client.list_keys(); });
         }},
    };
    return all;
}

TEST(Masking, NoMessageShowsASecret) {
    std::string long_token = "tok-";
    // Whole blocks of eight overshoot to 252 characters (4 + 31 * 8), and the resize then cuts the
    // token to exactly 250.
    while (long_token.size() < 250) {
        long_token += "Zq7Xw9Vb";
    }
    long_token.resize(250);

    struct Case {
        const char* name;
        std::string secret;
        std::string answer;
        std::vector<std::string> leaks;  // none of these may appear
        std::vector<std::string> kept;   // the rest of the answer still reads
    };
    // In the first case the token begins after 61 characters and ends at 311. Cutting at 300 first
    // would leave 239 characters of it, which no longer match the secret, so masking must come
    // before the cut. In the second the same password appears with two JSON spellings of its quote
    // and backslash. In the third only the complete quoted value is masked, because replacing each
    // p1 would also spoil p1x.
    std::vector<Case> cases = {
        {"across character 300",
         long_token,
         R"({"error":{"code":400,"message":"Invalid header X-Auth-Token: )" + long_token + " " +
             std::string(400, '.') + R"("}})",
         {},
         {"Invalid header X-Auth-Token: ***", "..."}},
        {"escaped by the server",
         R"(Qx"Zv\Jk9)",
         R"({"error":"bad credentials","password":"Qx\"Zv\\Jk9","echo":"Qx\u0022Zv\u005CJk9"})",
         {"Qx", "Zv", "Jk9"},
         {"bad credentials", "password", "echo"}},
        {"short",
         "p1",
         R"({"error":"wrong password","password":"p1","hint":"p1x"})",
         {R"("p1")", R"(\"p1\")"},
         {"wrong password", "p1x"}},
    };
    // Any eight characters of the long token in a row would be a leak.
    for (std::size_t i = 0; i + 8 <= long_token.size(); ++i) {
        cases[0].leaks.push_back(long_token.substr(i, 8));
    }

    for (const Builder& builder : builders()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(builder.name) + ", " + c.name);
            const std::string message = builder.message(c.secret, c.answer);
            // rfind with position 0 can match only at the start, so this is a prefix test. An
            // ASSERT leaves the whole test, so the remaining builders and cases are not tried
            // after a failure here.
            ASSERT_EQ(message.rfind(builder.prefix, 0), 0u) << message;
            EXPECT_NE(message.find("***"), std::string::npos) << message;
            // Lengths are in UTF-8 characters, not bytes.
            EXPECT_LE(utf8_length(message), utf8_length(builder.prefix) + 300) << message;
            // Only the first case is this long: 715 characters, and still 468 once the token has
            // become three asterisks. Its message must therefore fill the limit exactly; a shorter
            // one would mean that the cut came before the masking.
            if (c.answer.size() > 600) {  // cut at 300 characters after masking
                EXPECT_EQ(utf8_length(message), utf8_length(builder.prefix) + 300) << message;
            }
            for (const std::string& leak : c.leaks) {
                EXPECT_EQ(message.find(leak), std::string::npos) << leak << " in " << message;
            }
            // Guards against the easy way out of hiding the whole answer: the words around the
            // secret must survive.
            for (const std::string& text : c.kept) {
                EXPECT_NE(message.find(text), std::string::npos) << text << " lost: " << message;
            }
        }
    }
}

}  // namespace
}  // namespace korvanta::api
