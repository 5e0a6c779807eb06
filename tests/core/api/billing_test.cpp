/*
 * Checks the billing client from the outgoing URL to the parsed amounts, using a scripted
 * transport and a sleep that records waits. The tests queue an answer as text, call a method and
 * compare either the decimal result or the exact error. Failures fall into kinds that callers must
 * be able to tell apart: a refused envelope or HTTP status, content that cannot be read, and a
 * base address the token may not be sent to. The limits on error text and on row count are checked
 * as well.
 */
#include "core/api/billing.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/errors.hpp"
#include "support/fake_transport.hpp"

namespace korvanta::api {
namespace {

using nlohmann::json;
using test::FakeSleep;
using test::FakeTransport;
using test::Reply;

// Appears both in the expected header and in the answers that echo it, so the masking tests look
// for the token really in use.
const std::string TOKEN = "static-token-for-tests";

class BillingTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeSleep> sleep = std::make_shared<FakeSleep>();

    // Each call makes a new client on the fixture's transport and sleep. Queued replies, request
    // counts and waits therefore carry over from one client to the next within a test. The retry
    // count is left at its default.
    BillingClient billing(std::string base = "https://billing.example") {
        ClientOptions options;
        options.transport = transport;
        options.sleep = sleep;
        return BillingClient(std::move(base), TOKEN, std::move(options));
    }
    // The body text of a success envelope with the given rows.
    static std::string rows(const std::string& data) {
        // The data is pasted in as raw text, which lets tests pass rows of the wrong type and
        // numbers too long for a built-in type.
        return R"({"status":"success","data":)" + data + "}";
    }
};

TEST(NormalizeDt, DateGetsStartOfDayTimeIsKept) {
    // A plain date gets midnight appended, while text with an upper-case T passes unchanged. A
    // lower-case t does not count as a time mark, and empty input gets the suffix too; the text is
    // not checked to be a date.
    EXPECT_EQ(normalize_dt("2025-03-01"), "2025-03-01T00:00:00.000");
    EXPECT_EQ(normalize_dt("2025-03-07T14:05:09.987"), "2025-03-07T14:05:09.987");
    EXPECT_EQ(normalize_dt("2025-03-07t14:05"), "2025-03-07t14:05T00:00:00.000");
    EXPECT_EQ(normalize_dt(""), "T00:00:00.000");
}

TEST_F(BillingTest, RequestsCarryPathQueryAndHeaders) {
    transport->always(Reply::status(200, rows("[]")));
    // Trailing slashes, one or several, must not show up in the request, so the three bases have
    // to give identical URLs.
    for (const char* base :
         {"https://billing.example", "https://billing.example/", "https://billing.example//"}) {
        SCOPED_TRACE(base);
        auto client = billing(base);
        client.get_summary("2025-03-01", "2025-03-07T14:05:09.987");
        client.get_consumption("2025-03-07", "2025-03-07T14:05:09.987");
        client.get_consumption_history("2025-02-01", "2025-03-01", "month");
    }
    const auto sent = transport->requests();
    // Three bases with three calls each; the indexes used below rely on this order.
    ASSERT_EQ(sent.size(), 9u);
    // The whole URL is compared, so the order of parameters and the encoding of colons as %3A are
    // fixed as well.
    EXPECT_EQ(sent[0].url,
              "https://billing.example/v1/cloud_billing/statistic/summary_stats?provider_keys=aig"
              "&start=2025-03-01T00%3A00%3A00.000&end=2025-03-07T14%3A05%3A09.987"
              "&group_type=metric&period_group_type=month&items_count_period_group_type=all");
    EXPECT_EQ(sent[1].url,
              "https://billing.example/v1/cloud_billing/statistic/consumption?provider_keys=aig"
              "&start=2025-03-07T00%3A00%3A00.000&end=2025-03-07T14%3A05%3A09.987"
              "&locale=ru&group_type=metric&period_group_type=day");
    EXPECT_EQ(sent[2].url,
              "https://billing.example/v1/cloud_billing/statistic/consumption?provider_keys=aig"
              "&start=2025-02-01T00%3A00%3A00.000&end=2025-03-01T00%3A00%3A00.000"
              "&locale=ru&group_type=metric&period_group_type=month");
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // The calls repeat in threes: request 7, for instance, is the second call on the third
        // base and must equal request 1.
        EXPECT_EQ(sent[i].url, sent[i % 3].url);
        EXPECT_EQ(sent[i].method, "GET");
        EXPECT_EQ(sent[i].body, "");
        // Comparing the full list also catches an extra or doubled header.
        EXPECT_EQ(sent[i].headers.items(),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"X-Token", TOKEN}, {"Content-Type", "application/json"}}));
    }
}

