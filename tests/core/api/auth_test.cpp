/*
 * Checks the password login and the token cache on top of it against a scripted transport. Replies
 * are queued before a call, the code under test consumes them in order, and the recorded requests
 * show what was sent and how often. IamClient is tested first for its request, its reading of the
 * answer, its refusals and its reaction to a stop. The IamTokenManager tests then put such a
 * client behind a clock the test can move, so expiry is checked without waiting.
 */
#include "core/api/auth.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <thread>

#include "core/errors.hpp"
#include "support/fake_transport.hpp"

namespace korvanta::api {
namespace {

using nlohmann::json;
using test::FakeTransport;
using test::Reply;

// Shared by the credentials, the expected login body and the echoed error, so masking is tested
// with the very password the client holds.
const std::string PASSWORD = "pa55-word-for-tests";

Settings settings(std::string identity_url = "https://iam.example/v3") {
    Settings s;
    s.identity_url = std::move(identity_url);
    return s;
}

// The two ids land in different places of the login body: domain_id names the user's domain,
// project_id sets the scope.
Credentials credentials() {
    Credentials c;
    c.service_user = "svc-user";
    c.password = PASSWORD;
    c.project_id = "proj-1";
    c.domain_id = "acc-7";
    return c;
}

// A login answer is split: the token travels in a header and its expiry in the body. An empty
// token still produces the header, which differs from leaving it out.
Reply answer(int status, const std::string& expires_at, const std::string& token = "tok-1") {
    return Reply::json(status, {{"token", {{"expires_at", expires_at}, {"methods", {"password"}}}}},
                       api::Headers{{"X-Subject-Token", token}});
}

// The message of an IamAuthError, or what happened instead.
template <class F>
std::string iam_error(F&& f) {
    // The prefix in the second handler lets the tables check the error's type along with its text:
    // an expected message without "other error: " matches only an IamAuthError.
    try {
        f();
    } catch (const IamAuthError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "(no error)";
}

TEST(IamClient, PostsPasswordLoginScopedToProject) {
    auto transport = std::make_shared<FakeTransport>();
    transport->then(answer(201, "2025-03-01T10:00:00.5Z"));
    const IamToken token =
        IamClient(settings("https://iam.example/v3/"), credentials(), transport).get_token();

    EXPECT_EQ(token.value, "tok-1");
    // Half a second is printed as six digits and Z as +00:00.
    EXPECT_EQ(token.expires_at.to_string(), "2025-03-01T10:00:00.500000+00:00");
    const auto sent = transport->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The identity URL is used as configured, trailing slash and all.
    EXPECT_EQ(sent[0].url, "https://iam.example/v3//auth/tokens");
    EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/json");
    // Comparing text fixes the order of members too: name, domain, password, which is not the
    // alphabetical order nlohmann::json uses by default.
    EXPECT_EQ(
        sent[0].body,
        R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"svc-user",)"
        R"("domain":{"name":"acc-7"},"password":")" +
            PASSWORD + R"("}}},"scope":{"project":{"id":"proj-1"}}}})");
}

