#include "fake_cloud.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace korvanta::fake {

using json = nlohmann::ordered_json;
using SysClock = std::chrono::system_clock;

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t NANO = 1'000'000'000;
constexpr std::int64_t NANO_PER_KOPECK = 10'000'000;
// Billing reads never look further back than this; it bounds the work of one answer.
constexpr std::int64_t MAX_RANGE_DAYS = 400;
// One request of the router costs this much on average (0.12 RUB).
constexpr std::int64_t NANO_PER_REQUEST = 120'000'000;
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
constexpr const char* ACCOUNT_ID = "acc-100200300";
constexpr const char* PROJECT_NAME = "Демо-проект";

enum class Scenario {
    normal,
    billing_down,
    gateway_down,
    offline,
    slow,
    expire_token,
    hang,
    gateway_error,
};

constexpr std::pair<Scenario, const char*> SCENARIOS[] = {
    {Scenario::normal, "normal"},
    {Scenario::billing_down, "billing-down"},
    {Scenario::gateway_down, "gateway-down"},
    {Scenario::offline, "offline"},
    {Scenario::slow, "slow"},
    {Scenario::expire_token, "expire-token"},
    {Scenario::hang, "hang"},
    {Scenario::gateway_error, "gateway-error"},
};

std::optional<Scenario> scenario_from_name(std::string_view name) {
    for (const auto& [scenario, text] : SCENARIOS) {
        if (name == text) {
            return scenario;
        }
    }
    return std::nullopt;
}

const char* scenario_name(Scenario scenario) {
    for (const auto& [value, text] : SCENARIOS) {
        if (value == scenario) {
            return text;
        }
    }
    return "normal";
}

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

constexpr DemoRouter ROUTERS[] = {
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

constexpr BillingMetric BILLING_METRICS[] = {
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

std::uint64_t mix(std::uint64_t x) {  // splitmix64
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

double unit(std::uint64_t x) {
    return static_cast<double>(mix(x) >> 11) / 9007199254740992.0;
}

// Dividing by the power of ten (not multiplying by its inverse) gives the double nearest
// to the decimal, so the documents read 99.6 and not 99.60000000000001.
double round_to(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

std::vector<DemoModel> make_models(int count) {
    static const DemoModel BASE[] = {
        {"qwen3-235b-a22b-instruct", "Qwen3 235B A22B Instruct", 131072, 0.42, 2.6, 0.4},
        {"deepseek-v3.1", "DeepSeek V3.1", 131072, 0.61, 3.4, 0.9},
        {"gpt-oss-120b", "gpt-oss 120B", 131072, 0.28, 1.9, 0.2},
        {"llama-3.3-70b-instruct", "Llama 3.3 70B Instruct", 131072, 0.35, 2.2, 0.3},
        {"korvanta/собеседник-8b", "Собеседник 8B", 32768, 0.12, 0.8, 0.1},
        {"glm-4.5-air", "GLM 4.5 Air", 131072, 0.38, 2.4, 0.5},
        {"mistral-small-3.2-24b", "Mistral Small 3.2 24B", 131072, 0.22, 1.4, 0.2},
        {"qwen3-coder-30b-a3b", "Qwen3 Coder 30B A3B", 262144, 0.25, 1.7, 0.3},
        {"gemma-3-27b-it", "Gemma 3 27B", 131072, 0.31, 1.8, 0.6},
        {"t-pro-it-2.0", "T-Pro 2.0", 32768, 0.44, 2.9, 0.7},
    };
    std::vector<DemoModel> models;
    for (int i = 0; i < count; ++i) {
        if (static_cast<std::size_t>(i) < std::size(BASE)) {
            models.push_back(BASE[i]);
            continue;
        }
        char id[64];
        std::snprintf(id, sizeof id, "ft-support-%02d", i + 1);
        const auto h = static_cast<std::uint64_t>(i) * 7919;
        models.push_back({id, std::string("Дообученная модель ") + std::to_string(i + 1), 32768,
                          0.1 + 0.5 * unit(h), 0.6 + 3.0 * unit(h + 1), 1.5 * unit(h + 2)});
    }
    return models;
}

// --- calendar -------------------------------------------------------------------

struct Civil {
    int year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t days) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day())};
}

std::optional<std::int64_t> days_from_civil(int year, unsigned month, unsigned day) {
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                          std::chrono::day{day}};
    if (!ymd.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

std::int64_t month_start(std::int64_t t) {
    const Civil c = civil_from_days(t / SECONDS_PER_DAY);
    return *days_from_civil(c.year, c.month, 1) * SECONDS_PER_DAY;
}

std::int64_t next_month_start(std::int64_t t) {
    const Civil c = civil_from_days(t / SECONDS_PER_DAY);
    const bool december = c.month == 12;
    return *days_from_civil(december ? c.year + 1 : c.year, december ? 1 : c.month + 1, 1) *
           SECONDS_PER_DAY;
}

std::string date_text(std::int64_t t) {
    const Civil c = civil_from_days(t / SECONDS_PER_DAY);
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", c.year, c.month, c.day);
    return out;
}

std::string month_text(std::int64_t t) {
    return date_text(t).substr(0, 7);
}

std::string iso_z(std::int64_t t, bool micro = false) {
    const std::int64_t s = t % SECONDS_PER_DAY;
    char out[48];
    std::snprintf(out, sizeof out, "%sT%02d:%02d:%02d%sZ", date_text(t).c_str(),
                  static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60), micro ? ".000000" : "");
    return out;
}

// Reads YYYY-MM-DD, optionally followed by THH:MM[:SS[.fff]] and a Z; seconds since 1970.
std::optional<std::int64_t> parse_time(std::string_view text) {
    auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
        if (pos + n > text.size()) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = digits(0, 4);
    const auto month = digits(5, 2);
    const auto day = digits(8, 2);
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const auto days =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    if (!days || *year < 1970) {
        return std::nullopt;
    }
    std::int64_t seconds = *days * SECONDS_PER_DAY;
    if (text.size() == 10) {
        return seconds;
    }
    const auto hour = digits(11, 2);
    const auto minute = digits(14, 2);
    if (text[10] != 'T' || !hour || !minute || text[13] != ':' || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    seconds += *hour * 3600 + *minute * 60;
    std::size_t pos = 16;
    if (pos < text.size() && text[pos] == ':') {
        const auto second = digits(pos + 1, 2);
        if (!second || *second > 59) {
            return std::nullopt;
        }
        seconds += *second;
        pos += 3;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                ++pos;
            }
        }
    }
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    return seconds;
}

