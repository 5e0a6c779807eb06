/*
 * Builds fixed JSON answers for the cloud and picks one by the end of a request's path. The small
 * builders nest: billing rows go through the shared envelope, and the login body serves both the
 * full reply and the path lookup. Each call builds a fresh document, so a test may change its copy
 * without touching another's.
 */
#include "support/cloud_documents.hpp"

namespace korvanta::test {

using nlohmann::json;

json envelope(json rows) {
    return {{"status", "success"}, {"data", std::move(rows)}};
}

// The nested braces give an array holding one object, so 1000 becomes "data": [{"value": 1000}].
json month_doc(std::int64_t kopecks) {
    return envelope({{{"value", kopecks}}});
}

json today_doc() {
    return envelope({{{"value", 1000}}});
}

// The expiry lies in 2099, so a check against the present date still finds the token valid.
json login_body() {
    return {{"token", {{"expires_at", "2099-01-01T00:00:00Z"}}}};
}

Reply login(const std::string& token) {
    return Reply::json(201, login_body(), {{"X-Subject-Token", token}});
}

json gateways_doc() {
    return {{"gateways", json::array({{{"id", "r1"}}})}};
}

// Amounts are in billionths of a rouble: 854830000000 / 1000000000 = 854.83. The token total must
// stay the sum of its parts, 12000 + 8000 = 20000.
json overview_doc() {
    return {{"totals",
             {{"cost_rub_nano", 854830000000},
              {"requests", 1500},
              {"tokens_total", {{"total", 20000}}},
              {"input_tokens", 12000},
              {"output_tokens", 8000}}},
            {"budget", {{"spend_limit_rub_nano", 5000000000}, {"spend_rub_nano", 1200000000}}}};
}

// The second model has no request count, so readers of this document also meet an absent field.
json metrics_doc() {
    return {{"global",
             {{"success_rate_pct", 99.5},
              {"avg_ttft_seconds", 0.25},
              {"avg_latency_seconds", 1.5},
              {"requests", 10},
              {"input_tokens", 7},
              {"output_tokens", 3}}},
            {"by_model", json::array({{{"model", "m1"}, {"requests", 6}}, {{"model", "m2"}}})}};
}

json keys_doc() {
    return {{"keys", json::array({{{"name", "k1"},
                                   {"budget", {{"spend_limit_rub_nano", 5000000000}}},
                                   {"usage", {{"spend_rub_nano", 1000000000}}}}})}};
}

// Matches by suffix, so a query left on the path would miss every case and yield "{}". The login
// case gives the body alone; the token header comes only from login().
std::string healthy_answer(std::string_view path, std::int64_t month_kopecks) {
    if (path.ends_with("/summary_stats")) {
        return month_doc(month_kopecks).dump();
    }
    if (path.ends_with("/statistic/consumption")) {
        return today_doc().dump();
    }
    if (path.ends_with("/auth/tokens")) {
        return login_body().dump();
    }
    if (path.ends_with("/gateways")) {
        return gateways_doc().dump();
    }
    if (path.ends_with("/overview")) {
        return overview_doc().dump();
    }
    if (path.ends_with("/metrics")) {
        return metrics_doc().dump();
    }
    if (path.ends_with("/keys")) {
        return keys_doc().dump();
    }
    return "{}";
}

}  // namespace korvanta::test
