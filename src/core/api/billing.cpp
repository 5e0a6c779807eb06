/*
 * Fetches consumption rows and cost totals from the billing service and turns them into records,
 * callbacks or an exact sum. The public readers build a query, choose a shape that says which
 * members of a row are built, and pass both with a callback to _read_rows. That method sends the
 * request through the base client's retrying request(), hands rows over while the text is scanned,
 * and judges the envelope only afterwards. What a callback has gathered therefore counts only once
 * the call returns without an exception. _get is the other way in: it parses one whole answer and
 * returns it.
 */
#include "core/api/billing.hpp"

#include "core/errors.hpp"
#include "core/json/json_read.hpp"

namespace korvanta::api {

namespace {

using json = nlohmann::json;

// Paths begin with a slash and are appended as they are, so the base must not end in one: "base//"
// becomes "base". A text made only of slashes becomes empty.
std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

constexpr std::string_view CONSUMPTION_PATH = "/v1/cloud_billing/statistic/consumption";
constexpr std::string_view SUMMARY_PATH = "/v1/cloud_billing/statistic/summary_stats";

// How much of a refused answer is read back for its message, which shows only its start.
constexpr std::size_t ERROR_DOCUMENT_BYTES = std::size_t{64} * 1024;

// The members of a row that its records name; the rest is never built.
const JsonShape METRIC_SHAPE{{{"id"}, {"name"}, {"unit"}, {"quantity"}, {"locale"}, {"region"}}};
const JsonShape PROJECT_SHAPE{{{"id"}, {"name"}}};
const JsonShape OBJECT_SHAPE{
    {{"id"}, {"name"}, {"parent_id"}, {"parent_name"}, {"type"}, {"type_name"}}};
// Full rows, for get_consumption. The nested shapes are held by address, so they must live as long
// as this one. A member left out here is missing from the row that ConsumptionItem::from_json
// sees, even if the answer has it; a new member read there has to be added to the other
// consumption row shapes too.
const JsonShape ROW_SHAPE{{{"account_id"},
                           {"period"},
                           {"provider_key"},
                           {"metric", &METRIC_SHAPE},
                           {"value"},
                           {"project", &PROJECT_SHAPE},
                           {"object", &OBJECT_SHAPE},
                           {"balance"},
                           {"provision_start"},
                           {"provision_end"}}};

// The same members for a caller that sums: every one is checked, but of the texts only the
// period is kept (numbers in texts are kept: their digits are what is checked).
const JsonShape METRIC_CHECK_SHAPE{{{"id", nullptr, false},
                                    {"name", nullptr, false},
                                    {"unit", nullptr, false},
                                    {"quantity"},
                                    {"locale", nullptr, false},
                                    {"region", nullptr, false}}};
const JsonShape PROJECT_CHECK_SHAPE{{{"id", nullptr, false}, {"name", nullptr, false}}};
const JsonShape OBJECT_CHECK_SHAPE{{{"id", nullptr, false},
                                    {"name", nullptr, false},
                                    {"parent_id", nullptr, false},
                                    {"parent_name", nullptr, false},
                                    {"type", nullptr, false},
                                    {"type_name", nullptr, false}}};
// The project and object entries are marked false as a whole, while the metric entry is not,
// because its quantity is still kept.
const JsonShape AMOUNT_ROW_SHAPE{{{"account_id", nullptr, false},
                                  {"period"},
                                  {"provider_key", nullptr, false},
                                  {"metric", &METRIC_CHECK_SHAPE},
                                  {"value"},
                                  {"project", &PROJECT_CHECK_SHAPE, false},
                                  {"object", &OBJECT_CHECK_SHAPE, false},
                                  {"balance"},
                                  {"provision_start", nullptr, false},
                                  {"provision_end", nullptr, false}}};

// For a caller that sums per item and per object: the texts naming both are kept as well.
const JsonShape METRIC_NAMED_SHAPE{{{"id"},
                                    {"name"},
                                    {"unit"},
                                    {"quantity"},
                                    {"locale", nullptr, false},
                                    {"region", nullptr, false}}};
const JsonShape OBJECT_NAMED_SHAPE{{{"id"},
                                    {"name"},
                                    {"parent_id", nullptr, false},
                                    {"parent_name", nullptr, false},
                                    {"type"},
                                    {"type_name"}}};
// The object entry is kept here, unlike in AMOUNT_ROW_SHAPE, because its id, name and type
// identify what was billed. The project is still only checked.
const JsonShape NAMED_ROW_SHAPE{{{"account_id", nullptr, false},
                                 {"period"},
                                 {"provider_key", nullptr, false},
                                 {"metric", &METRIC_NAMED_SHAPE},
                                 {"value"},
                                 {"project", &PROJECT_CHECK_SHAPE, false},
                                 {"object", &OBJECT_NAMED_SHAPE},
                                 {"balance"},
                                 {"provision_start", nullptr, false},
                                 {"provision_end", nullptr, false}}};

// get_summary adds up this one member, so a summary row is reduced to it.
const JsonShape SUMMARY_ROW_SHAPE{{{"value"}}};

}  // namespace

// Looks only for a capital "T" and does not check that the text is a date. A date of 10 characters
// gains the 13 of "T00:00:00.000" and comes out with 23; no time zone is added.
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
    // The base class masks only the secrets it has been told of. Without this call a token echoed
    // in an error answer would show up in the exception's message.
    remember_secret(_token);
}