// --- the cost model --------------------------------------------------------------
//
// Each router spends at its own hourly rate, scaled per calendar day by a factor drawn
// from the date (quieter at weekends). Every figure, in billing and in the gateway,
// derives from the cost between two instants, so the services agree with each other
// and the month's total grows while the dashboard watches.

// A day's spend as a share of the router's hourly rate: quieter at weekends, a little
// noise from the date, and a slow rise through the year (twice January's level by
// December), so that the history screen's 90 days show a weekly rhythm on a climb.
std::int64_t day_factor_permille(std::int64_t day, std::uint64_t seed) {
    std::int64_t factor =
        850 + static_cast<std::int64_t>(mix(static_cast<std::uint64_t>(day) ^ (seed << 20)) % 301);
    const std::int64_t weekday = (day + 4) % 7;  // 1970-01-01 was a Thursday; 0 is Sunday
    if (weekday == 0 || weekday == 6) {
        factor = factor * 55 / 100;
    }
    const Civil civil = civil_from_days(day);
    const std::int64_t day_of_year = day - *days_from_civil(civil.year, 1, 1);
    return factor * (1000 + day_of_year * 1000 / 365) / 1000;
}

std::int64_t cost_nano(const DemoRouter& router, std::int64_t t0, std::int64_t t1) {
    t0 = std::max<std::int64_t>(t0, 0);
    if (t1 <= t0) {
        return 0;
    }
    std::int64_t total = 0;
    for (std::int64_t day = t0 / SECONDS_PER_DAY; day <= (t1 - 1) / SECONDS_PER_DAY; ++day) {
        const std::int64_t overlap =
            std::min(t1, (day + 1) * SECONDS_PER_DAY) - std::max(t0, day * SECONDS_PER_DAY);
        total +=
            overlap * router.nano_per_hour / 3600 * day_factor_permille(day, router.seed) / 1000;
    }
    return total;
}

struct Tokens {
    std::int64_t input;
    std::int64_t output;
    std::int64_t cache_read;
    std::int64_t cache_write;
    std::int64_t total() const { return input + output + cache_read + cache_write; }
};

std::int64_t metric_nano(std::int64_t cost, const BillingMetric& metric) {
    return cost * metric.share_pct / 100;
}

Tokens tokens_for(std::int64_t cost) {
    return {metric_nano(cost, BILLING_METRICS[0]) / BILLING_METRICS[0].nano_per_unit,
            metric_nano(cost, BILLING_METRICS[1]) / BILLING_METRICS[1].nano_per_unit,
            metric_nano(cost, BILLING_METRICS[2]) / BILLING_METRICS[2].nano_per_unit,
            metric_nano(cost, BILLING_METRICS[3]) / BILLING_METRICS[3].nano_per_unit};
}

struct Period {
    std::int64_t from;
    std::int64_t to;
    std::string label;
};

