// The fake cloud's insides, shared by the files of its services: the demo account's
// routers, models and cost model, the calendar, and the server itself.
#pragma once

#include "fake_cloud.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanta::fake {

using json = nlohmann::ordered_json;
using SysClock = std::chrono::system_clock;

inline constexpr std::int64_t SECONDS_PER_DAY = 86400;
inline constexpr std::int64_t NANO = 1'000'000'000;
inline constexpr std::int64_t NANO_PER_KOPECK = 10'000'000;
// Billing reads never look further back than this; it bounds the work of one answer.
inline constexpr std::int64_t MAX_RANGE_DAYS = 400;
// One request of the router costs this much on average (0.12 RUB).
inline constexpr std::int64_t NANO_PER_REQUEST = 120'000'000;
inline constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
inline constexpr const char* ACCOUNT_ID = "acc-100200300";
inline constexpr const char* PROJECT_NAME = "Демо-проект";

enum class Scenario {
    normal,
    billing_down,
    gateway_down,
    offline,
    slow,
    expire_token,
    hang,
    gateway_error,
    alerts,
};

// The "alerts" scenario: the main router's budget stands just under half spent when the
// scenario starts, and its spend then surges for a few minutes, past 90 % of the budget, at a
// pace far above its usual one (a spike, and a budget about to run out).
inline constexpr std::int64_t SURGE_SECONDS = 180;
inline constexpr std::int64_t SURGE_START_PERMILLE = 480;  // of the limit, when it starts
inline constexpr std::int64_t SURGE_PERMILLE = 450;        // of the limit, over SURGE_SECONDS

struct Surge {
    std::int64_t start = 0;      // seconds since 1970
    std::int64_t limit_rub = 0;  // the main router's budget while the scenario runs
    // What it adds to the main router's spend between two instants.
    std::int64_t nano(std::int64_t t0, std::int64_t t1) const;
};

// The surge that starts at `t`: the limit leaves the month's spend so far at
// SURGE_START_PERMILLE of it.
Surge surge_from(std::int64_t t);

// SQL for the throwaway store of `./dev demo alerts`, as of `t`: a snapshot of the main
// router's month 57 minutes before (so the last hour's spend is known during the first
// minutes) and the 30 days before today (the spike's baseline), added to tables the program
// created.
std::string demo_seed_sql(std::int64_t t);

enum class Service { billing, identity, gateway };

// The routers of the demo project. The second one writes its documents with the
// alternative member names and puts its figures at the top of the metrics document,
// the third has no budget, so every reading path of the client gets exercised.
struct DemoRouter {
    const char* id;
    const char* name;
    const char* status;
    const char* region;
    const char* created_at;
    std::int64_t nano_per_hour;
    std::int64_t budget_rub;  // 0: no budget
    int model_cap;            // 0: every model of the catalogue
    bool alternative_names;
    std::uint64_t seed;
};