TEST(IamClient, AnswersAndTheirOutcomes) {
    struct Case {
        const char* name;
        Reply reply;
        std::string outcome;  // "ok" or the IamAuthError message or "other error: ..."
    };
    // Of the 2xx answers here, 200 and 201 are logins while 202 is refused with its body quoted. A
    // login needs a non-empty header and a textual expires_at; the wrong shapes of the document
    // share one message, so a null token or a list must not surface as a JSON library error. A
    // body that is not JSON and a date that cannot be read are reported with other exception
    // types.
    const std::vector<Case> cases = {
        {"201", answer(201, "2025-03-01T10:00:00Z"), "ok"},
        {"200", answer(200, "2025-03-01T10:00:00+03:00"), "ok"},
        {"header name in another case",
         Reply::json(200, {{"token", {{"expires_at", "2025-03-01T10:00:00Z"}}}},
                     api::Headers{{"x-subject-token", "tok-1"}}),
         "ok"},
        {"202", Reply::status(202, "accepted"), "IAM: HTTP 202: accepted"},
        {"401", Reply::status(401, "{\"error\":\"bad\"}"), "IAM: HTTP 401: {\"error\":\"bad\"}"},
        {"password echoed back", Reply::status(400, "bad password " + PASSWORD),
         "IAM: HTTP 400: bad password ***"},
        {"no header", Reply::json(201, {{"token", {{"expires_at", "2025-03-01T10:00:00Z"}}}}),
         "IAM: отсутствует заголовок X-Subject-Token в ответе"},
        {"empty header", answer(201, "2025-03-01T10:00:00Z", ""),
         "IAM: отсутствует заголовок X-Subject-Token в ответе"},
        {"token null",
         Reply::json(201, {{"token", nullptr}}, api::Headers{{"X-Subject-Token", "t"}}),
         "IAM: отсутствует поле token.expires_at в ответе"},
        {"token text", Reply::json(201, {{"token", "abc"}}, api::Headers{{"X-Subject-Token", "t"}}),
         "IAM: отсутствует поле token.expires_at в ответе"},
        {"expiry a number",
         Reply::json(201, {{"token", {{"expires_at", 5}}}}, api::Headers{{"X-Subject-Token", "t"}}),
         "IAM: отсутствует поле token.expires_at в ответе"},
        {"document a list", Reply::json(201, json::array(), api::Headers{{"X-Subject-Token", "t"}}),
         "IAM: отсутствует поле token.expires_at в ответе"},
        {"body not JSON", Reply::status(201, "<html>", api::Headers{{"X-Subject-Token", "t"}}),
         "other error: Ответ IAM: некорректный JSON (ошибка около байта 1)"},
        {"expiry not ISO 8601", answer(201, "tomorrow"),
         "other error: Некорректная дата: 'tomorrow'"},
        {"network failure", Reply::network_error("Could not resolve host"),
         "Ошибка сети при обращении к https://iam.example/v3/auth/tokens: Could not resolve host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new transport for each case keeps the count below at one exchange and leaves no reply
        // over for the next case.
        auto transport = std::make_shared<FakeTransport>();
        transport->then(c.reply);
        IamClient client(settings(), credentials(), transport);
        std::string outcome = iam_error([&] { client.get_token(); });
        EXPECT_EQ(outcome == "(no error)" ? "ok" : outcome, c.outcome);
        EXPECT_EQ(transport->request_count(), 1u);  // never repeated
    }
}

TEST(IamClient, NetworkFailureStaysAttachedAsCause) {
    auto transport = std::make_shared<FakeTransport>();
    transport->then(Reply::network_error("timed out"));
    try {
        IamClient(settings(), credentials(), transport).get_token();
        FAIL() << "no error";
    } catch (const IamAuthError& e) {
        // rethrow_if_nested returns quietly when nothing is nested, so a lost cause fails this
        // check.
        EXPECT_THROW(std::rethrow_if_nested(e), api::NetworkError);
    }
}

TEST(IamClient, RefusesBeforeAnyRequest) {
    struct Case {
        Settings settings;
        Credentials credentials;
        std::string message;
    };
    auto no_password = credentials();
    no_password.password.clear();
    auto no_user = credentials();
    no_user.service_user.clear();
    const std::string missing =
        "Не заданы логин/пароль сервисного пользователя. Выполните: korvanta-ml-tui config";
    // The last row starts with "localhost" but names another host, so comparing only the beginning
    // of the host would wrongly let plain http through.
    const std::vector<Case> cases = {
        {settings(), no_password, missing},
        {settings(), no_user, missing},
        {settings("http://iam.example/v3"), credentials(),
         "identity_url должен начинаться с https://: http://iam.example/v3"},
        {settings("http://localhost.example.com/v3"), credentials(),
         "identity_url должен начинаться с https://: http://localhost.example.com/v3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto transport = std::make_shared<FakeTransport>();
        // The client is built inside the lambda, so a refusal counts whether the constructor or
        // get_token raises it.
        EXPECT_EQ(iam_error([&] { IamClient(c.settings, c.credentials, transport).get_token(); }),
                  c.message);
        EXPECT_EQ(transport->request_count(), 0u);
    }
    // Plain http is accepted for a loopback address with a port.
    auto transport = std::make_shared<FakeTransport>();
    transport->then(answer(201, "2025-03-01T10:00:00Z"));
    EXPECT_NO_THROW(
        IamClient(settings("http://127.0.0.1:5000/v3"), credentials(), transport).get_token());
}

TEST(IamClient, StopWhileLoginHangs) {
    auto transport = std::make_shared<FakeTransport>();
    transport->then(Reply::hang());
    std::stop_source stop;
    IamClient client(settings(), credentials(), transport, stop.get_token());
    // The stop waits until the login has reached the transport; an earlier stop could end the call
    // before anything hangs. The thread is declared last, so it is joined before the objects it
    // refers to are destroyed.
    std::jthread stopper([&] {
        if (transport->wait_for_requests(1)) {
            stop.request_stop();
        }
    });
    EXPECT_THROW(client.get_token(), Cancelled);
}

TEST(ParseExpiresAt, KeepsOffsetReadsMissingOffsetAsUtc) {
    // Digits beyond microseconds are cut, not rounded: .123456789 gives .123456, where rounding
    // would give .123457. An explicit offset is kept rather than converted to UTC.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00+00:00"},
        {"2025-03-01T10:00:00.123456789Z", "2025-03-01T10:00:00.123456+00:00"},
        {"2025-03-01T10:00:00+03:00", "2025-03-01T10:00:00+03:00"},
        {"2025-03-01T10:00:00", "2025-03-01T10:00:00+00:00"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(_parse_expires_at(text).to_string(), expected) << text;
    }
    EXPECT_THROW(_parse_expires_at("soon"), InvalidValue);
}

// The manager's clock stands at `now` (noon UTC unless a test moves it).
class TokenManagerTest : public ::testing::Test {
  protected:
    Timestamp now{2025, 3, 1, 12, 0, 0};
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    // Must stay below transport, because members are initialised in order of declaration and the
    // client takes that pointer. The lambda reads now at each call, so assigning to now moves the
    // manager's time.
    IamTokenManager manager{IamClient(settings(), credentials(), transport),
                            [this] { return now; }};
};

TEST_F(TokenManagerTest, ValidOnlyBeyondFiveMinuteMargin) {
    struct Case {
        std::string expires_at;
        bool valid;
    };
    // The clock shows 12:00, so an expiry of 12:05:00 is exactly at the margin and already
    // invalid, while one microsecond more is valid. 15:05+03:00 is the same instant as 12:05 UTC
    // and gives the same result.
    const std::vector<Case> cases = {
        {"2025-03-01T12:05:00Z", false},      {"2025-03-01T12:05:00.000001Z", true},
        {"2025-03-01T12:06:00Z", true},       {"2025-03-01T11:00:00Z", false},
        {"2025-03-01T15:05:00+03:00", false}, {"2025-03-01T15:06:00+03:00", true},
        {"2025-03-01T12:06:00", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_at);
        transport->then(answer(201, c.expires_at, "tok-" + c.expires_at));
        // Without this a valid token from the previous case would be handed out and the queued
        // reply left unused.
        manager.invalidate();
        const std::size_t before = transport->request_count();
        // A token just obtained is returned even when it is already inside the margin; validity
        // matters on the next call.
        EXPECT_EQ(manager.get_token(), "tok-" + c.expires_at);
        EXPECT_EQ(manager.is_valid(), c.valid);
        // A valid token is handed out again without a request; an invalid one is replaced.
        if (!c.valid) {
            transport->then(answer(201, "2025-03-02T12:00:00Z", "fresh"));
        }
        EXPECT_EQ(manager.get_token(), c.valid ? "tok-" + c.expires_at : "fresh");
        EXPECT_EQ(transport->request_count(), before + (c.valid ? 1 : 2));
    }
}

TEST_F(TokenManagerTest, CachesInvalidatesAndForgetsFailures) {
    EXPECT_FALSE(manager.is_valid());
    transport->then(answer(201, "2025-03-02T12:00:00Z", "tok-1"));
    EXPECT_EQ(manager.get_token(), "tok-1");
    EXPECT_EQ(manager.get_token(), "tok-1");
    EXPECT_EQ(transport->request_count(), 1u);

    manager.invalidate();
    EXPECT_FALSE(manager.is_valid());
    // The cache is empty here, so the failure leaves nothing to hand out, and the next call has to
    // log in again. The final count of three is two logins and one failure, which also shows that
    // a 500 is not repeated.
    transport->then(Reply::status(500, "down"));
    EXPECT_THROW(manager.get_token(), IamAuthError);
    EXPECT_FALSE(manager.is_valid());

    transport->then(answer(201, "2025-03-02T12:00:00Z", "tok-2"));
    EXPECT_EQ(manager.get_token(), "tok-2");
    EXPECT_EQ(transport->request_count(), 3u);
}

TEST_F(TokenManagerTest, FailedLoginLeavesCacheAsItWas) {
    transport->then(answer(201, "2025-03-01T13:00:00Z", "tok-1"));
    EXPECT_EQ(manager.get_token(), "tok-1");
    // Four minutes remain until 13:00, less than the margin, so the cached token no longer counts
    // as valid and get_token attempts a login.
    now = Timestamp(2025, 3, 1, 12, 56, 0);
    EXPECT_FALSE(manager.is_valid());
    transport->then(Reply::status(503, "busy"));
    EXPECT_THROW(manager.get_token(), IamAuthError);
    // The old token is still there: back at noon it is handed out without a request.
    now = Timestamp(2025, 3, 1, 12, 0, 0);
    EXPECT_EQ(manager.get_token(), "tok-1");
    EXPECT_EQ(transport->request_count(), 2u);
}

}  // namespace
}  // namespace korvanta::api