std::vector<Period> split_periods(std::int64_t t0, std::int64_t t1, std::string_view group) {
    std::vector<Period> periods;
    if (group == "day") {
        for (std::int64_t cursor = t0; cursor < t1;) {
            const std::int64_t end = std::min(t1, (cursor / SECONDS_PER_DAY + 1) * SECONDS_PER_DAY);
            periods.push_back({cursor, end, date_text(cursor)});
            cursor = end;
        }
    } else if (group == "month") {
        for (std::int64_t cursor = t0; cursor < t1;) {
            const std::int64_t end = std::min(t1, next_month_start(cursor));
            periods.push_back({cursor, end, month_text(cursor)});
            cursor = end;
        }
    } else if (t0 < t1) {
        periods.push_back({t0, t1, date_text(t0)});
    }
    return periods;
}

json error_body(int code, const std::string& message) {
    return json{{"error", {{"code", code}, {"message", message}}}};
}

json billing_error(const std::string& message) {
    return json{{"status", "error"}, {"message", message}};
}

const json* find_path(const json& doc, std::initializer_list<const char*> path) {
    const json* node = &doc;
    for (const char* key : path) {
        if (!node->is_object()) {
            return nullptr;
        }
        const auto it = node->find(key);
        if (it == node->end()) {
            return nullptr;
        }
        node = &*it;
    }
    return node;
}

std::string regex_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// --- public helpers -------------------------------------------------------------

std::string ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return {};
}

std::string ReceivedRequest::param(std::string_view name) const {
    const auto it = params.find(std::string(name));
    return it == params.end() ? std::string() : it->second;
}

const std::vector<std::string>& scenario_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& [scenario, text] : SCENARIOS) {
            out.emplace_back(text);
        }
        return out;
    }();
    return names;
}

bool is_known_scenario(std::string_view name) {
    return scenario_from_name(name).has_value();
}

// --- the server -----------------------------------------------------------------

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

// --- requests and routes -----------------------------------------------------

void FakeCloud::Impl::record(const httplib::Request& req) {
    ReceivedRequest entry{req.method, req.path, {}, {}};
    entry.params.insert(req.params.begin(), req.params.end());
    entry.headers.insert(req.headers.begin(), req.headers.end());
    const std::lock_guard lock(mutex);
    if (log.size() >= options.log_limit) {
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() / 2));
    }
    log.push_back(std::move(entry));
}

void FakeCloud::Impl::register_routes() {
    using httplib::Request;
    using httplib::Response;
    const std::string billing = "/v1/cloud_billing/statistic";
    const std::string gateway = "/aig/gateway/v1";
    server.Get(billing + "/summary_stats",
               route(Service::billing, [this](const Request& q, Response& r) { summary(q, r); }));
    server.Get(
        billing + "/consumption",
        route(Service::billing, [this](const Request& q, Response& r) { consumption(q, r); }));
    server.Post(regex_escape(options.identity_path) + "/auth/tokens",
                route(Service::identity, [this](const Request& q, Response& r) { login(q, r); }));
    server.Get(gateway + "/gateways",
               route(Service::gateway, [this](const Request& q, Response& r) { gateways(q, r); }));
    server.Get(gateway + "/gateways/([^/]+)/overview",
               route(Service::gateway, [this](const Request& q, Response& r) { overview(q, r); }));
    server.Get(gateway + "/gateways/([^/]+)/metrics",
               route(Service::gateway, [this](const Request& q, Response& r) { metrics(q, r); }));
    server.Get(gateway + "/models", route(Service::gateway, [this](const Request& q, Response& r) {
                   model_list(q, r);
               }));
    server.Get(gateway + "/keys",
               route(Service::gateway, [this](const Request& q, Response& r) { keys(q, r); }));

    register_control_routes();

    // Anything else is recorded too, so a test sees a request that went astray.
    const auto unknown = [this](const Request& q, Response& r) {
        record(q);
        send(r, 404, error_body(404, "Not Found"));
    };
    server.Get(".*", unknown);
    server.Post(".*", unknown);
    server.Put(".*", unknown);
    server.Delete(".*", unknown);
}

// --- scenarios ---------------------------------------------------------------

void FakeCloud::Impl::pause(std::chrono::milliseconds limit,
                            std::optional<Scenario> while_scenario) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, limit,
                  [&] { return stopping || (while_scenario && scenario != *while_scenario); });
}

bool FakeCloud::Impl::apply_scenario(Service service, const httplib::Request& req,
                                     httplib::Response& res) {
    Scenario current;
    {
        const std::lock_guard lock(mutex);
        current = scenario;
    }
    switch (current) {
        case Scenario::normal:
        case Scenario::gateway_error:
            return false;
        case Scenario::slow:
            pause(options.slow_delay, std::nullopt);
            return false;
        case Scenario::hang: {
            pause(options.hang_limit, Scenario::hang);
            // Switched to another scenario meanwhile: answer as that one would.
            const std::lock_guard lock(mutex);
            if (!stopping && scenario != Scenario::hang) {
                return false;
            }
            send(res, 503, error_body(503, "Service Unavailable"));
            return true;
        }
        case Scenario::offline:
            break;
        case Scenario::billing_down:
            if (service != Service::billing) {
                return false;
            }
            break;
        case Scenario::gateway_down:
            if (service != Service::gateway) {
                return false;
            }
            break;
        case Scenario::expire_token: {
            if (service != Service::gateway) {
                return false;
            }
            {
                const std::lock_guard lock(mutex);
                if (scenario != Scenario::expire_token) {
                    return false;  // another request took the single 401
                }
                scenario = Scenario::normal;
                issued_tokens.erase(req.get_header_value("X-Auth-Token"));
            }
            send(res, 401, error_body(401, "Срок действия токена истёк"));
            return true;
        }
    }
    if (service == Service::billing) {
        send(res, 503, billing_error("Сервис статистики временно недоступен"));
    } else {
        send(res, 503, error_body(503, "Сервис временно недоступен"));
    }
    return true;
}