// Carries the static token, so each caller in this class first refuses an insecure base URL.
Headers BillingClient::_headers() const {
    return Headers{{"X-Token", _token}, {"Content-Type", "application/json"}};
}

json BillingClient::_get(std::string_view path, const QueryParams& params) {
    // The static token goes in every request's headers: never over plain HTTP.
    if (auto problem = insecure_url_problem(_base_url, "api_base_url")) {
        throw BillingApiError(*problem);
    }
    const HttpResponse response =
        request("GET", _base_url + std::string(path), params, std::nullopt, _headers());
    // Amounts in kopecks are whole numbers that must stay exact whatever their size.
    JsonReadOptions exact;
    exact.exact_integers = true;
    json document = parse_json_body(response, "Ответ Billing API", exact);
    // find is called only on an object; for another kind of document end() is a placeholder, and
    // the is_object test below comes first so that it is not read as a missing status.
    const auto status = document.is_object() ? document.find("status") : document.end();
    if (!document.is_object() || status == document.end() || !status->is_string() ||
        status->get_ref<const std::string&>() != "success") {
        // The whole document goes into the message, masked and cut, since the service's own
        // explanation may sit in any member.
        throw BillingApiError("Billing API: " + masked_json(document));
    }
    return document;
}

// Shared by the consumption readers and the summary. `what` names the answer in the validation
// messages, and `shape` must contain every member that `each` reads.
void BillingClient::_read_rows(std::string_view path, const QueryParams& params,
                               std::string_view what, const JsonShape& shape, const RowFn& each) {
    // Checked before anything is sent, because the headers of the request below hold the token.
    if (auto problem = insecure_url_problem(_base_url, "api_base_url")) {
        throw BillingApiError(*problem);
    }
    const HttpResponse response =
        request("GET", _base_url + std::string(path), params, std::nullopt, _headers());
    JsonReadOptions exact;
    exact.exact_integers = true;
    // `text` points either into the response body or into this string, so both have to stay alive
    // until the last use of `text`, which is the second read for the error message.
    std::string decoded;
    const std::string_view text = json_body_text(response, decoded);
    // `each` runs during this call, before the status is known. A failing row is brought back in
    // row_error instead of being thrown from here, so the checks below decide which failure is
    // reported.
    const EnvelopeScan scan =
        scan_envelope(text, "Ответ Billing API", exact, shape, MAX_ROWS, each);
    // The order of these checks sets which failure wins: the row limit, then the status, then the
    // form of data, and a bad row last. A refused answer is thus reported with the service's
    // message and not as a malformed row.
    if (scan.too_many_rows) {
        throw BillingApiError(std::string(TOO_MANY_ROWS));
    }
    if (!scan.object || !scan.status || !scan.status->is_string() ||
        scan.status->get_ref<const std::string&>() != "success") {
        // The scan does not keep the document, so its start is read again for the message.
        // `complete` turns false when more text followed, and masked_json then also masks a secret
        // that may have been cut off at the end.
        bool complete = true;
        const json start =
            read_json_start(text, "Ответ Billing API", exact, ERROR_DOCUMENT_BYTES, complete);
        throw BillingApiError("Billing API: " + masked_json(start, complete));
    }
    if (scan.repeated_data) {
        throw ValidationError("Ответ " + std::string(what) + ": data: встречается дважды");
    }
    if (scan.other_data) {
        throw ValidationError("Ответ " + std::string(what) + ": data: ожидается список, получено " +
                              json_type_name(*scan.other_data));
    }
    // Rethrown unchanged, so the caller sees the original type, be it a validation error or an
    // exception thrown by its own callback.
    if (scan.row_error) {
        std::rethrow_exception(scan.row_error);
    }
}

