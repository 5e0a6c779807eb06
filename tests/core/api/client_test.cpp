/*
 * Checks the shared request layer: which failures are retried and after what wait, how requests
 * are written, how error bodies become text, and how a stop ends a call. The transport and the
 * sleep are fakes that follow a script and record what happened, so retries take no real time. The
 * fixture's stop source is wired into each client, letting a test cancel before sending, during an
 * exchange or during a wait. One test uses the real sleep to show that it wakes on a stop.
 */
#include "core/api/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <thread>

#include "core/errors.hpp"
#include "support/fake_transport.hpp"

namespace korvanta::api {
namespace {

using test::FakeSleep;
using test::FakeTransport;
using test::Reply;

class ClientTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeSleep> sleep = std::make_shared<FakeSleep>();
    std::stop_source stop;

    // The client takes the transport and sleep the fixture holds at this moment, so a test that
    // replaces them must do so before calling this. max_retries does not include the first
    // attempt.
    BaseApiClient client(int max_retries = 2) {
        ClientOptions options;
        options.max_retries = max_retries;
        options.transport = transport;
        options.sleep = sleep;
        options.stop = stop.get_token();
        return BaseApiClient(std::move(options));
    }
};

// The outcome of one request: the answer's status, or the error's message and status.
struct Outcome {
    // Exactly one side is filled: returned for an answer, error for a failure. A network failure
    // leaves both numbers empty, as no status was received.
    std::optional<int> returned;
    std::string error;
    std::optional<int> error_status;
};

Outcome run(BaseApiClient& c) {
    try {
        return {c.request("GET", "https://api.example/x").status, "", std::nullopt};
    } catch (const KorvantaApiError& e) {
        return {std::nullopt, e.what(), e.status_code};
    }
}

TEST_F(ClientTest, RetriesWaitsAndOutcomes) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        int max_retries;
        // Counts all attempts, so it is one more than the number of waits.
        std::size_t requests;
        std::vector<double> waits;
        std::optional<int> returned;
        std::string error;
        std::optional<int> error_status;
    };
    const auto s = [](int code, std::string body = "") { return Reply::status(code, body); };
    const auto net = [] { return Reply::network_error("connection refused"); };
    // Network failures, 429 and the 5xx statuses are retried; 401, 404 and 499 fail at once, and
    // 302 and 399 are returned to the caller as answers. Different kinds of failure share one
    // series: 502, then a network error, then 204 waits 0.5 and 1.0. With three retries the waits
    // are 0.5, 1.0 and 2.0, and the error quotes the body of the last answer, "x".
    const std::vector<Case> cases = {
        {"503 every time",
         {s(503, "busy"), s(503, "busy"), s(503, "busy")},
         2,
         3,
         {0.5, 1.0},
         std::nullopt,
         "HTTP 503: busy",
         503},
        {"429 then 200", {s(429), s(200)}, 2, 2, {0.5}, 200, "", std::nullopt},
        {"404 at once", {s(404, "nope")}, 2, 1, {}, std::nullopt, "HTTP 404: nope", 404},
        {"401 at once", {s(401, "who")}, 2, 1, {}, std::nullopt, "HTTP 401: who", 401},
        {"network every time",
         {net(), net(), net()},
         2,
         3,
         {0.5, 1.0},
         std::nullopt,
         "Ошибка сети: connection refused",
         std::nullopt},
        {"network then 200", {net(), s(200)}, 2, 2, {0.5}, 200, "", std::nullopt},
        {"5xx and network mixed", {s(502), net(), s(204)}, 2, 3, {0.5, 1.0}, 204, "", std::nullopt},
        {"no retries, 503", {s(503)}, 0, 1, {}, std::nullopt, "HTTP 503: ", 503},
        {"no retries, network",
         {net()},
         0,
         1,
         {},
         std::nullopt,
         "Ошибка сети: connection refused",
         std::nullopt},
        {"three retries",
         {s(500), s(500), s(500), s(500, "x")},
         3,
         4,
         {0.5, 1.0, 2.0},
         std::nullopt,
         "HTTP 500: x",
         500},
        {"500 with empty body",
         {s(500), s(500), s(500)},
         2,
         3,
         {0.5, 1.0},
         std::nullopt,
         "HTTP 500: ",
         500},
        {"302 returned", {s(302)}, 2, 1, {}, 302, "", std::nullopt},
        {"399 returned", {s(399)}, 2, 1, {}, 399, "", std::nullopt},
        {"499 not retried", {s(499)}, 2, 1, {}, std::nullopt, "HTTP 499: ", 499},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced before client() is called, so counts, waits and unused replies of the previous
        // case do not leak into this one.
        transport = std::make_shared<FakeTransport>();
        sleep = std::make_shared<FakeSleep>();
        for (const auto& r : c.replies) {
            transport->then(r);
        }
        auto api = client(c.max_retries);
        const Outcome got = run(api);
        EXPECT_EQ(transport->request_count(), c.requests);
        EXPECT_EQ(sleep->waits(), c.waits);
        EXPECT_EQ(got.returned, c.returned);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.error_status, c.error_status);
    }
}

