/*
 * Answers the gateway service's requests with JSON computed from the shared cost model, so nothing
 * is stored per request except a counter that varies the metrics. Every handler starts with
 * gateway_authorized, and those about one router then call find_router; either may already have
 * written the response, in which case the handler just returns. Figures start from spent_nano over
 * a time span, and requests and tokens are derived from that cost, which keeps the documents
 * consistent with one another. The token table and the running scenario are shared state read
 * under the mutex.
 */
#include "fake_cloud_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvanta::fake {

// False means the response is already written, so the caller must return without touching it. The
// token is checked first: a bad one gets 401 even while the gateway_error scenario runs.
bool FakeCloud::Impl::gateway_authorized(const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_header_value("X-Auth-Token");
    bool valid = false;
    {
        // The lock covers only the lookup, and the answer is sent after it is released. A token
        // counts as expired at the very instant of its expiry, since the comparison is strict.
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
        // The failure travels under status 200, so a client sees it only by looking for the error
        // member in the body.
        send(res, 200, json{{"error", "Превышен лимит запросов к ИИ-роутеру"}});
        return false;
    }
    return true;
}

// Needs a route whose pattern captures the router's id as its first group. The pointer returned
// refers to the constant ROUTERS table, so it stays valid and nobody frees it; null means the 404
// has been sent.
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

// Month to date: the cost runs from the first of the current month (UTC) to now, and the tokens
// and requests are computed from it. At 0.12 RUB a request, a cost of 12 RUB reads as 100
// requests.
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
    const std::int64_t cost = spent_nano(*router, from, t);
    const Tokens tokens = tokens_for(cost);
    json totals;
    if (router->alternative_names) {
        // In this form the cost is text, the token members are in camel case and the cache
        // counters sit beside them. The other form has a numeric cost and nests the cache counters
        // under "tokens".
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
    // A router without a limit keeps the empty budget object instead of a limit of zero. The limit
    // goes out as text in nano-roubles, so 5,000 RUB becomes "5000000000000", while the spend
    // stays a number.
    if (const std::int64_t limit = budget_limit_rub(*router); limit > 0) {
        budget = {{"spend_limit_rub_nano", std::to_string(limit * NANO)},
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

// Covers the 24 hours up to now, not a calendar day. Requests are shared out among the models
// first, and the global figures are then built from those rows.
void FakeCloud::Impl::metrics(const httplib::Request& req, httplib::Response& res) {
    if (!gateway_authorized(req, res)) {
        return;
    }
    const DemoRouter* router = find_router(req, res);
    if (!router) {
        return;
    }
    const std::int64_t t = now_seconds();
    const std::int64_t cost = spent_nano(*router, t - SECONDS_PER_DAY, t);
    const std::int64_t all_requests = cost / NANO_PER_REQUEST;
    const Tokens tokens = tokens_for(cost);
    // A number unique to this answer, taken atomically without the mutex. It seeds the noise
    // below, so two answers in the same second still differ.
    const std::uint64_t seq = sequence.fetch_add(1) + 1;

    std::size_t count = models.size();
    // The cap can only shorten the list. With no models at all the loops below do not run, so the
    // zero weight_sum is never used as a divisor.
    if (router->model_cap > 0) {
        count = std::min<std::size_t>(count, static_cast<std::size_t>(router->model_cap));
    }
    std::vector<double> weights;
    double weight_sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Popularity falls with position: about 1200, 600, 400 and so on, plus up to 50 drawn from
        // the router's seed. The draw does not use seq, so a model's share stays the same from one
        // answer to the next.
        weights.push_back(1200.0 / static_cast<double>(i + 1) + 50.0 * unit(router->seed + i));
        weight_sum += weights.back();
    }
    json by_model = json::array();
    std::int64_t requests = 0;
    double ok = 0, ttft = 0, latency = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const DemoModel& model = models[i];
        // Truncated to whole requests, so the rows may add up to less than all_requests: 100
        // requests with weights 1200 and 600 give 66 and 33. The global count is therefore the sum
        // of the rows, 99 here.
        const auto n =
            static_cast<std::int64_t>(static_cast<double>(all_requests) * weights[i] / weight_sum);
        // A slow drift over the day plus a little noise per answer.
        const double wave = 0.1 * std::sin(static_cast<double>(t) / 900.0 + static_cast<double>(i));
        // Lies between -0.5 and 0.5 and is used for both timings, so they move together: up to 4 %
        // for the first token and 3 % for the latency, on top of the wave's 10 %.
        const double noise = unit(seq * 131 + i) - 0.5;
        // The model's error share is scaled by 0.7 to 1.3, so an error_pct of 0.4 gives a rate
        // between 99.48 and 99.72.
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
        // Computed from the rounded rate the row shows, so the two agree: 1000 requests at 99.6 %
        // make 4 errors.
        row["errors"] = static_cast<std::int64_t>(
            std::llround(static_cast<double>(n) * (100.0 - rate) / 100.0));
        by_model.push_back(std::move(row));
        requests += n;
        // Sums weighted by requests, so busy models count for more and idle ones add nothing. 90
        // requests at 99 % and 10 at 89 % average 98 %, not 94 %.
        ok += static_cast<double>(n) * rate;
        ttft += static_cast<double>(n) * model_ttft;
        latency += static_cast<double>(n) * model_latency;
    }
    const double total = static_cast<double>(requests);
    // Without requests there is nothing to divide by, so the rate falls back to 100 and the
    // timings to zero. The rows use null in that case.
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

// Lists the whole catalogue; a router's model_cap does not apply here.
void FakeCloud::Impl::model_list(const httplib::Request& req, httplib::Response& res) {
    if (!gateway_authorized(req, res)) {
        return;
    }
    json list = json::array();
    for (const DemoModel& model : models) {
        // Prices are per thousand tokens: 60,000 nano-roubles for one input token becomes
        // 60,000,000, or 0.06 RUB.
        list.push_back(
            {{"id", model.id},
             {"name", model.name},
             {"context_length", model.context},
             {"status", "available"},
             // Billing's own prices, so that a model's tokens times its price make the
             // amounts the "Расходы" screen shows.
             {"pricing",
              {{"input_rub_nano_per_1k_tokens", BILLING_METRICS[0].nano_per_unit * 1000},
               {"output_rub_nano_per_1k_tokens", BILLING_METRICS[1].nano_per_unit * 1000}}}});
    }
    // The catalogue comes in the list envelope of the model API.
    send(res, 200, json{{"object", "list"}, {"data", list}});
}

// The keys divide up the routers' month to date: key-01, key-02 and key-04 take 60, 25 and 15 % of
// the main router, and key-05 all of the staging one. The three shares must keep adding up to 100,
// or the keys stop matching the router's overview.
void FakeCloud::Impl::keys(const httplib::Request& req, httplib::Response& res) {
    if (!gateway_authorized(req, res)) {
        return;
    }
    const std::int64_t t = now_seconds();
    const std::int64_t from = month_start(t);
    // Routers are picked by position, so reordering ROUTERS would move the spend to the wrong
    // keys.
    const std::int64_t main_cost = spent_nano(ROUTERS[0], from, t);
    const std::int64_t staging_cost = spent_nano(ROUTERS[1], from, t);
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
    // The revoked key has a budget but no spend, and no last_used_at member at all.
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

}  // namespace korvanta::fake