TEST_F(BillingTest, EmptyTokenIsStillSent) {
    transport->then(Reply::status(200, rows("[]")));
    // The options are built by hand because billing() passes TOKEN. An empty token is not refused
    // before the request, so the service is the one to answer it.
    ClientOptions options;
    options.transport = transport;
    BillingClient client("https://billing.example", "", std::move(options));
    client.get_summary("2025-03-01", "2025-03-01");
    EXPECT_EQ(transport->requests().at(0).headers.get("X-Token"), "");
}

TEST_F(BillingTest, SummaryAddsValuesExactly) {
    struct Case {
        std::string body;
        std::string total;
    };
    // Numbers and numeric strings mix, and a row without a value adds zero: 100 + 50.5 + 0 is
    // 150.5. Binary floating point would turn 0.1 + 0.2 into 0.30000000000000004.
    // 18446744073709551615 is the largest unsigned 64-bit integer, so adding 1 shows that the sum
    // does not wrap. A success envelope without data totals zero, like an empty list.
    const std::vector<Case> cases = {
        {rows(R"([{"value":100},{"value":"50.5"},{}])"), "150.5"},
        {rows(R"([{"value":0.1},{"value":0.2}])"), "0.3"},
        {rows(R"([{"value":85483}])"), "85483"},
        {rows(R"([{"value":-10},{"value":"5"}])"), "-5"},
        {rows(R"([{"value":1.5e9}])"), "1500000000.0"},
        {rows(R"([{"value":18446744073709551615},{"value":1}])"), "18446744073709551616"},
        {rows(R"([{"value":123456789012345678901234567890}])"), "123456789012345678901234567890"},
        {rows("[]"), "0"},
        {R"({"status":"success"})", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        transport->then(Reply::status(200, c.body));
        EXPECT_EQ(billing().get_summary("2025-03-01", "2025-03-02").to_string(), c.total);
    }
}

TEST_F(BillingTest, EnvelopeOtherThanSuccessIsBillingApiError) {
    // Acceptance needs an object whose status is exactly the string "success": another letter
    // case, a boolean, a missing status, or the word alone or inside a list is refused.
    const std::vector<std::string> bodies = {R"({"status":"error","message":"bad"})",
                                             R"({"status":"Success"})",
                                             R"([{"status":"success"}])",
                                             R"({"data":[]})",
                                             R"({"status":true})",
                                             R"("success")",
                                             "null"};
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        transport->then(Reply::status(200, body));
        try {
            billing().get_summary("2025-03-01", "2025-03-02");
            // ADD_FAILURE records the failure and goes on to the next body, where FAIL would leave
            // the test.
            ADD_FAILURE() << "accepted";
        } catch (const BillingApiError& e) {
            // The message shows the answer in the compact form dump() gives, with keys sorted,
            // rather than as it was sent.
            EXPECT_EQ(e.what(), "Billing API: " + json::parse(body).dump());
            // The exchange itself succeeded with 200, so there is no HTTP error status to report.
            EXPECT_FALSE(e.status_code);
        }
    }
}

