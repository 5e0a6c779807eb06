// The refresh against what a server or the store may do to it: answers too big, cut short,
// not UTF-8, nested without end or with numbers beyond 64 bits, over the real HTTP stack; and
// a stop at each point where a refresh waits.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/services/data_service.hpp"
#include "core/store/storage.hpp"
#include "support/cloud_documents.hpp"
#include "support/fake_transport.hpp"
#include "support/lock_waits.hpp"
#include "support/tempdir.hpp"
#include "support/test_server.hpp"

namespace korvanta::services {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using korvanta::test::FakeSleep;
using korvanta::test::FakeTransport;
using korvanta::test::Reply;
using korvanta::test::TestServer;
using nlohmann::json;
using test::envelope;

const Timestamp NOW = parse_iso_dt("2025-03-07T14:05:09.987654Z");

// The documents of a healthy cloud, by the path they answer; billing's month is 123,45 ₽.
std::string good_answer(const std::string& path) {
    return test::healthy_answer(path, 12345);
}

// `depth` arrays inside each other.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// A stored month, so that every case can show the previous figures stay.
Consumption stored_month() {
    return Consumption(
        {.period = parse_iso_dt("2025-03-06T10:00:00Z"), .amount_rub = Decimal::parse("100.50")});
}

struct BadAnswers : ::testing::Test {
    test::TempDir dir;
    test::LockWaits lock_waits;
    Storage store{dir.path() / "cache.db", [] { return NOW; }, {.on_wait = lock_waits.observer()}};
    int waits_before = 0;  // the store's waits for a lock before the case at hand
    TestServer server;
    Settings settings;
    Credentials credentials{"svc", "secret-pass", "proj", "dom", "static-tok"};
    std::shared_ptr<FakeSleep> sleep = std::make_shared<FakeSleep>();
    // The path whose answer is replaced, and the answer.
    std::string bad_path;
    int bad_status = 200;
    std::string bad_body;
    bool cut_short = false;  // the bad answer promises twice the bytes it sends

    BadAnswers() {
        test::clear_proxy_variables();
        const auto answer = [this](const httplib::Request& request, httplib::Response& reply) {
            if (!bad_path.empty() && request.path.ends_with(bad_path)) {
                reply.status = bad_status;
                if (!cut_short) {
                    reply.set_content(bad_body, "application/json");
                    return;
                }
                reply.set_content_provider(
                    bad_body.size() * 2, "application/json",
                    [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                        sink.write(bad_body.data(), bad_body.size());
                        return false;  // the connection ends here
                    });
                return;
            }
            if (request.path.ends_with("/auth/tokens")) {
                reply.status = 201;
                reply.set_header("X-Subject-Token", "tok-1");
                reply.set_content(test::login_body().dump(), "application/json");
                return;
            }
            reply.set_content(good_answer(request.path), "application/json");
        };
        server.http().Get(".*", answer);
        server.http().Post(".*", answer);
        server.start();
        settings.api_base_url = server.url("");
        settings.identity_url = server.url("/identity/v3");
        store.save_snapshot({.consumption = stored_month()});
    }
    // The handlers read the members below the server, which would otherwise go first: a
    // connection still being answered must end before the body it sends does.
    ~BadAnswers() override { server.stop(); }

