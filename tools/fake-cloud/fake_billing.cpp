#include "fake_cloud_internal.hpp"

#include <algorithm>

namespace korvanta::fake {

json billing_error(const std::string& message) {
    return json{{"status", "error"}, {"message", message}};
}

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
                            metric_nano(spent_nano(router, day.from, day.to), BILLING_METRICS[m]);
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
                const std::int64_t cost = spent_nano(router, period.from, period.to);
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

}  // namespace korvanta::fake