void FakeCloud::Impl::set_scenario(const std::string& name) {
    const auto value = scenario_from_name(name);
    if (!value) {
        throw std::invalid_argument("unknown scenario: " + name);
    }
    {
        const std::lock_guard lock(mutex);
        scenario = *value;
    }
    wake.notify_all();
}

// --- billing -----------------------------------------------------------------

bool FakeCloud::Impl::billing_authorized(const httplib::Request& req,
                                         httplib::Response& res) const {
    // An empty configured token opens nothing, even a request with an empty header.
    if (options.token.empty() || !req.has_header("X-Token") ||
        req.get_header_value("X-Token") != options.token) {
        send(res, 401, billing_error("Неверный или отсутствующий токен"));
        return false;
    }
    return true;
}

std::optional<FakeCloud::Impl::Range> FakeCloud::Impl::billing_range(const httplib::Request& req,
                                                                     httplib::Response& res) const {
    const auto start = parse_time(req.get_param_value("start"));
    const auto end = parse_time(req.get_param_value("end"));
    if (!start || !end) {
        send(res, 400,
             billing_error("Параметры start и end обязательны: YYYY-MM-DD[THH:MM:SS.mmm]"));
        return std::nullopt;
    }
    Range range{*start, std::min(*end, now_seconds()), false};
    range.from = std::max(range.from, range.to - MAX_RANGE_DAYS * SECONDS_PER_DAY);
    const std::string providers = req.get_param_value("provider_keys");
    for (std::size_t pos = 0; pos <= providers.size();) {
        const std::size_t comma = std::min(providers.find(',', pos), providers.size());
        range.aig = range.aig || providers.substr(pos, comma - pos) == "aig";
        pos = comma + 1;
    }
    return range;
}

json FakeCloud::Impl::metric_ref(const BillingMetric& metric, std::int64_t nano) {
    return json{{"id", metric.id},
                {"name", metric.name},
                {"unit", "токен"},
                {"quantity", nano / metric.nano_per_unit}};
}

json FakeCloud::Impl::kopecks(std::int64_t nano, std::size_t index) {
    const std::int64_t value = nano / NANO_PER_KOPECK;
    return index % 2 == 0 ? json(value) : json(std::to_string(value));
}

std::string FakeCloud::Impl::group_param(const httplib::Request& req, const char* fallback) {
    return req.has_param("period_group_type") ? req.get_param_value("period_group_type")
                                              : std::string(fallback);
}

void FakeCloud::Impl::summary(const httplib::Request& req, httplib::Response& res) const {
    if (!billing_authorized(req, res)) {
        return;
    }
    const auto range = billing_range(req, res);
    if (!range) {
        return;
    }
    json rows = json::array();
    if (range->aig) {
        for (const Period& period :
             split_periods(range->from, range->to, group_param(req, "month"))) {
            for (std::size_t m = 0; m < std::size(BILLING_METRICS); ++m) {
                // The total is the sum of the day rows the consumption read gives for
                // the same period, kopeck for kopeck, as a real bill adds up.
                std::int64_t nano = 0;
                std::int64_t billed = 0;
                for (const Period& day : split_periods(period.from, period.to, "day")) {
                    for (const DemoRouter& router : ROUTERS) {
                        const std::int64_t part =
                            metric_nano(cost_nano(router, day.from, day.to), BILLING_METRICS[m]);
                        nano += part;
                        billed += part / NANO_PER_KOPECK;
                    }
                }
                rows.push_back({{"period", period.label},
                                {"provider_key", "aig"},
                                {"metric", metric_ref(BILLING_METRICS[m], nano)},
                                {"value", kopecks(billed * NANO_PER_KOPECK, m)}});
            }
        }
    }
    send(res, 200, json{{"status", "success"}, {"data", rows}});
}

