/*
 * Turns queries about a billing period into authenticated GETs and their envelopes into
 * consumption items or one total. Each query builds its parameters and goes through _get, which
 * checks the base URL, sends through the base client's retrying request and lets only a success
 * envelope pass; rows_of then picks out the rows. The constructor registers the token with the
 * base client, so the error texts built there and in _get mask it.
 */
#include "api/billing.hpp"

#include "errors.hpp"
#include "json_read.hpp"

namespace korvanta::api {

namespace {

using json = nlohmann::json;

// The request paths begin with a slash, so the base must not end in one: "base//" becomes "base",
// and a string of slashes alone becomes empty.
std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// The rows of an envelope: `data`, absent meaning none.
const json& rows_of(const json& envelope, std::string_view what) {
    // The static empty array outlives the call, so a reference to it can be returned. Otherwise
    // the result points into the envelope, which the caller must keep alive while it reads the
    // rows.
    static const json NONE = json::array();
    const auto it = envelope.find("data");
    if (it == envelope.end()) {
        return NONE;
    }
    // A null "data" counts as present and is refused, unlike a missing one.
    if (!it->is_array()) {
        throw ValidationError("Ответ " + std::string(what) + ": data: ожидается список, получено " +
                              json_type_name(*it));
    }
    return *it;
}

}  // namespace

// "2026-03-01" becomes "2026-03-01T00:00:00.000"; a text with a capital T anywhere is returned as
// it stands. An end date without a time therefore also means midnight at the start of that day.
std::string normalize_dt(std::string_view value) {
    std::string out(value);
    if (value.find('T') == std::string_view::npos) {
        out += "T00:00:00.000";
    }
    return out;
}

BillingClient::BillingClient(std::string api_base_url, std::string static_token,
                             ClientOptions options)
    : BaseApiClient(std::move(options)),
      _base_url(strip_trailing_slashes(std::move(api_base_url))),
      _token(std::move(static_token)) {
    // Reads the member, because the parameter has already been moved from.
    remember_secret(_token);
}

Headers BillingClient::_headers() const {
    return Headers{{"X-Token", _token}, {"Content-Type", "application/json"}};
}

json BillingClient::_get(std::string_view path, const QueryParams& params) {
    // The static token goes in every request's headers: never over plain HTTP.
    if (auto problem = insecure_url_problem(_base_url, "api_base_url")) {
        // Thrown before the request is made, so the token has not left the process.
        throw BillingApiError(*problem);
    }
    // Statuses of 400 and above end as KorvantaApiError inside request, after its retries, so only
    // lower ones get as far as the envelope check.
    const HttpResponse response =
        request("GET", _base_url + std::string(path), params, std::nullopt, _headers());
    // Amounts in kopecks are whole numbers that must stay exact whatever their size.
    JsonReadOptions exact;
    exact.exact_integers = true;
    json document = parse_json_body(response, "Ответ Billing API", exact);
    // For a document that is not an object, end() is a mere placeholder. The tests below run in an
    // order where each guards the next: the iterator is dereferenced only once it is known to
    // point at a member, and get_ref is reached only for a string.
    const auto status = document.is_object() ? document.find("status") : document.end();
    if (!document.is_object() || status == document.end() || !status->is_string() ||
        status->get_ref<const std::string&>() != "success") {
        throw BillingApiError("Billing API: " + masked_json(document));
    }
    return document;
}

std::vector<ConsumptionItem> BillingClient::get_consumption(std::string_view start,
                                                            std::string_view end,
                                                            std::string_view locale,
                                                            std::string_view group_type,
                                                            std::string_view period_group_type) {
    // The envelope needs a name of its own here, since rows refers into it until the loop is done.
    const json envelope = _get("/v1/cloud_billing/statistic/consumption",
                               {{"provider_keys", std::string(PROVIDER)},
                                {"start", normalize_dt(start)},
                                {"end", normalize_dt(end)},
                                {"locale", std::string(locale)},
                                {"group_type", std::string(group_type)},
                                {"period_group_type", std::string(period_group_type)}});
    const json& rows = rows_of(envelope, "consumption");
    std::vector<ConsumptionItem> items;
    items.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        items.push_back(ConsumptionItem::from_json(rows[i]));
    }
    return items;
}

std::vector<ConsumptionItem> BillingClient::get_consumption_history(std::string_view start,
                                                                    std::string_view end,
                                                                    std::string_view group) {
    return get_consumption(start, end, "ru", "metric", group);
}

Decimal BillingClient::get_summary(std::string_view start, std::string_view end,
                                   std::string_view group_type,
                                   std::string_view period_group_type) {
    const json envelope = _get("/v1/cloud_billing/statistic/summary_stats",
                               {{"provider_keys", std::string(PROVIDER)},
                                {"start", normalize_dt(start)},
                                {"end", normalize_dt(end)},
                                {"group_type", std::string(group_type)},
                                {"period_group_type", std::string(period_group_type)},
                                {"items_count_period_group_type", "all"}});
    Decimal total;
    const json& rows = rows_of(envelope, "summary_stats");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Names the failing row in the error text, for example data[2].value for the third one.
        const std::string where = "Ответ summary_stats: data[" + std::to_string(i) + "]";
        if (!rows[i].is_object()) {
            throw ValidationError(where + ": ожидается объект, получено " +
                                  json_type_name(rows[i]));
        }
        // A row without "value" adds nothing to the total; one that has it must convert, whatever
        // its JSON type.
        if (const auto it = rows[i].find("value"); it != rows[i].end()) {
            total += decimal_from_json(*it, where + ".value");
        }
    }
    return total;
}

}  // namespace korvanta::api