TEST_F(BillingTest, EnvelopeTextCutAndTokenKeptOut) {
    // Each message() call below consumes one of these replies, so the checks must keep this order.
    transport
        ->then(Reply::status(200,
                             R"({"status":"error","detail":")" + std::string(1000, 'x') + R"("})"))
        .then(Reply::status(200, R"({"status":"denied","token":")" + TOKEN + R"("})"))
        .then(Reply::status(403, "bad token " + TOKEN));
    const auto message = [&] {
        try {
            billing().get_summary("2025-03-01", "2025-03-02");
        } catch (const BillingApiError& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    const std::string cut = message();
    // The limit of 300 applies to the quoted answer; the prefix comes on top of it.
    EXPECT_EQ(cut.size(), std::string("Billing API: ").size() + 300);
    // Sorted keys put detail before status. The prefix takes 13 characters and {"detail":" takes
    // 11, so 16 of the x's complete the 40.
    EXPECT_EQ(cut.substr(0, 40), R"(Billing API: {"detail":"xxxxxxxxxxxxxxxx)");
    EXPECT_EQ(message(), R"(Billing API: {"status":"denied","token":"***"})");
    // An HTTP refusal arrives as BillingApiError as well, with its body masked in the same way.
    EXPECT_EQ(message(), "HTTP 403: bad token ***");
}

TEST_F(BillingTest, HttpAndNetworkErrorsComeFromRequestLayer) {
    // One reply is enough for the 404, which is not retried. The other three serve a single call:
    // the first attempt and two retries.
    transport->then(Reply::status(404, "no such path"))
        .then(Reply::network_error("timeout"))
        .then(Reply::network_error("timeout"))
        .then(Reply::network_error("timeout"));
    try {
        billing().get_consumption("2025-03-01", "2025-03-02");
        ADD_FAILURE() << "accepted";
    } catch (const KorvantaApiError& e) {
        EXPECT_STREQ(e.what(), "HTTP 404: no such path");
        EXPECT_EQ(e.status_code, 404);
    }
    EXPECT_THROW(billing().get_summary("2025-03-01", "2025-03-02"), KorvantaApiError);
    // Both waits belong to the network failures; a retried 404 would have added its own.
    EXPECT_EQ(sleep->waits(), (std::vector<double>{0.5, 1.0}));
}

// Failures of the content are not service errors: the refresh lets them end the refresh.
TEST_F(BillingTest, UnusableContentIsNotKorvantaApiError) {
    struct Case {
        std::string body;
        std::string message;
    };
    // The messages give the path to the bad value with rows counted from zero, so a bad second row
    // is data[1]. An empty body fails at byte 1, just past its end. Brackets nested 1000 deep are
    // refused by the limit of 200 levels. A null value is an error although a missing one counts
    // as zero, and "NaN" is refused because a sum needs finite numbers.
    const std::vector<Case> cases = {
        {"<html>oops</html>", "Ответ Billing API: некорректный JSON (ошибка около байта 1)"},
        {"", "Ответ Billing API: некорректный JSON (ошибка около байта 1)"},
        {std::string(1000, '[') + std::string(1000, ']'),
         "Ответ Billing API: JSON вложен глубже 200 уровней"},
        {R"({"status":"success","data":{}})",
         "Ответ summary_stats: data: ожидается список, получено объект"},
        {rows("[1]"), "Ответ summary_stats: data[0]: ожидается объект, получено число"},
        {rows(R"([{"value":null}])"),
         "Ответ summary_stats: data[0].value: ожидается число или числовая строка, получено null"},
        {rows(R"([{"value":1},{"value":true}])"),
         "Ответ summary_stats: data[1].value: ожидается число или числовая строка, получено "
         "логическое значение"},
        {rows(R"([{"value":{}}])"),
         "Ответ summary_stats: data[0].value: ожидается число или числовая строка, получено "
         "объект"},
        {rows(R"([{"value":[]}])"),
         "Ответ summary_stats: data[0].value: ожидается число или числовая строка, получено "
         "список"},
        {rows(R"([{"value":"abc"}])"),
         "Ответ summary_stats: data[0].value: строка не является конечным десятичным числом"},
        {rows(R"([{"value":"NaN"}])"),
         "Ответ summary_stats: data[0].value: строка не является конечным десятичным числом"},
    };
    for (const auto& c : cases) {
        // The nested body is 2000 characters long, so the trace shows just its start.
        SCOPED_TRACE(c.body.substr(0, 60));
        transport->then(Reply::status(200, c.body));
        try {
            billing().get_summary("2025-03-01", "2025-03-02");
            // This handler has to stand before the general one, which would otherwise accept a
            // service error whose text happened to match.
            ADD_FAILURE() << "accepted";
        } catch (const KorvantaApiError& e) {
            ADD_FAILURE() << "service error: " << e.what();
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST_F(BillingTest, ConsumptionRowsAreReadStrictly) {
    // The rows cover the forms a reference can take: plain text, an object with an id, null, or
    // absent. The first row also has an unknown member, extra, which must not make the reading
    // fail.
    transport->then(Reply::status(200, rows(R"([
        {"account_id":"acc","period":"2025-03-07","provider_key":"aig",
         "metric":{"id":"m1","name":"Токены","unit":"шт","quantity":"12.5","locale":null},
         "value":0.1,"project":"p-1","object":{"id":"k-1","name":"ключ","type":"api_key"},
         "balance":null,"provision_start":"2025-03-07T00:00:00","extra":[1,2]},
        {"project":{"id":"p-2","name":"Проект"},"object":"k-2","value":"7"},
        {"project":null,"metric":null,"value":42},
        {}
    ])")));
    const auto items = billing().get_consumption("2025-03-07", "2025-03-07T10:00:00.000");
    // ASSERT stops the test here, since indexing a shorter list below would be undefined
    // behaviour.
    ASSERT_EQ(items.size(), 4u);

    EXPECT_EQ(items[0].account_id, "acc");
    EXPECT_EQ(items[0].period, "2025-03-07");
    EXPECT_EQ(items[0].provider_key, "aig");
    ASSERT_TRUE(items[0].metric);
    EXPECT_EQ(items[0].metric->name, "Токены");
    EXPECT_EQ(items[0].metric->quantity->to_string(), "12.5");
    EXPECT_FALSE(items[0].metric->locale);
    // Read as a decimal, 0.1 keeps its text instead of picking up binary rounding digits.
    EXPECT_EQ(items[0].value.to_string(), "0.1");
    // project_id() and object_id() hide which form was sent: here the project is plain text and
    // the object has an id, and in the next row it is the other way round.
    EXPECT_EQ(items[0].project_id(), "p-1");
    EXPECT_EQ(items[0].object_id(), "k-1");
    // std::get throws if the variant holds another alternative, so this line also checks that the
    // object form was kept.
    EXPECT_EQ(std::get<ObjectRef>(items[0].object).type, "api_key");
    EXPECT_FALSE(items[0].balance);
    EXPECT_EQ(items[0].provision_start, "2025-03-07T00:00:00");
    EXPECT_FALSE(items[0].provision_end);

    EXPECT_EQ(items[1].project_id(), "p-2");
    EXPECT_EQ(std::get<ProjectRef>(items[1].project).name, "Проект");
    EXPECT_EQ(items[1].object_id(), "k-2");
    EXPECT_EQ(items[1].value.to_string(), "7");

    // A null project here and an absent one in the last row give the same result: no id.
    EXPECT_FALSE(items[2].project_id());
    EXPECT_FALSE(items[2].metric);
    EXPECT_FALSE(items[3].project_id());
    EXPECT_FALSE(items[3].object_id());
    // Missing members fall back to zero and an empty string instead of failing the row.
    EXPECT_EQ(items[3].value.to_string(), "0");
    EXPECT_EQ(items[3].account_id, "");
}

TEST_F(BillingTest, OneBadConsumptionRowFailsTheCall) {
    struct Case {
        std::string row;
        std::string message;
    };
    // Required members such as period reject null, while optional ones say "or null" in their
    // message. Nested members are named by their full path, as in metric.unit.
    const std::vector<Case> cases = {
        {R"({"account_id":5})", "ConsumptionItem.account_id: ожидается строка, получено число"},
        {R"({"period":null})", "ConsumptionItem.period: ожидается строка, получено null"},
        {R"({"value":null})",
         "ConsumptionItem.value: ожидается число или числовая строка, получено null"},
        {R"({"balance":"x"})",
         "ConsumptionItem.balance: строка не является конечным десятичным числом"},
        {R"({"metric":"m1"})",
         "ConsumptionItem.metric: ожидается объект или null, получено строка"},
        {R"({"metric":{"unit":1}})",
         "ConsumptionItem.metric.unit: ожидается строка, получено число"},
        {R"({"project":7})",
         "ConsumptionItem.project: ожидается объект, строка или null, получено число"},
        {R"({"object":{"parent_id":3}})",
         "ConsumptionItem.object.parent_id: ожидается строка или null, получено число"},
        {R"({"provision_end":false})",
         "ConsumptionItem.provision_end: ожидается строка или null, получено логическое значение"},
        {R"("row")", "ConsumptionItem: ожидается объект, получено строка"},
    };
    // The reading that keeps only what a sum needs checks every row just as strictly.
    const std::function<void(BillingClient&)> reads[] = {
        [](BillingClient& b) { b.get_consumption("2025-03-07", "2025-03-07T10:00:00.000"); },
        [](BillingClient& b) {
            // The callback can stay empty because only the checking of rows matters here.
            b.each_consumption_amount("2025-03-07", "2025-03-07T10:00:00.000", "day",
                                      [](std::string_view, const Decimal&) {});
        },
    };
    for (const auto& read : reads) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.row);
            // The good row {} comes first, so a reader that looked at the first row alone would
            // miss the error. Each pair of reader and row consumes a reply of its own: two readers
            // and ten rows make twenty calls.
            transport->then(Reply::status(200, rows("[{}, " + c.row + "]")));
            auto client = billing();
            try {
                read(client);
                ADD_FAILURE() << "accepted";
            } catch (const ValidationError& e) {
                EXPECT_EQ(e.what(), c.message);
            }
        }
    }
}

// Rows are read as they come, yet the answer as a whole decides first: text that is not
// JSON, then an envelope other than success, then the rows; a later "data" deep inside
// another member is not the rows.
TEST_F(BillingTest, RowsAreReadAsTheyComeAndTheWholeAnswerDecidesFirst) {
    // In the second case a bad value precedes the error status, and the status wins. In the third
    // the text stops after 44 bytes, so the JSON error is at byte 45 and hides the null value. A
    // repeated value within a row takes the last one, giving 2, but a repeated top-level data is
    // refused, even when the first list is empty.
    const struct {
        std::string body;
        std::string outcome;  // the total, or the failure's text
    } cases[] = {
        {R"({"data":[{"value":1},{"value":"2.5"}],"status":"success"})", "3.5"},
        {R"({"data":[{"value":null}],"status":"error"})",
         R"(Billing API: {"data":[{"value":null}],"status":"error"})"},
        {R"({"status":"success","data":[{"value":null}],)",
         "Ответ Billing API: некорректный JSON (ошибка около байта 45)"},
        {R"({"status":"success","data":[{"value":1,"value":2}]})", "2"},
        {R"({"status":"success","x":{"data":[{"value":"x"}]},"data":[{"value":5}]})", "5"},
        {R"({"status":"success","data":[],"data":[{"value":1}]})",
         "Ответ summary_stats: data: встречается дважды"},
        {R"({"status":"success","data":[{"value":99999999999999999999999}]})",
         "99999999999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        transport->then(Reply::status(200, c.body));
        try {
            // Totals and error texts share one expected string, so a call that succeeds where a
            // failure is expected shows up as a mismatch here.
            EXPECT_EQ(billing().get_summary("2025-03-01", "2025-03-02").to_string(), c.outcome);
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.outcome);
        }
    }
}

// A refused answer of any size gives the start of its text, not a copy of it built whole.
TEST_F(BillingTest, ALargeRefusedAnswerShowsItsStart) {
    std::string body = R"({"status":"error","detail":[)";
    // Each element takes 12 bytes, so the body grows to about 2.4 MB, far beyond the 300
    // characters that may be shown.
    for (int i = 0; i < 200'000; ++i) {
        body += R"({"n":12345},)";
    }
    // The closing 0 follows the last comma and keeps the list valid JSON; without it the test
    // would get a syntax error instead of a refusal.
    body += "0]}";
    transport->then(Reply::status(200, body));
    try {
        billing().get_summary("2025-03-01", "2025-03-02");
        ADD_FAILURE() << "accepted";
    } catch (const BillingApiError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.size(), std::string("Billing API: ").size() + 300);
        // rfind with position 0 tests for a prefix without searching the rest. Detail leads
        // although status was sent first, so the shortened text has sorted keys too.
        EXPECT_EQ(text.rfind(R"(Billing API: {"detail":[{"n":12345},{"n":12345},)", 0), 0u)
            << text.substr(0, 80);
    }
}

TEST_F(BillingTest, AnAnswerOfMoreThanAMillionRowsIsRefused) {
    const auto answer = [](std::size_t count) {
        std::string body = R"({"status":"success","data":[)";
        // Every row after the first adds three bytes and the first adds two, so 3 * count is
        // enough for the rows and the string need not regrow while they are added.
        body.reserve(body.size() + 3 * count + 2);
        for (std::size_t i = 0; i < count; ++i) {
            body += i == 0 ? "{}" : ",{}";
        }
        return body + "]}";
    };
    // The limit itself is still accepted and one row more is refused, which pins the comparison on
    // both sides.
    transport->then(Reply::status(200, answer(MAX_ROWS)))
        .then(Reply::status(200, answer(MAX_ROWS + 1)));
    std::size_t seen = 0;
    // Empty rows are reported to the callback too, so the count shows that none was skipped.
    billing().each_consumption_amount("2025-03-01", "2025-03-02", "day",
                                      [&](std::string_view, const Decimal&) { ++seen; });
    EXPECT_EQ(seen, MAX_ROWS);
    try {
        billing().get_summary("2025-03-01", "2025-03-02");
        ADD_FAILURE() << "accepted";
    } catch (const BillingApiError& e) {
        EXPECT_STREQ(e.what(), "ответ слишком большой (более 1 000 000 строк)");
        EXPECT_FALSE(e.status_code);
    }
}

TEST_F(BillingTest, TokenTravelsOnlyOverTls) {
    transport->always(Reply::status(200, rows("[]")));
    for (const char* base : {"http://billing.example", "billing.example", "ftp://127.0.0.1",
                             "http://127.0.0.1@billing.example"}) {
        SCOPED_TRACE(base);
        try {
            billing(base).get_summary("2025-03-01", "2025-03-02");
            ADD_FAILURE() << "accepted";
        } catch (const BillingApiError& e) {
            EXPECT_EQ(e.what(), "api_base_url должен начинаться с https://: " + std::string(base));
            EXPECT_FALSE(e.status_code);
        }
    }
    // The refusal has to come before sending; an error raised after the exchange would already
    // have exposed the token.
    EXPECT_EQ(transport->request_count(), 0u);
    // Loopback is recognised as an IPv4 address, by name and as a bracketed IPv6 address, with a
    // port in each and a trailing slash in one.
    for (const char* base : {"http://127.0.0.1:8080", "http://localhost:9/", "http://[::1]:80"}) {
        EXPECT_NO_THROW(billing(base).get_summary("2025-03-01", "2025-03-02")) << base;
    }
    EXPECT_EQ(transport->request_count(), 3u);
}

}  // namespace
}  // namespace korvanta::api