void FakeCloud::Impl::consumption(const httplib::Request& req, httplib::Response& res) const {
    if (!billing_authorized(req, res)) {
        return;
    }
    const auto range = billing_range(req, res);
    if (!range) {
        return;
    }
    json rows = json::array();
    if (range->aig) {
        for (const Period& period :
             split_periods(range->from, range->to, group_param(req, "day"))) {
            for (std::size_t r = 0; r < std::size(ROUTERS); ++r) {
                const DemoRouter& router = ROUTERS[r];
                const std::int64_t cost = cost_nano(router, period.from, period.to);
                for (std::size_t m = 0; m < std::size(BILLING_METRICS) && cost > 0; ++m) {
                    const std::int64_t nano = metric_nano(cost, BILLING_METRICS[m]);
                    json row{{"account_id", ACCOUNT_ID},
                             {"period", period.label},
                             {"provider_key", "aig"},
                             {"metric", metric_ref(BILLING_METRICS[m], nano)},
                             {"value", kopecks(nano, m + r)}};
                    // The last router's rows name the project by its id alone, as
                    // the service does for projects shared with another account.
                    if (r + 1 == std::size(ROUTERS)) {
                        row["project"] = options.project;
                    } else {
                        row["project"] = {{"id", options.project}, {"name", PROJECT_NAME}};
                    }
                    row["object"] = {{"id", router.id},
                                     {"name", router.name},
                                     {"type", "ai_gateway"},
                                     {"type_name", "ИИ-роутер"}};
                    rows.push_back(std::move(row));
                }
            }
        }
    }
    send(res, 200, json{{"status", "success"}, {"data", rows}});
}

// --- identity ----------------------------------------------------------------

