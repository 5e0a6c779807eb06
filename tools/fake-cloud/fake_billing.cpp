/*
 * Answers the billing requests of the fake cloud, turning the simulated spend of the demo routers
 * into JSON rows. Both handlers take the same path: check the token, read the time range, split it
 * into periods and add up the days of each. The two checks send their own error answer, so a
 * handler that is told no just returns. Money is rounded down to whole kopecks per router, metric
 * and day in both, which keeps the summary equal to the sum of the detailed rows. Without "aig"
 * among the requested providers the answer is a success with no rows.
 */
#include "fake_cloud_internal.hpp"

#include <algorithm>
#include <vector>

namespace korvanta::fake {

namespace {

// The unit as a bill writes it: an abbreviation reads right after any number.
constexpr const char* UNIT = "шт.";

}  // namespace

json billing_error(const std::string& message) {
    return json{{"status", "error"}, {"message", message}};
}

// On false the 401 has already been written to the response, and the caller must return without
// adding to it. A missing header and a wrong token get the same answer.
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

// On nullopt the 400 has already been sent. The range returned ends no later than now and is at
// most MAX_RANGE_DAYS long.
std::optional<FakeCloud::Impl::Range> FakeCloud::Impl::billing_range(const httplib::Request& req,
                                                                     httplib::Response& res) const {
    // An absent parameter reads as an empty string, so it goes through the same parsing as a
    // malformed one.
    const auto start = parse_time(req.get_param_value("start"));
    const auto end = parse_time(req.get_param_value("end"));
    if (!start || !end) {
        send(res, 400,
             billing_error("Параметры start и end обязательны: YYYY-MM-DD[THH:MM:SS.mmm]"));
        return std::nullopt;
    }
    Range range{*start, std::min(*end, now_seconds()), false};
    // The limit is counted back from the end after that was cut to the present, so this has to
    // follow the line above. A range that is too long loses its oldest part and is not refused.
    range.from = std::max(range.from, range.to - MAX_RANGE_DAYS * SECONDS_PER_DAY);
    const std::string providers = req.get_param_value("provider_keys");
    // Walks a comma-separated list and compares whole items, so "aig2" does not match. For
    // "foo,aig" the items start at 0 and 4; after the last one pos is 8, past the size of 7, and
    // the loop ends. An empty list gives one empty item.
    for (std::size_t pos = 0; pos <= providers.size();) {
        // find gives npos when no comma is left, and the minimum turns that into the end of the
        // string.
        const std::size_t comma = std::min(providers.find(',', pos), providers.size());
        range.aig = range.aig || providers.substr(pos, comma - pos) == "aig";
        pos = comma + 1;
    }
    return range;
}

json FakeCloud::Impl::metric_ref(const BillingMetric& metric, std::int64_t nano) {
    return json{{"id", metric.id},
                {"name", metric.name},
                {"unit", UNIT},
                {"quantity", nano / metric.nano_per_unit}};
}

// Drops any part below a whole kopeck, then writes the value as a number for an even index and as
// a string for an odd one: 250 or "250". A client therefore meets both forms.
json FakeCloud::Impl::kopecks(std::int64_t nano, std::size_t index) {
    const std::int64_t value = nano / NANO_PER_KOPECK;
    return index % 2 == 0 ? json(value) : json(std::to_string(value));
}

// The fallback serves only a request without the parameter; one that is present but empty is
// passed on as it is. The summary falls back to months, the consumption to days.
std::string FakeCloud::Impl::group_param(const httplib::Request& req, const char* fallback) {
    return req.has_param("period_group_type") ? req.get_param_value("period_group_type")
                                              : std::string(fallback);
}

// Gives one row per period and metric, with all routers added together.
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
                            metric_nano(spent_nano(router, day.from, day.to), BILLING_METRICS[m]);
                        nano += part;
                        // Rounds each part before adding. Two parts of 1.6 kopecks bill 1 + 1 = 2,
                        // as their rows in the consumption do, where the unrounded sum would give
                        // 3. The nano sum is kept beside it for the quantity.
                        billed += part / NANO_PER_KOPECK;
                    }
                }
                // The billed kopecks are turned back into nano because kopecks() divides by the
                // same constant, so nothing is lost on the way.
                rows.push_back({{"period", period.label},
                                {"provider_key", "aig"},
                                {"metric", metric_ref(BILLING_METRICS[m], nano)},
                                {"value", kopecks(billed * NANO_PER_KOPECK, m)}});
            }
        }
    }
    send(res, 200, json{{"status", "success"}, {"data", rows}});
}

namespace {

// Who a router's spend is billed to. The main router bills its keys, as the keys list shares
// its spend among them (one key is known to billing under an id of its own, so only its name
// ties it to the list); the others bill the router itself.
struct BilledObject {
    const char* id;
    const char* name;
    const char* type;
    const char* type_name;
    // The last object of a router takes what the others leave, so its own percentage does not
    // enter the calculation. The shares of a router should still add up to 100.
    int share_pct;
};

constexpr BilledObject MAIN_ROUTER_KEYS[] = {
    {"sk-kv-3f9a-5e21c0", "support-bot", "ai_gateway_api_key", "API-ключ ИИ-роутера", 60},
    {"sk-kv-81c2-0b7d44", "ci-pipeline", "ai_gateway_api_key", "API-ключ ИИ-роутера", 25},
    {"apikey-a7e0", "Аналитика", "ai_gateway_api_key", "API-ключ ИИ-роутера", 15},
};

// The spend of each router among its first models.
constexpr int MODEL_SHARES_PCT[] = {60, 30, 10};

}  // namespace