    std::int64_t snapshots() { return query_int("SELECT count(*) FROM consumption_snapshots"); }
    std::string first_snapshot_amount() {
        return query_text("SELECT amount_rub FROM consumption_snapshots ORDER BY id LIMIT 1");
    }
    std::string query_text(const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(store.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt = nullptr;
        std::string out = "(no row)";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }
    std::int64_t query_int(const std::string& sql) { return std::stoll(query_text(sql)); }

    DashboardData refresh() {
        DataService service(settings, credentials, &store, nullptr,
                            {.clock = [] { return NOW; }, .sleep = sleep});
        return service.refresh();
    }
};

// What one refresh gave: its figures and recorded errors, or the failure that ended it.
struct Outcome {
    std::string month = "-";  // the month amount, "-" when absent
    bool offline = false;
    std::string error;   // the recorded error texts
    std::string failed;  // the message of the failure that ended the refresh
};

TEST_F(BadAnswers, EveryAnswerGivesFiguresOrAClearErrorAndTheStoreKeepsItsData) {
    const std::string not_configured =
        "; Gateway: не настроен сервисный пользователь (токены/модели недоступны)";
    const std::string mib10(10u << 20, 'x');
    struct Case {
        std::string name;
        bool gateway;  // a service user is configured
        std::string path;
        int status;
        std::string body;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        // Billing alone: its month total is what the refresh shows.
        {"10 MiB of answer, well-formed",
         false,
         "/summary_stats",
         200,
         envelope({{{"value", 12345}, {"note", mib10}}}).dump(),
         {"123.45", false, not_configured.substr(2), ""}},
        {"10 MiB error body, cut to 300 characters",
         false,
         "/summary_stats",
         500,
         std::string(10u << 20, 'e'),
         {"123.45", true, "Billing: HTTP 500: " + std::string(300, 'e') + not_configured, ""}},
        {"invalid UTF-8",
         false,
         "/summary_stats",
         200,
         "{\"status\":\"success\",\"data\":[{\"value\":1,\"n\":\"a\xff\xfe\"}]}",
         {"-", false, "", "Ответ Billing API: некорректный JSON (ошибка около байта 46)"}},
        {"nested 10,000 deep",
         false,
         "/summary_stats",
         200,
         "{\"status\":\"success\",\"data\":" + nested(10000) + "}",
         {"-", false, "", "Ответ Billing API: JSON вложен глубже 200 уровней"}},
        {"error body nested 10,000 deep",
         false,
         "/summary_stats",
         503,
         nested(10000),
         {"123.45", true, "Billing: HTTP 503: " + std::string(300, '[') + not_configured, ""}},
        {"kopecks beyond 64 bits, exact",
         false,
         "/summary_stats",
         200,
         "{\"status\":\"success\",\"data\":[{\"value\":123456789012345678901234567890}]}",
         {"1234567890123456789012345678.9", false, not_configured.substr(2), ""}},
        // The gateway: its overview replaces billing's month total when it gets that far.
        {"10 MiB model name",
         true,
         "/metrics",
         200,
         json{{"global", {{"success_rate_pct", 99.5}}},
              {"by_model", json::array({{{"model", mib10}}})}}
             .dump(),
         {"854.83", false, "", ""}},
        {"invalid UTF-8 in a model name",
         true,
         "/metrics",
         200,
         "{\"global\":{},\"by_model\":[{\"model\":\"m\xff\xfe\"}]}",
         {"123.45", false, "Gateway: Ответ Gateway API: некорректный JSON (ошибка около байта 37)",
          ""}},
        {"metrics nested 10,000 deep",
         true,
         "/metrics",
         200,
         "{\"global\":" + nested(10000) + "}",
         {"123.45", false, "Gateway: Ответ Gateway API: JSON вложен глубже 200 уровней", ""}},
        {"nano-roubles beyond 64 bits, exact",
         true,
         "/overview",
         200,
         "{\"totals\":{\"cost_rub_nano\":123456789012345678901234567890}}",
         {"123456789012345678901.23456789", false, "", ""}},
        {"a count beyond 64 bits",
         true,
         "/overview",
         200,
         "{\"totals\":{\"requests\":99999999999999999999}}",
         {"123.45", false,
          "Gateway: requests: число вне допустимого диапазона: 99999999999999999999", ""}},
        {"a fraction beyond the double range",
         true,
         "/metrics",
         200,
         "{\"global\":{\"input_tokens\":1e400}}",
         {"123.45", false, "Gateway: Ответ Gateway API: некорректный JSON (ошибка около байта 31)",
          ""}},
        // A NUL byte inside an error text does not end it (the screen shows it as ^@).
        {"a NUL byte in a billing error body",
         false,
         "/summary_stats",
         400,
         "billing-before\0billing-AFTER-NUL"s,
         {"123.45", true, "Billing: HTTP 400: billing-before\0billing-AFTER-NUL"s + not_configured,
          ""}},
        {"a NUL escape in the gateway's error document",
         true,
         "/gateways",
         200,
         R"({"error":"gateway-before\u0000gateway-AFTER-NUL"})",
         {"123.45", false, "Gateway: Gateway API: gateway-before\0gateway-AFTER-NUL"s, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        credentials.password = c.gateway ? "secret-pass" : "";
        bad_path = c.path;
        bad_status = c.status;
        bad_body = c.body;
        const std::int64_t rows_before = snapshots();
        Outcome got;
        try {
            const DashboardData d = refresh();
            if (d.month_consumption) {
                got.month = d.month_consumption->amount_rub().to_string();
            }
            got.offline = d.offline;
            got.error = d.error().value_or("");
        } catch (const std::exception& e) {
            got.failed = e.what();
        }
        EXPECT_EQ(got.month, c.expected.month);
        EXPECT_EQ(got.offline, c.expected.offline);
        EXPECT_EQ(got.error, c.expected.error);
        EXPECT_EQ(got.failed, c.expected.failed);
        // A refresh that ended in a failure wrote nothing; one that succeeded added its
        // snapshot; the rows before it are there either way.
        EXPECT_EQ(snapshots(), rows_before + (got.failed.empty() ? 1 : 0));
        EXPECT_EQ(first_snapshot_amount(), "100.50");
    }
}

TEST_F(BadAnswers, ABodyCutMidWayIsANetworkFailureRetriedThenReported) {
    bad_path = "/summary_stats";
    bad_body = std::string(500, ' ');
    cut_short = true;
    credentials.password.clear();
    const DashboardData d = refresh();
    EXPECT_EQ(sleep->waits(), (std::vector<double>{0.5, 1.0}));
    ASSERT_TRUE(d.error().has_value());
    EXPECT_EQ(d.error()->substr(0, d.error()->find(';')),
              "Billing: Ошибка сети: ответ оборван: данных меньше, чем объявлено");
    EXPECT_TRUE(d.offline);
    EXPECT_EQ(d.month_consumption->amount_rub().to_string(), "100.50");
    EXPECT_EQ(snapshots(), 2);
}

// ---------------------------------------------------------------- a stop at every wait

// Another process's hold on the history file: an exclusive transaction on a connection of
// its own, released on destruction.
class LockedElsewhere {
  public:
    explicit LockedElsewhere(const std::filesystem::path& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    }
    ~LockedElsewhere() {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    LockedElsewhere(const LockedElsewhere&) = delete;
    LockedElsewhere& operator=(const LockedElsewhere&) = delete;

  private:
    sqlite3* db_ = nullptr;
};

struct StopAtEveryWait : ::testing::Test {
    test::TempDir dir;
    test::LockWaits lock_waits;
    Storage store{dir.path() / "cache.db", [] { return NOW; }, {.on_wait = lock_waits.observer()}};
    int waits_before = 0;  // the store's waits for a lock before the case at hand
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<api::Sleep> sleep = std::make_shared<FakeSleep>();
    Settings settings;
    Credentials credentials{"svc", "secret-pass", "proj", "dom", "static-tok"};

    StopAtEveryWait() {
        test::clear_proxy_variables();
        settings.api_base_url = "http://127.0.0.1:9";
        settings.identity_url = "http://127.0.0.1:9/identity/v3";
        store.save_snapshot({.consumption = stored_month()});
    }
    // Every request answered as a healthy cloud would, except those of the paths given.
    void answer_all_but(const std::map<std::string, Reply>& instead) {
        const auto reply = [](const std::string& url) {
            if (url.find("/auth/tokens") != std::string::npos) {
                return test::login();
            }
            const std::string path = url.substr(0, url.find('?'));
            return Reply::status(200, good_answer(path));
        };
        for (const std::string part : {"/auth/tokens", "/summary_stats", "/statistic/consumption",
                                       "/overview", "/metrics", "/keys", "/gateways"}) {
            if (const auto it = instead.find(part); it != instead.end()) {
                transport->route(part).always(it->second);
            } else {
                transport->route(part).always(reply(part));
            }
        }
    }
};

TEST_F(StopAtEveryWait, EndsAtOnceWritesNothingAndClosesEveryClient) {
    enum class Stop { refresh, quit };  // a newer refresh replaces it; the program quits
    struct Case {
        std::string name;
        std::function<void(StopAtEveryWait&)> arrange;
        std::function<void(StopAtEveryWait&)> reached;  // returns once the refresh waits there
        Stop how;
    };
    const auto hanging = [](const std::string& part, std::size_t nth) {
        return Case{"request " + std::to_string(nth) + " (" + part + ") hangs",
                    [part](StopAtEveryWait& t) {
                        t.answer_all_but({{part, Reply::hang()}});
                    },
                    [nth](StopAtEveryWait& t) { t.transport->wait_for_requests(nth); },
                    Stop::refresh};
    };
    std::vector<Case> cases = {
        hanging("/summary_stats", 1), hanging("/statistic/consumption", 2),
        hanging("/auth/tokens", 3),   hanging("/gateways", 4),
        hanging("/overview", 5),      hanging("/metrics", 6),
        hanging("/keys", 7),
    };
    // The real wait before the second attempt (half a second): the stop comes in the middle.
    cases.push_back({"back-off after an answer 503",
                     [](StopAtEveryWait& t) {
                         t.answer_all_but({{"/summary_stats", Reply::status(503)}});
                         t.sleep = api::make_real_sleep();
                     },
                     [](StopAtEveryWait& t) { t.transport->wait_for_requests(1); }, Stop::refresh});
    // The store is locked by another process while the refresh writes its snapshot or, with
    // both sources down, reads the stored month.
    std::optional<LockedElsewhere> lock;
    const auto store_locked = [&](bool sources_down, Stop how) {
        return Case{std::string(sources_down ? "reading" : "writing") +
                        " the store while another process holds it, " +
                        (how == Stop::quit ? "quit" : "a newer refresh"),
                    [&, sources_down](StopAtEveryWait& t) {
                        if (sources_down) {
                            t.answer_all_but({{"/summary_stats", Reply::status(404)},
                                              {"/gateways", Reply::status(404)}});
                        } else {
                            t.answer_all_but({});
                        }
                        t.waits_before = t.lock_waits.count();
                        lock.emplace(t.store.path());
                    },
                    [sources_down](StopAtEveryWait& t) {
                        t.transport->wait_for_requests(sources_down ? 3 : 7);
                        ASSERT_TRUE(t.lock_waits.reached(t.waits_before + 1));
                    },
                    how};
    };
    cases.push_back(store_locked(false, Stop::refresh));
    cases.push_back(store_locked(true, Stop::refresh));
    cases.push_back(store_locked(false, Stop::quit));

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport = std::make_shared<FakeTransport>();
        sleep = std::make_shared<FakeSleep>();
        c.arrange(*this);
        std::stop_source stop;
        auto outcome = std::async(std::launch::async, [&] {
            const DataService service(settings, credentials, &store, transport,
                                      {.clock = [] { return NOW; }, .sleep = sleep});
            try {
                service.refresh(stop.get_token());
                return std::string("finished");
            } catch (const Cancelled&) {
                return std::string("cancelled");
            } catch (const std::exception& e) {
                return std::string("failed: ") + e.what();
            }
        });
        c.reached(*this);
        const auto stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
        if (c.how == Stop::quit) {
            store.interrupt();
        }
        // Prompt: well under the five-second lock wait and the thirty-second time-outs.
        ASSERT_EQ(outcome.wait_for(2s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
        EXPECT_EQ(outcome.get(), "cancelled");
        EXPECT_EQ(transport.use_count(), 1) << "a client of the refresh still holds the transport";
        lock.reset();
        if (c.how == Stop::quit) {
            break;  // the store is shut for good now
        }
        EXPECT_EQ(store.get_latest_consumption()->amount_rub().to_string(), "100.50");
        EXPECT_TRUE(store.get_history(7).empty());
    }
    // Nothing of any stopped refresh reached the file.
    Storage reopened(dir.path() / "cache.db", [] { return NOW; });
    EXPECT_EQ(reopened.get_latest_consumption()->amount_rub().to_string(), "100.50");
    EXPECT_TRUE(reopened.get_history(7).empty());
}

}  // namespace
}  // namespace korvanta::services