void FakeCloud::Impl::login(const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    const json* methods = find_path(body, {"auth", "identity", "methods"});
    const json* name = find_path(body, {"auth", "identity", "password", "user", "name"});
    const json* domain =
        find_path(body, {"auth", "identity", "password", "user", "domain", "name"});
    const json* password = find_path(body, {"auth", "identity", "password", "user", "password"});
    const json* project = find_path(body, {"auth", "scope", "project", "id"});
    const bool shaped = methods && methods->is_array() &&
                        std::find(methods->begin(), methods->end(), "password") != methods->end() &&
                        name && name->is_string() && domain && domain->is_string() && password &&
                        password->is_string() && project && project->is_string();
    if (!shaped) {
        send(res, 400, error_body(400, "Expecting a password login with a project scope"));
        return;
    }
    if (*name != options.user || *domain != options.domain || *password != options.password ||
        *project != options.project || options.password.empty()) {
        send(res, 401, error_body(401, "The request you have made requires authentication."));
        return;
    }
    const auto issued = now();
    const auto expires = issued + options.token_ttl;
    std::string token = "fk-";
    {
        const std::lock_guard lock(mutex);
        static constexpr char HEX[] = "0123456789abcdef";
        for (int i = 0; i < 48; ++i) {
            token += HEX[rng() % 16];
        }
        std::erase_if(issued_tokens, [&](const auto& entry) { return entry.second <= issued; });
        issued_tokens[token] = expires;
    }
    const auto seconds = [](SysClock::time_point t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    res.set_header("X-Subject-Token", token);
    send(res, 201,
         json{{"token",
               {{"methods", json::array({"password"})},
                {"user",
                 {{"id", "usr-4d2a91"},
                  {"name", options.user},
                  {"domain", {{"id", "dom-7730"}, {"name", options.domain}}}}},
                {"project",
                 {{"id", options.project},
                  {"name", PROJECT_NAME},
                  {"domain", {{"id", "dom-7730"}, {"name", options.domain}}}}},
                {"roles", json::array({json{{"id", "role-reader"}, {"name", "reader"}}})},
                {"issued_at", iso_z(seconds(issued), true)},
                {"expires_at", iso_z(seconds(expires), true)}}}});
}

// --- gateway -----------------------------------------------------------------

bool FakeCloud::Impl::gateway_authorized(const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_header_value("X-Auth-Token");
    bool valid = false;
    {
        const std::lock_guard lock(mutex);
        const auto it = issued_tokens.find(token);
        valid = it != issued_tokens.end() && it->second > now();
    }
    if (!valid) {
        send(res, 401, error_body(401, "Требуется аутентификация"));
        return false;
    }
    bool failing = false;
    {
        const std::lock_guard lock(mutex);
        failing = scenario == Scenario::gateway_error;
    }
    if (failing) {
        send(res, 200, json{{"error", "Превышен лимит запросов к ИИ-роутеру"}});
        return false;
    }
    return true;
}

const DemoRouter* FakeCloud::Impl::find_router(const httplib::Request& req,
                                               httplib::Response& res) const {
    const std::string id = req.matches[1];
    for (const DemoRouter& router : ROUTERS) {
        if (id == router.id) {
            return &router;
        }
    }
    send(res, 404, error_body(404, "ИИ-роутер не найден"));
    return nullptr;
}

void FakeCloud::Impl::gateways(const httplib::Request& req, httplib::Response& res) {
    if (!gateway_authorized(req, res)) {
        return;
    }
    json list = json::array();
    for (const DemoRouter& router : ROUTERS) {
        list.push_back({{"id", router.id},
                        {"name", router.name},
                        {"status", router.status},
                        {"region", router.region},
                        {"created_at", router.created_at},
                        {"project_id", options.project}});
    }
    send(res, 200, json{{"gateways", list}, {"total", list.size()}});
}

void FakeCloud::Impl::overview(const httplib::Request& req, httplib::Response& res) {
    if (!gateway_authorized(req, res)) {
        return;
    }
    const DemoRouter* router = find_router(req, res);
    if (!router) {
        return;
    }
    const std::int64_t t = now_seconds();
    const std::int64_t from = month_start(t);
    const std::int64_t cost = cost_nano(*router, from, t);
    const Tokens tokens = tokens_for(cost);
    json totals;
    if (router->alternative_names) {
        totals = {{"cost_rub_nano", std::to_string(cost)},
                  {"requests", cost / NANO_PER_REQUEST},
                  {"inputTokens", tokens.input},
                  {"outputTokens", tokens.output},
                  {"cacheReadTokens", tokens.cache_read},
                  {"cacheWriteTokens", tokens.cache_write},
                  {"tokens_total", {{"total", tokens.total()}}}};
    } else {
        totals = {
            {"cost_rub_nano", cost},
            {"requests", cost / NANO_PER_REQUEST},
            {"input_tokens", tokens.input},
            {"output_tokens", tokens.output},
            {"tokens", {{"cached_input", tokens.cache_read}, {"cache_write", tokens.cache_write}}},
            {"tokens_total", {{"total", tokens.total()}}}};
    }
    json budget = json::object();
    if (router->budget_rub > 0) {
        budget = {{"spend_limit_rub_nano", std::to_string(router->budget_rub * NANO)},
                  {"spend_rub_nano", cost},
                  {"window", "month"},
                  {"resets_at", iso_z(next_month_start(t))}};
    }
    send(res, 200,
         json{{"gateway", {{"id", router->id}, {"name", router->name}}},
              {"period", {{"start", iso_z(from)}, {"end", iso_z(t)}}},
              {"totals", totals},
              {"budget", budget}});
}

void FakeCloud::Impl::metrics(const httplib::Request& req, httplib::Response& res) {
    if (!gateway_authorized(req, res)) {
        return;
    }
    const DemoRouter* router = find_router(req, res);
    if (!router) {
        return;
    }
    const std::int64_t t = now_seconds();
    const std::int64_t cost = cost_nano(*router, t - SECONDS_PER_DAY, t);
    const std::int64_t all_requests = cost / NANO_PER_REQUEST;
    const Tokens tokens = tokens_for(cost);
    const std::uint64_t seq = sequence.fetch_add(1) + 1;

    std::size_t count = models.size();
    if (router->model_cap > 0) {
        count = std::min<std::size_t>(count, static_cast<std::size_t>(router->model_cap));
    }
    std::vector<double> weights;
    double weight_sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        weights.push_back(1200.0 / static_cast<double>(i + 1) + 50.0 * unit(router->seed + i));
        weight_sum += weights.back();
    }
    json by_model = json::array();
    std::int64_t requests = 0;
    double ok = 0, ttft = 0, latency = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const DemoModel& model = models[i];
        const auto n =
            static_cast<std::int64_t>(static_cast<double>(all_requests) * weights[i] / weight_sum);
        // A slow drift over the day plus a little noise per answer.
        const double wave = 0.1 * std::sin(static_cast<double>(t) / 900.0 + static_cast<double>(i));
        const double noise = unit(seq * 131 + i) - 0.5;
        const double rate = std::clamp(
            round_to(100.0 - model.error_pct * (0.7 + 0.6 * unit(seq * 17 + i)), 2), 0.0, 100.0);
        const double model_ttft = round_to(model.ttft_s * (1.0 + wave + 0.08 * noise), 3);
        const double model_latency = round_to(model.latency_s * (1.0 + wave + 0.06 * noise), 3);
        json row{{"model", model.id}, {"requests", n}};
        if (n > 0) {
            row["success_rate_pct"] = rate;
            row["avg_ttft_seconds"] = model_ttft;
            row["avg_latency_seconds"] = model_latency;
        } else {  // nothing measured: the service reports no figures at all
            row["success_rate_pct"] = nullptr;
            row["avg_ttft_seconds"] = nullptr;
            row["avg_latency_seconds"] = nullptr;
        }
        row["errors"] = static_cast<std::int64_t>(
            std::llround(static_cast<double>(n) * (100.0 - rate) / 100.0));
        by_model.push_back(std::move(row));
        requests += n;
        ok += static_cast<double>(n) * rate;
        ttft += static_cast<double>(n) * model_ttft;
        latency += static_cast<double>(n) * model_latency;
    }
    const double total = static_cast<double>(requests);
    const double global_rate = requests > 0 ? std::min(100.0, round_to(ok / total, 2)) : 100.0;
    const double global_ttft = requests > 0 ? round_to(ttft / total, 3) : 0.0;
    const double global_latency = requests > 0 ? round_to(latency / total, 3) : 0.0;

    json doc{{"gateway_id", router->id},
             {"window", "24h"},
             {"from", iso_z(t - SECONDS_PER_DAY)},
             {"to", iso_z(t)}};
    if (router->alternative_names) {
        // This router reports its figures at the top level, the rate as text.
        char rate_text[16];
        std::snprintf(rate_text, sizeof rate_text, "%.2f", global_rate);
        doc["requests"] = requests;
        doc["success_rate_pct"] = rate_text;
        doc["avg_ttft_seconds"] = global_ttft;
        doc["avg_latency_seconds"] = global_latency;
        doc["input_tokens"] = tokens.input;
        doc["output_tokens"] = tokens.output;
        doc["cache_read_tokens"] = tokens.cache_read;
        doc["cache_write_tokens"] = tokens.cache_write;
    } else {
        doc["global"] = {{"requests", requests},
                         {"success_rate_pct", global_rate},
                         {"avg_ttft_seconds", global_ttft},
                         {"avg_latency_seconds", global_latency},
                         {"tokens",
                          {{"input", tokens.input},
                           {"output", tokens.output},
                           {"cached_input", tokens.cache_read},
                           {"cache_write", tokens.cache_write}}}};
    }
    doc["by_model"] = std::move(by_model);
    send(res, 200, doc);
}