// Gives one row per period, router, metric, billed object and model. The spend of each day is
// divided among the objects first, and each object's part among the models after that.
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
                // Takes the smallest of the number of shares, the size of the catalogue and the
                // router's cap, where a cap of 0 means none. This also keeps every index into the
                // shares and the models in bounds.
                const std::size_t model_count =
                    std::min({std::size(MODEL_SHARES_PCT), models.size(),
                              router.model_cap > 0 ? std::size_t(router.model_cap)
                                                   : std::size(MODEL_SHARES_PCT)});
                // The first router in ROUTERS is split among its three keys. Any other router is a
                // single object that takes everything.
                const std::vector<BilledObject> objects =
                    r == 0 ? std::vector<BilledObject>(std::begin(MAIN_ROUTER_KEYS),
                                                       std::end(MAIN_ROUTER_KEYS))
                           : std::vector<BilledObject>{
                                 {router.id, router.name, "ai_gateway", "ИИ-роутер", 100}};
                for (std::size_t m = 0; m < std::size(BILLING_METRICS); ++m) {
                    const BillingMetric& metric = BILLING_METRICS[m];
                    // Summed over the period's days, so that a month's rows hold what its
                    // days' rows do, kopeck for kopeck and token for token.
                    std::vector<std::int64_t> kopeck_parts(objects.size() * model_count);
                    // Both tables are flat, with the models of one object side by side: with three
                    // models, object 1 and model 2 share index 1 * 3 + 2 = 5.
                    std::vector<std::int64_t> token_parts(kopeck_parts.size());
                    bool spent = false;
                    for (const Period& day : split_periods(period.from, period.to, "day")) {
                        const std::int64_t cost = spent_nano(router, day.from, day.to);
                        const std::int64_t nano = metric_nano(cost, metric);
                        spent = spent || cost > 0;
                        std::int64_t kopecks_left = nano / NANO_PER_KOPECK;
                        std::int64_t tokens_left = nano / metric.nano_per_unit;
                        for (std::size_t o = 0; o < objects.size(); ++o) {
                            const bool last_object = o + 1 == objects.size();
                            // Shares are rounded down and the last object gets the remainder, so
                            // no kopeck disappears. Of 101 kopecks the main router's keys get 60,
                            // 25 and 16; a plain 15 percent would give 15 and lose one.
                            const std::int64_t object_kopecks =
                                last_object ? kopecks_left
                                            : nano / NANO_PER_KOPECK * objects[o].share_pct / 100;
                            const std::int64_t object_tokens =
                                last_object
                                    ? tokens_left
                                    : nano / metric.nano_per_unit * objects[o].share_pct / 100;
                            kopecks_left -= object_kopecks;
                            tokens_left -= object_tokens;
                            // The same scheme again, one level down: with three models, an
                            // object's 25 kopecks become 15, 7 and 3, the last being the remainder
                            // and not 10 percent.
                            std::int64_t model_kopecks = object_kopecks;
                            std::int64_t model_tokens = object_tokens;
                            for (std::size_t k = 0; k < model_count; ++k) {
                                const bool last_model = k + 1 == model_count;
                                const std::int64_t kp =
                                    last_model ? model_kopecks
                                               : object_kopecks * MODEL_SHARES_PCT[k] / 100;
                                const std::int64_t tk =
                                    last_model ? model_tokens
                                               : object_tokens * MODEL_SHARES_PCT[k] / 100;
                                model_kopecks -= kp;
                                model_tokens -= tk;
                                kopeck_parts[o * model_count + k] += kp;
                                token_parts[o * model_count + k] += tk;
                            }
                        }
                    }
                    // The test is on the router's cost, not on the rounded parts. A period without
                    // spend gives no rows, while one with very little may give rows of zero.
                    if (!spent) {
                        continue;
                    }
                    for (std::size_t o = 0; o < objects.size(); ++o) {
                        for (std::size_t k = 0; k < model_count; ++k) {
                            const std::size_t part = o * model_count + k;
                            const DemoModel& model = models[k];
                            // The model is joined to both the id and the name of the metric. The
                            // index for the value includes the part, so neighbouring rows of one
                            // metric switch between number and string.
                            json row{{"account_id", ACCOUNT_ID},
                                     {"period", period.label},
                                     {"provider_key", "aig"},
                                     {"metric",
                                      {{"id", std::string(metric.id) + "." + model.id},
                                       {"name", std::string(metric.name) + " · " + model.name},
                                       {"unit", UNIT},
                                       {"quantity", token_parts[part]}}},
                                     {"value",
                                      kopecks(kopeck_parts[part] * NANO_PER_KOPECK, m + r + part)}};
                            // The last router's rows name the project by its id alone, as
                            // the service does for projects shared with another account.
                            if (r + 1 == std::size(ROUTERS)) {
                                // Here the project is a plain string, where the other routers'
                                // rows hold an object with id and name.
                                row["project"] = options.project;
                            } else {
                                row["project"] = {{"id", options.project}, {"name", PROJECT_NAME}};
                            }
                            row["object"] = {{"id", objects[o].id},
                                             {"name", objects[o].name},
                                             {"type", objects[o].type},
                                             {"type_name", objects[o].type_name}};
                            rows.push_back(std::move(row));
                        }
                    }
                }
            }
        }
    }
    send(res, 200, json{{"status", "success"}, {"data", rows}});
}

}  // namespace korvanta::fake