inline constexpr DemoRouter ROUTERS[] = {
    {"gw-5f1c0a7e", "Основной роутер", "active", "ru-msk-1", "2024-11-02T09:15:00Z", 42 * NANO,
     50'000, 0, false, 0x51c0a7e},
    {"gw-2b81e4d0", "staging", "active", "ru-msk-1", "2025-01-20T12:00:00Z", 9 * NANO, 5'000, 3,
     true, 0x2b81e4d},
    {"gw-c09d5512", "Эксперименты", "paused", "ru-spb-1", "2025-02-11T08:30:00Z", NANO * 4 / 5, 0,
     2, false, 0xc09d551},
};

struct BillingMetric {
    const char* id;
    const char* name;
    int share_pct;               // part of the router's cost
    std::int64_t nano_per_unit;  // price of one token (60 000 is 60 RUB per million)
};

inline constexpr BillingMetric BILLING_METRICS[] = {
    {"aig.tokens.input", "Входящие токены", 55, 60'000},
    {"aig.tokens.output", "Исходящие токены", 35, 240'000},
    {"aig.tokens.cache_read", "Чтение из кэша", 8, 15'000},
    {"aig.tokens.cache_write", "Запись в кэш", 2, 75'000},
};

struct DemoModel {
    std::string id;
    std::string name;
    int context;
    double ttft_s;
    double latency_s;
    double error_pct;
};

struct Tokens {
    std::int64_t input;
    std::int64_t output;
    std::int64_t cache_read;
    std::int64_t cache_write;
    std::int64_t total() const { return input + output + cache_read + cache_write; }
};

struct Period {
    std::int64_t from;
    std::int64_t to;
    std::string label;
};

// Scenarios (fake_scenarios.cpp).
std::optional<Scenario> scenario_from_name(std::string_view name);
const char* scenario_name(Scenario scenario);

// The demo account and the calendar (fake_demo.cpp).
double unit(std::uint64_t x);
double round_to(double value, int digits);
std::vector<DemoModel> make_models(int count);
std::int64_t month_start(std::int64_t t);
std::int64_t next_month_start(std::int64_t t);
std::string iso_z(std::int64_t t, bool micro = false);
std::optional<std::int64_t> parse_time(std::string_view text);
std::int64_t cost_nano(const DemoRouter& router, std::int64_t t0, std::int64_t t1);
std::int64_t metric_nano(std::int64_t cost, const BillingMetric& metric);
Tokens tokens_for(std::int64_t cost);
std::vector<Period> split_periods(std::int64_t t0, std::int64_t t1, std::string_view group);

// Error documents (fake_cloud.cpp, fake_billing.cpp).
json error_body(int code, const std::string& message);
json billing_error(const std::string& message);

struct FakeCloud::Impl {
    FakeCloudOptions options;
    std::vector<DemoModel> models;
    httplib::Server server;
    std::thread listener;
    int bound_port = 0;
    bool started = false;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    Scenario scenario = Scenario::normal;
    std::unordered_map<std::string, SysClock::time_point> issued_tokens;  // token -> expiry
    std::vector<ReceivedRequest> log;
    std::mt19937_64 rng{std::random_device{}()};
    std::atomic<std::uint64_t> sequence{0};

    explicit Impl(FakeCloudOptions opts)
        : options(std::move(opts)), models(make_models(std::max(0, options.models))) {}

    SysClock::time_point now() const { return options.clock ? options.clock() : SysClock::now(); }

    std::int64_t now_seconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }

    std::optional<Surge> surge;  // while the alerts scenario runs; guarded by mutex

    // A router's spend between two instants: its cost, and in the alerts scenario the surge.
    std::int64_t spent_nano(const DemoRouter& router, std::int64_t t0, std::int64_t t1) const;
    // Its budget's limit in roubles (0: none).
    std::int64_t budget_limit_rub(const DemoRouter& router) const;

    static void send(httplib::Response& res, int status, const json& body) {
        res.status = status;
        res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), JSON_TYPE);
    }

    void record(const httplib::Request& req);

    // Waits up to `limit`, ending early when the server stops or, if asked, when the
    // scenario is no longer the one the wait began under.
    void pause(std::chrono::milliseconds limit, std::optional<Scenario> while_scenario);

    // Applies the running scenario to a request of `service`. True when it has
    // answered the request already.
    bool apply_scenario(Service service, const httplib::Request& req, httplib::Response& res);

    template <typename Handler>
    httplib::Server::Handler route(Service service, Handler handler) {
        return [this, service, handler](const httplib::Request& req, httplib::Response& res) {
            record(req);
            if (!apply_scenario(service, req, res)) {
                handler(req, res);
            }
        };
    }

    // --- billing ---

    bool billing_authorized(const httplib::Request& req, httplib::Response& res) const;

    struct Range {
        std::int64_t from;
        std::int64_t to;
        bool aig;
    };

    std::optional<Range> billing_range(const httplib::Request& req, httplib::Response& res) const;

    static json metric_ref(const BillingMetric& metric, std::int64_t nano);

    // Kopecks, alternately as a number and as a numeric text: the service does both.
    static json kopecks(std::int64_t nano, std::size_t index);

    static std::string group_param(const httplib::Request& req, const char* fallback);

    void summary(const httplib::Request& req, httplib::Response& res) const;

    void consumption(const httplib::Request& req, httplib::Response& res) const;

    // --- identity ---

    void login(const httplib::Request& req, httplib::Response& res);

    // --- gateway ---

    bool gateway_authorized(const httplib::Request& req, httplib::Response& res);

    const DemoRouter* find_router(const httplib::Request& req, httplib::Response& res) const;

    void gateways(const httplib::Request& req, httplib::Response& res);

    void overview(const httplib::Request& req, httplib::Response& res);

    void metrics(const httplib::Request& req, httplib::Response& res);

    void model_list(const httplib::Request& req, httplib::Response& res);

    void keys(const httplib::Request& req, httplib::Response& res);

    // --- control ---

    json scenario_doc() const;

    void register_routes();
    void register_control_routes();

    void set_scenario(const std::string& name);

    void revoke();
};

}  // namespace korvanta::fake