void FakeCloud::Impl::model_list(const httplib::Request& req, httplib::Response& res) {
    if (!gateway_authorized(req, res)) {
        return;
    }
    json list = json::array();
    for (std::size_t i = 0; i < models.size(); ++i) {
        const DemoModel& model = models[i];
        list.push_back(
            {{"id", model.id},
             {"name", model.name},
             {"context_length", model.context},
             {"status", "available"},
             {"pricing",
              {{"input_rub_nano_per_1k_tokens", 150'000 + 10'000 * static_cast<int>(i % 7)},
               {"output_rub_nano_per_1k_tokens", 600'000 + 40'000 * static_cast<int>(i % 5)}}}});
    }
    // The catalogue comes in the list envelope of the model API.
    send(res, 200, json{{"object", "list"}, {"data", list}});
}

void FakeCloud::Impl::keys(const httplib::Request& req, httplib::Response& res) {
    if (!gateway_authorized(req, res)) {
        return;
    }
    const std::int64_t t = now_seconds();
    const std::int64_t from = month_start(t);
    const std::int64_t main_cost = cost_nano(ROUTERS[0], from, t);
    const std::int64_t staging_cost = cost_nano(ROUTERS[1], from, t);
    const auto usage = [](std::int64_t spend) {
        return json{{"spend_rub_nano", spend}, {"requests", spend / NANO_PER_REQUEST}};
    };
    const std::string last_used = iso_z(t - 42);
    json list = json::array();
    list.push_back({{"id", "key-01"},
                    {"name", "Бот поддержки"},
                    {"prefix", "sk-kv-3f9a"},
                    {"is_active", true},
                    {"created_at", "2024-11-05T10:00:00Z"},
                    {"last_used_at", last_used},
                    {"budget",
                     {{"spend_limit_rub_nano", "20000000000000"},
                      {"window", "month"},
                      {"current_usage", {{"spend_rub_nano", main_cost * 60 / 100}}}}},
                    {"usage", usage(main_cost * 60 / 100)}});
    // No current usage in the budget: the spend comes from the key's own usage.
    list.push_back({{"id", "key-02"},
                    {"name", "ci-pipeline"},
                    {"prefix", "sk-kv-81c2"},
                    {"is_active", true},
                    {"created_at", "2025-01-14T16:20:00Z"},
                    {"last_used_at", last_used},
                    {"budget", {{"spend_limit_rub_nano", 5'000 * NANO}, {"window", "month"}}},
                    {"usage", usage(main_cost * 25 / 100)}});
    list.push_back({{"id", "key-03"},
                    {"name", "Старый ключ (отозван)"},
                    {"prefix", "sk-kv-0d44"},
                    {"is_active", false},
                    {"created_at", "2024-06-01T08:00:00Z"},
                    {"budget",
                     {{"spend_limit_rub_nano", 1'000 * NANO},
                      {"window", "month"},
                      {"current_usage", {{"spend_rub_nano", 0}}}}},
                    {"usage", usage(0)}});
    // Neither a budget nor an is_active member: an active key without a limit.
    list.push_back({{"id", "key-04"},
                    {"name", "Аналитика"},
                    {"prefix", "sk-kv-a7e0"},
                    {"created_at", "2025-02-03T11:45:00Z"},
                    {"usage", usage(main_cost * 15 / 100)}});
    // A small limit that the staging router overruns during the month.
    list.push_back({{"id", "key-05"},
                    {"name", "staging-tests"},
                    {"prefix", "sk-kv-5b19"},
                    {"is_active", true},
                    {"created_at", "2025-01-20T12:05:00Z"},
                    {"budget",
                     {{"spend_limit_rub_nano", "300000000000"},
                      {"window", "month"},
                      {"current_usage", {{"spend_rub_nano", staging_cost}}}}},
                    {"usage", usage(staging_cost)}});
    send(res, 200, json{{"keys", list}, {"total", list.size()}});
}

// --- control -----------------------------------------------------------------

json FakeCloud::Impl::scenario_doc() const {
    const std::lock_guard lock(mutex);
    return json{{"scenario", scenario_name(scenario)}, {"scenarios", scenario_names()}};
}

void FakeCloud::Impl::register_control_routes() {
    using httplib::Request;
    using httplib::Response;
    server.Get("/_control/scenario",
               [this](const Request&, Response& r) { send(r, 200, scenario_doc()); });
    server.Post("/_control/scenario", [this](const Request& q, Response& r) {
        const std::string name = q.get_param_value("name");
        if (!is_known_scenario(name)) {
            send(r, 400, json{{"error", "unknown scenario"}, {"scenarios", scenario_names()}});
            return;
        }
        set_scenario(name);
        send(r, 200, scenario_doc());
    });
    server.Get("/_control/requests", [this](const Request&, Response& r) {
        json list = json::array();
        {
            const std::lock_guard lock(mutex);
            for (const ReceivedRequest& entry : log) {
                list.push_back({{"method", entry.method}, {"path", entry.path}});
            }
        }
        send(r, 200, json{{"count", list.size()}, {"requests", list}});
    });
    server.Post("/_control/revoke", [this](const Request&, Response& r) {
        revoke();
        send(r, 200, json::object());
    });
}

void FakeCloud::Impl::revoke() {
    const std::lock_guard lock(mutex);
    issued_tokens.clear();
}

FakeCloud::FakeCloud(FakeCloudOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeCloud::~FakeCloud() {
    stop();
}

void FakeCloud::start() {
    Impl& d = *impl_;
    if (d.started) {
        throw std::logic_error("fake cloud already started");
    }
    d.set_scenario(d.options.scenario);
    if (d.options.keep_alive_seconds > 0) {
        d.server.set_keep_alive_timeout(d.options.keep_alive_seconds);
    } else {
        // httplib's timeout also bounds the wait for a connection's first request: at 0 a
        // request that arrives a few milliseconds after its connect on a busy machine finds
        // the connection closed. One request per connection leaves nothing idle instead.
        d.server.set_keep_alive_max_count(1);
        d.server.set_keep_alive_timeout(5);
    }
    // Without it a reply written in two pieces waits out the peer's delayed ACK (~40 ms).
    d.server.set_tcp_nodelay(true);
    // Hanging and slow answers each hold a worker; leave room for the control endpoint.
    d.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    d.register_routes();

    if (d.options.port == 0) {
        d.bound_port = d.server.bind_to_any_port("127.0.0.1");
    } else if (d.server.bind_to_port("127.0.0.1", d.options.port)) {
        d.bound_port = d.options.port;
    } else {
        d.bound_port = -1;
    }
    if (d.bound_port <= 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(d.options.port));
    }
    auto listening_ended = std::make_shared<std::atomic<bool>>(false);
    d.listener = std::thread([&d, listening_ended] {
        d.server.listen_after_bind();
        listening_ended->store(true);
    });
    d.started = true;
    // The server offers no readiness signal; stop() before it runs would be lost.
    while (!d.server.is_running() && !listening_ended->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!d.server.is_running()) {
        d.listener.join();
        d.started = false;
        throw std::runtime_error("cannot serve on 127.0.0.1:" + std::to_string(d.bound_port));
    }
}

void FakeCloud::stop() {
    Impl& d = *impl_;
    {
        const std::lock_guard lock(d.mutex);
        if (!d.started || d.stopping) {
            return;
        }
        d.stopping = true;
    }
    d.wake.notify_all();
    d.server.stop();
    if (d.listener.joinable()) {
        d.listener.join();
    }
}

int FakeCloud::port() const {
    return impl_->bound_port;
}

std::string FakeCloud::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->bound_port);
}

std::string FakeCloud::identity_url() const {
    return base_url() + impl_->options.identity_path;
}

void FakeCloud::set_scenario(const std::string& name) {
    impl_->set_scenario(name);
}

std::string FakeCloud::scenario() const {
    const std::lock_guard lock(impl_->mutex);
    return scenario_name(impl_->scenario);
}

std::vector<ReceivedRequest> FakeCloud::requests() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::size_t FakeCloud::request_count(std::string_view path_prefix) const {
    const std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(
        std::count_if(impl_->log.begin(), impl_->log.end(),
                      [&](const ReceivedRequest& r) { return r.path.starts_with(path_prefix); }));
}

void FakeCloud::clear_requests() {
    const std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

void FakeCloud::revoke_tokens() {
    impl_->revoke();
}

}  // namespace korvanta::fake