// Both consumption readers by row and by amount share this query, so they differ only in the shape
// and the callback. The provider is fixed, and plain dates are widened by normalize_dt.
QueryParams BillingClient::consumption_params(std::string_view start, std::string_view end,
                                              std::string_view locale, std::string_view group_type,
                                              std::string_view period_group_type) const {
    return {{"provider_keys", std::string(PROVIDER)},
            {"start", normalize_dt(start)},
            {"end", normalize_dt(end)},
            {"locale", std::string(locale)},
            {"group_type", std::string(group_type)},
            {"period_group_type", std::string(period_group_type)}};
}

void BillingClient::each_consumption_amount(std::string_view start, std::string_view end,
                                            std::string_view period_group_type,
                                            const AmountFn& each) {
    _read_rows(CONSUMPTION_PATH, consumption_params(start, end, "ru", "metric", period_group_type),
               "consumption", AMOUNT_ROW_SHAPE, [&](std::size_t, json&& row) {
                   // The item lives only for this callback, so a caller that wants to keep the
                   // period must copy it.
                   const ConsumptionItem item = ConsumptionItem::from_json(row);
                   each(item.period, item.value);
               });
}

// Each item is a temporary handed over by const reference; a caller must copy what it needs before
// returning.
void BillingClient::each_consumption_row(std::string_view start, std::string_view end,
                                         std::string_view locale, std::string_view group_type,
                                         std::string_view period_group_type,
                                         const RowItemFn& each) {
    _read_rows(CONSUMPTION_PATH,
               consumption_params(start, end, locale, group_type, period_group_type), "consumption",
               NAMED_ROW_SHAPE,
               [&](std::size_t, json&& row) { each(ConsumptionItem::from_json(row)); });
}

// Holds all rows in memory at once, up to MAX_ROWS of them; the callback readers above avoid that.
// On a failure the vector is dropped with the exception, so no partial list gets out.
std::vector<ConsumptionItem> BillingClient::get_consumption(std::string_view start,
                                                            std::string_view end,
                                                            std::string_view locale,
                                                            std::string_view group_type,
                                                            std::string_view period_group_type) {
    std::vector<ConsumptionItem> items;
    _read_rows(CONSUMPTION_PATH,
               consumption_params(start, end, locale, group_type, period_group_type), "consumption",
               ROW_SHAPE,
               [&](std::size_t, json&& row) { items.push_back(ConsumptionItem::from_json(row)); });
    return items;
}

std::vector<ConsumptionItem> BillingClient::get_consumption_history(std::string_view start,
                                                                    std::string_view end,
                                                                    std::string_view group) {
    return get_consumption(start, end, "ru", "metric", group);
}

// Sums the rows here instead of relying on a total in the answer: rows of 150 and 250 kopecks give
// 400. With no rows the result is the default Decimal.
Decimal BillingClient::get_summary(std::string_view start, std::string_view end,
                                   std::string_view group_type,
                                   std::string_view period_group_type) {
    Decimal total;
    _read_rows(SUMMARY_PATH,
               {{"provider_keys", std::string(PROVIDER)},
                {"start", normalize_dt(start)},
                {"end", normalize_dt(end)},
                {"group_type", std::string(group_type)},
                {"period_group_type", std::string(period_group_type)},
                {"items_count_period_group_type", "all"}},
               "summary_stats", SUMMARY_ROW_SHAPE, [&](std::size_t i, json&& row) {
                   // Built only when called, so the usual row costs no text. The index gives
                   // messages such as "data[3].value".
                   const auto where = [i] {
                       return "Ответ summary_stats: data[" + std::to_string(i) + "]";
                   };
                   if (!row.is_object()) {
                       throw ValidationError(where() + ": ожидается объект, получено " +
                                             json_type_name(row));
                   }
                   // A row without a value adds nothing and is not an error; a value that is
                   // present must convert to a Decimal.
                   if (const auto it = row.find("value"); it != row.end()) {
                       // The usual signed whole number needs no name for a failure.
                       total += it->type() == json::value_t::number_integer
                                    ? Decimal(it->get<std::int64_t>())
                                    : decimal_from_json(*it, where() + ".value");
                   }
               });
    return total;
}

}  // namespace korvanta::api
