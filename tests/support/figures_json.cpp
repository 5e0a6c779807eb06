/*
 * Turns JSON fixtures into the program's figure records. Each converter first has object_of refuse
 * unknown members, then fills a plain Fields struct member by member through the small typed
 * readers, and last constructs the record from that struct. A member left out keeps the struct's
 * default, so a fixture names just what its test needs. The converters nest: the dashboard one
 * hands its parts to the others, so a mistake deep inside surfaces as an exception from the
 * outermost call.
 */
#include "support/figures_json.hpp"

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/api/models_api.hpp"
#include "core/services/interpret.hpp"

namespace korvanta::test {
namespace {

using nlohmann::json;
namespace conv = services::detail;

// The object's members, each one of `known`; anything else is a mistake in the fixture.
const json& object_of(const json& value, std::string_view record,
                      std::initializer_list<std::string_view> known) {
    // Checked first because items() also walks arrays and plain values, which would otherwise give
    // a misleading message about a field.
    if (!value.is_object()) {
        throw std::invalid_argument(std::string(record) + ": ожидался объект JSON");
    }
    // With the known names of Consumption, {"amount_rb": 5} throws and names amount_rb, where the
    // readers alone would look for amount_rub, find nothing and leave the default in place.
    for (const auto& [name, member] : value.items()) {
        bool listed = false;
        for (std::string_view k : known) {
            listed = listed || k == name;
        }
        if (!listed) {
            throw std::invalid_argument(std::string(record) + ": неизвестное поле " + name);
        }
    }
    // This is the argument itself, not a copy, so the caller's JSON must outlive the reference.
    return value;
}

std::string where(std::string_view record, std::string_view name) {
    // Gives the converters a path for their messages, such as "Metrics.requests".
    return std::string(record) + "." + std::string(name);
}

// The base of the typed readers: the field is assigned only when the member is present. A member
// written as null counts as present and goes to the converter, so leaving a default in place means
// omitting the member.
template <class T, class Read>
void read(const json& object, std::string_view name, T& field, Read convert) {
    if (const auto found = object.find(name); found != object.end()) {
        field = convert(*found);
    }
}

void whole(const json& o, std::string_view record, std::string_view name, std::int64_t& field) {
    // The path is built inside the lambda, so it costs nothing for an absent member. The same
    // holds for real() and money().
    read(o, name, field, [&](const json& v) { return conv::to_whole(v, where(record, name)); });
}

void real(const json& o, std::string_view record, std::string_view name, double& field) {
    read(o, name, field, [&](const json& v) { return conv::to_float(v, where(record, name)); });
}

void money(const json& o, std::string_view record, std::string_view name, Decimal& field) {
    // Takes the JSON value itself rather than a double, so an amount written as text does not pass
    // through binary floating point on its way here.
    read(o, name, field, [&](const json& v) { return decimal_from_json(v, where(record, name)); });
}

void text(const json& o, std::string_view name, std::string& field) {
    // No conversion from other kinds: a number where a text is expected makes get throw the JSON
    // library's type error, which does not name the member. flag() is equally strict, so 1 is not
    // accepted for true.
    read(o, name, field, [](const json& v) { return v.get<std::string>(); });
}

void flag(const json& o, std::string_view name, bool& field) {
    read(o, name, field, [](const json& v) { return v.get<bool>(); });
}

// The names tokens() reads, as a list to paste into the braces given to object_of. The two must
// change together: a name only here would be accepted and ignored, a name only in tokens() would
// be refused before it is read.
#define KORVANTA_TOKEN_MEMBERS \
    "input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"

// A template because the Fields structs are used here through nothing but their equal member
// names. It does not check for unknown members; the caller does that with the full list of its
// record.
template <class Fields>
void tokens(const json& o, std::string_view record, Fields& f) {
    whole(o, record, "input_tokens", f.input_tokens);
    whole(o, record, "output_tokens", f.output_tokens);
    whole(o, record, "cache_read_tokens", f.cache_read_tokens);
    whole(o, record, "cache_write_tokens", f.cache_write_tokens);
}

// The part common to Metrics and ModelMetrics. A member added here must also go into the known
// names of both converters, or fixtures using it are refused.
template <class Fields>
void metric_members(const json& o, std::string_view record, Fields& f) {
    tokens(o, record, f);
    real(o, record, "availability_pct", f.availability_pct);
    real(o, record, "avg_ttft_ms", f.avg_ttft_ms);
    real(o, record, "avg_latency_ms", f.avg_latency_ms);
    whole(o, record, "requests", f.requests);
}

template <class T, class Read>
std::vector<T> list_of(const json& value, std::string_view record, Read convert) {
    // A single object is refused rather than taken as a list of one. The record name serves this
    // message only; the elements report errors under their own names.
    if (!value.is_array()) {
        throw std::invalid_argument(std::string(record) + ": ожидался список JSON");
    }
    std::vector<T> out;
    for (const json& item : value) {
        // Order is kept, and the first element that fails abandons the whole list.
        out.push_back(convert(item));
    }
    return out;
}

}  // namespace

Consumption consumption_from_json(const nlohmann::json& value) {
    const json& o =
        object_of(value, "Consumption",
                  {KORVANTA_TOKEN_MEMBERS, "period", "amount_rub", "requests", "tokens_total"});
    ConsumptionFields f;
    tokens(o, "Consumption", f);
    if (const auto period = o.find("period"); period != o.end()) {
        f.period = period->get<std::string>();
    }
    money(o, "Consumption", "amount_rub", f.amount_rub);
    whole(o, "Consumption", "requests", f.requests);
    // Read as given, not summed from the four counters, so a fixture that sets the counters and
    // needs a total must state it too.
    whole(o, "Consumption", "tokens_total", f.tokens_total);
    return Consumption(f);
}

Metrics metrics_from_json(const nlohmann::json& value) {
    const json& o = object_of(
        value, "Metrics",
        {KORVANTA_TOKEN_MEMBERS, "availability_pct", "avg_ttft_ms", "avg_latency_ms", "requests"});
    MetricsFields f;
    metric_members(o, "Metrics", f);
    return Metrics(f);
}

ModelMetrics model_metrics_from_json(const nlohmann::json& value) {
    const json& o = object_of(value, "ModelMetrics",
                              {KORVANTA_TOKEN_MEMBERS, "availability_pct", "avg_ttft_ms",
                               "avg_latency_ms", "requests", "model_id", "model_name"});
    ModelMetricsFields f;
    metric_members(o, "ModelMetrics", f);
    text(o, "model_id", f.model_id);
    text(o, "model_name", f.model_name);
    return ModelMetrics(f);
}

ApiKeyUsage api_key_from_json(const nlohmann::json& value) {
    const json& o = object_of(value, "ApiKeyUsage",
                              {"name", "prefix", "is_active", "spend_limit_rub", "spend_rub",
                               "remaining_rub", "requests", "last_used_at"});
    ApiKeyUsageFields f;
    text(o, "name", f.name);
    text(o, "prefix", f.prefix);
    flag(o, "is_active", f.is_active);
    money(o, "ApiKeyUsage", "spend_limit_rub", f.spend_limit_rub);
    money(o, "ApiKeyUsage", "spend_rub", f.spend_rub);
    // Taken from the fixture, not worked out as limit minus spend: with a limit of 100 and a spend
    // of 30, remaining_rub is 70 only if the fixture says so.
    money(o, "ApiKeyUsage", "remaining_rub", f.remaining_rub);
    if (const auto requests = o.find("requests"); requests != o.end()) {
        f.requests = requests->get<std::int64_t>();
    }
    if (const auto used = o.find("last_used_at"); used != o.end()) {
        f.last_used_at = parse_iso_dt(used->get<std::string>());
    }
    return ApiKeyUsage(f);
}

std::vector<ApiKeyUsage> api_keys_from_json(const nlohmann::json& value) {
    return list_of<ApiKeyUsage>(value, "keys", api_key_from_json);
}

BudgetInfo budget_from_json(const nlohmann::json& value) {
    const json& o =
        object_of(value, "BudgetInfo",
                  {"spend_limit_rub", "spend_rub", "remaining_rub", "window", "resets_at"});
    BudgetInfoFields f;
    money(o, "BudgetInfo", "spend_limit_rub", f.spend_limit_rub);
    money(o, "BudgetInfo", "spend_rub", f.spend_rub);
    money(o, "BudgetInfo", "remaining_rub", f.remaining_rub);
    text(o, "window", f.window);
    if (const auto resets = o.find("resets_at"); resets != o.end()) {
        f.resets_at = parse_iso_dt(resets->get<std::string>());
    }
    return BudgetInfo(f);
}

HistoryPoint history_point_from_json(const nlohmann::json& value) {
    const json& o =
        object_of(value, "HistoryPoint", {"timestamp", "amount_rub", "tokens", "tokens_known"});
    HistoryPointFields f;
    if (const auto timestamp = o.find("timestamp"); timestamp != o.end()) {
        f.timestamp = timestamp->get<std::string>();
    }
    money(o, "HistoryPoint", "amount_rub", f.amount_rub);
    // The counters are an object of their own, checked against their own list; a bad value is
    // reported under a path such as "HistoryPoint.tokens.input_tokens". Inside it, too, counters
    // left out keep their defaults.
    if (const auto counters = o.find("tokens"); counters != o.end()) {
        TokenUsageFields t;
        tokens(object_of(*counters, "HistoryPoint.tokens", {KORVANTA_TOKEN_MEMBERS}),
               "HistoryPoint.tokens", t);
        f.tokens = TokenUsage(t);
    }
    // Independent of the member above: giving tokens does not set this flag.
    flag(o, "tokens_known", f.tokens_known);
    return HistoryPoint(f);
}

services::DashboardData dashboard_data_from_json(const nlohmann::json& value) {
    // A new dashboard member needs both its name in this list and a reader below.
    const json& o = object_of(value, "DashboardData",
                              {"month_consumption", "today_amount_rub", "metrics", "models", "keys",
                               "budget", "offline", "updated_at", "errors", "source", "hour_spend",
                               "account_month_rub", "router_name", "forecast", "last_month"});
    services::DashboardData d;
    read(o, "month_consumption", d.month_consumption, consumption_from_json);
    read(o, "today_amount_rub", d.today_amount_rub,
         [](const json& v) { return decimal_from_json(v, "DashboardData.today_amount_rub"); });
    read(o, "metrics", d.metrics, metrics_from_json);
    read(o, "models", d.models,
         [](const json& v) { return list_of<ModelMetrics>(v, "models", model_metrics_from_json); });
    read(o, "keys", d.keys, api_keys_from_json);
    read(o, "budget", d.budget, budget_from_json);
    flag(o, "offline", d.offline);
    read(o, "updated_at", d.updated_at,
         [](const json& v) { return parse_iso_dt(v.get<std::string>()); });
    // Each source's failure as the refresh records it: {"source": "billing", "text": "…"}.
    if (const auto errors = o.find("errors"); errors != o.end()) {
        // get as an array throws when errors is anything else, and at() makes both members of an
        // entry required, unlike the optional members of the dashboard itself.
        for (const json& e : errors->get<json::array_t>()) {
            const std::string source = e.at("source").get<std::string>();
            // Refused here because the choice below is two-way: without this check, a misspelt
            // "biling" would be filed as a gateway error.
            if (source != "billing" && source != "gateway") {
                throw std::invalid_argument("errors: source is billing or gateway, not " + source);
            }
            d.errors.push_back({source == "billing" ? services::ErrorSource::billing
                                                    : services::ErrorSource::gateway,
                                e.at("text").get<std::string>()});
        }
    }
    if (const auto source = o.find("source"); source != o.end()) {
        const std::string name = source->get<std::string>();
        // The same guard as for the errors: without it, any name other than "cache" would pass as
        // live.
        if (name != "live" && name != "cache") {
            throw std::invalid_argument("source is live or cache, not " + name);
        }
        d.source = name == "cache" ? services::FiguresSource::cache : services::FiguresSource::live;
    }
    read(o, "hour_spend", d.hour_spend,
         [](const json& v) { return decimal_from_json(v, "DashboardData.hour_spend"); });
    read(o, "account_month_rub", d.account_month_rub,
         [](const json& v) { return decimal_from_json(v, "DashboardData.account_month_rub"); });
    text(o, "router_name", d.router_name);
    // {"rule": "weekday", "value": "27364.7", "error_pct": 6}
    read(o, "forecast", d.forecast, [](const json& v) {
        const json& f = object_of(v, "Forecast", {"rule", "value", "error_pct"});
        services::Forecast out;
        // A forecast that leaves out its rule is a linear one.
        out.rule = f.value("rule", "linear") == "weekday" ? services::ForecastRule::weekday
                                                          : services::ForecastRule::linear;
        // The value is required once a forecast is given, since at() throws when it is missing;
        // error_pct may be left out.
        out.value = decimal_from_json(f.at("value"), "Forecast.value");
        if (const auto e = f.find("error_pct"); e != f.end()) {
            out.error_pct = e->get<std::int64_t>();
        }
        return out;
    });
    // {"last_month_rub": "1000", "this_month_rub": "1120", "change_pct": 12}
    read(o, "last_month", d.last_month, [](const json& v) {
        const json& f =
            object_of(v, "LastMonthFigure", {"last_month_rub", "this_month_rub", "change_pct"});
        // Both amounts are required. The percentage is not derived from them: 1000 and 1120
        // without change_pct leave it at its empty initial value, not at 12.
        services::LastMonthFigure out{
            .last_month_rub = decimal_from_json(f.at("last_month_rub"), "last_month_rub"),
            .this_month_rub = decimal_from_json(f.at("this_month_rub"), "this_month_rub"),
            .change_pct = {}};
        if (const auto c = f.find("change_pct"); c != f.end()) {
            out.change_pct = c->get<std::int64_t>();
        }
        return out;
    });
    return d;
}

}  // namespace korvanta::test