TEST_F(ClientTest, NetworkFailureStaysAttachedAsCause) {
    transport->then(Reply::network_error("reset by peer"));
    // With no retries a single queued failure is enough.
    auto api = client(0);
    try {
        api.request("GET", "https://api.example/x");
        FAIL() << "no error";
    } catch (const KorvantaApiError& e) {
        EXPECT_STREQ(e.what(), "Ошибка сети: reset by peer");
        try {
            // This returns normally when no cause is attached, and the FAIL below then reports it.
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const NetworkError& cause) {
            EXPECT_STREQ(cause.what(), "reset by peer");
        }
    }
}

TEST_F(ClientTest, BackoffDoublesPerAttempt) {
    // The argument is the attempt number from zero and the result is 0.5 * 2^n, so attempt 5 gives
    // 0.5 * 32 = 16 seconds.
    EXPECT_EQ(BaseApiClient::_backoff_seconds(0), 0.5);
    EXPECT_EQ(BaseApiClient::_backoff_seconds(1), 1.0);
    EXPECT_EQ(BaseApiClient::_backoff_seconds(2), 2.0);
    EXPECT_EQ(BaseApiClient::_backoff_seconds(5), 16.0);
}

TEST_F(ClientTest, SendsQueryJsonBodyAndHeaders) {
    transport->then(Reply::status(200)).then(Reply::status(200)).then(Reply::status(200));
    auto api = client();
    // Keys are encoded as well as values, a space becomes %20 rather than a plus, and ю becomes
    // its two UTF-8 bytes, %D1%8E. In the JSON body, by contrast, Cyrillic stays unescaped.
    api.request("POST", "https://api.example/v1/items",
                {{"start", "2025-03-01T00:00:00.000"}, {"a b", "x&y=z/ю"}},
                nlohmann::json{{"name", "ключ"}}, Headers{{"X-Token", "t"}});
    // The URL already has a query, so the parameter must be joined with & instead of a second
    // question mark. With no body there is no Content-Type either.
    api.request("GET", "https://api.example/v1/items?fixed=1", {{"page", "2"}});
    // The header is given in lower case to show that the check for an existing content type
    // ignores case.
    api.request("PUT", "https://api.example/v1/items", {}, nlohmann::json::object(),
                Headers{{"content-type", "application/merge-patch+json"}});

    const auto sent = transport->requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].url,
              "https://api.example/v1/items?start=2025-03-01T00%3A00%3A00.000"
              "&a%20b=x%26y%3Dz%2F%D1%8E");
    EXPECT_EQ(sent[0].body, R"({"name":"ключ"})");
    EXPECT_EQ(sent[0].headers.items(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"X-Token", "t"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(sent[1].url, "https://api.example/v1/items?fixed=1&page=2");
    EXPECT_EQ(sent[1].body, "");
    EXPECT_TRUE(sent[1].headers.items().empty());
    // A caller's own content type is not doubled.
    EXPECT_EQ(sent[2].headers.items().size(), 1u);
}

TEST_F(ClientTest, ErrorBodyDecodedAndCutAtThreeHundredCharacters) {
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        std::string expected_body;
    };
    // Each я is two bytes in UTF-8, so a limit counted in bytes would keep 150 letters, not 300.
    std::string cyrillic;
    for (int i = 0; i < 1000; ++i) {
        cyrillic += "я";
    }
    std::string first300;
    for (int i = 0; i < 300; ++i) {
        first300 += "я";
    }
    // The charset name is found in any letter case and with or without quotes; an unknown one
    // falls back to UTF-8. Bytes that cannot be decoded become U+FFFD: one for each of ff and fe,
    // one for a sequence cut short, three for an encoded surrogate. The byte 98 has no character
    // in windows-1251. The literal before "cd" is split because a hex escape would otherwise
    // swallow the letters c and d.
    const std::vector<Case> cases = {
        {"1000 Cyrillic letters", cyrillic, "text/plain", first300},
        {"exactly 300 ASCII", std::string(300, 'a'), "", std::string(300, 'a')},
        {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "text/plain; charset=windows-1251", "Привет"},
        {"quoted upper-case charset", "\xf0\xd2\xc9\xd7\xc5\xd4", "text/html; CHARSET=\"KOI8-R\"",
         "Привет"},
        {"latin-1", "caf\xe9", "text/plain;charset=iso-8859-1", "café"},
        {"invalid UTF-8 bytes",
         "ab\xff\xfe"
         "cd",
         "", "ab\uFFFD\uFFFDcd"},
        {"sequence cut short", "x\xe2\x82", "application/json", "x\uFFFD"},
        {"surrogate encoded", "\xed\xa0\x80!", "", "\uFFFD\uFFFD\uFFFD!"},
        {"unknown charset read as UTF-8", "ok ✓", "text/plain; charset=x-no-such", "ok ✓"},
        {"undecodable in declared charset", "a\x98z", "text/plain; charset=windows-1251",
         "a\uFFFDz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<FakeTransport>();
        Headers headers;
        // An empty content type in the table means that no header is sent, which tests the default
        // decoding.
        if (!c.content_type.empty()) {
            headers.add("Content-Type", c.content_type);
        }
        transport->then(Reply::status(400, c.body, headers));
        auto api = client();
        EXPECT_EQ(run(api).error, "HTTP 400: " + c.expected_body);
    }
}

TEST_F(ClientTest, StopDuringBackoffEndsRequestAtOnce) {
    transport->then(Reply::status(503)).then(Reply::status(200));
    // The stop arrives from inside the first wait. The 200 still in the queue would answer a
    // second attempt, so ignoring the stop would make the call succeed.
    sleep->on_wait = [&] { stop.request_stop(); };
    auto api = client();
    EXPECT_THROW(api.request("GET", "https://api.example/x"), Cancelled);
    EXPECT_EQ(transport->request_count(), 1u);
    EXPECT_EQ(sleep->waits(), std::vector<double>{0.5});
}

TEST_F(ClientTest, StopBeforeRequestSendsNothing) {
    // The stop is checked before the first attempt as well, not just between retries.
    stop.request_stop();
    auto api = client();
    EXPECT_THROW(api.request("GET", "https://api.example/x"), Cancelled);
    EXPECT_EQ(transport->request_count(), 0u);
}

TEST_F(ClientTest, CancellationFromTransportIsNeitherRetriedNorWrapped) {
    // Treating this exception as a network failure would cause a wait and another attempt, so it
    // has to pass through with its own type.
    transport->then(Reply::handler([](const HttpRequest&) -> HttpResponse { throw Cancelled{}; }));
    auto api = client();
    EXPECT_THROW(api.request("GET", "https://api.example/x"), Cancelled);
    EXPECT_EQ(transport->request_count(), 1u);
    EXPECT_TRUE(sleep->waits().empty());
}

TEST_F(ClientTest, StopWhileExchangeHangsWakesIt) {
    transport->then(Reply::hang());
    auto api = client();
    // Waiting for the request makes sure the stop hits a running exchange. The thread is joined at
    // the end of the test, while the fixture members it uses still exist.
    std::jthread stopper([&] {
        if (transport->wait_for_requests(1)) {
            stop.request_stop();
        }
    });
    EXPECT_THROW(api.request("GET", "https://api.example/x"), Cancelled);
}

TEST_F(ClientTest, RealSleepWakesOnStop) {
    const auto real = make_real_sleep();
    real->wait(0.001, stop.get_token());  // an ordinary short wait just returns

    // Waits long enough to tell a stop from their end, short enough that a stop that is never
    // seen fails the test instead of hanging it.
    constexpr double LONG_WAIT = 20;
    // A stop that has been requested cannot be withdrawn, so this case has its own source and
    // leaves the fixture's one unused for the next.
    std::stop_source early;
    early.request_stop();
    EXPECT_THROW(real->wait(LONG_WAIT, early.get_token()), Cancelled);

    const auto started = std::chrono::steady_clock::now();
    // The short delay gives the main thread time to enter the wait, so the stop has to wake it
    // rather than be noticed on entry.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    EXPECT_THROW(real->wait(LONG_WAIT, stop.get_token()), Cancelled);
    // Woken by the stop, not by the wait running out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(ClientTest, CloseReleasesTransport) {
    auto api = client();
    // One reference belongs to the fixture and one to the client; the options were moved from and
    // are gone, so they hold none.
    EXPECT_EQ(transport.use_count(), 2);
    api.aclose();
    EXPECT_EQ(transport.use_count(), 1);
    // Using a closed client is reported as a programming error, distinct from a service failure or
    // a cancellation.
    EXPECT_THROW(api.request("GET", "https://api.example/x"), std::logic_error);
}

}  // namespace
}  // namespace korvanta::api
