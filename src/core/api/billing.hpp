// The billing statistics service: the AI router's consumption in kopecks, authenticated by
// the account's static token.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/client.hpp"
#include "core/api/models_api.hpp"
#include "core/json/json_read.hpp"
#include "core/records/decimal.hpp"

namespace korvanta::api {

// A date alone gets the start of its day; a value with a time part ("T") is kept.
std::string normalize_dt(std::string_view value);

// The most rows one answer may hold; beyond them it is refused with TOO_MANY_ROWS.
inline constexpr std::size_t MAX_ROWS = 1'000'000;
inline constexpr std::string_view TOO_MANY_ROWS = "ответ слишком большой (более 1 000 000 строк)";

class BillingClient : public BaseApiClient {
  public:
    static constexpr std::string_view PROVIDER = "aig";

    BillingClient(std::string api_base_url, std::string static_token, ClientOptions options = {});

    Headers _headers() const;
    // One GET of base URL + path; the envelope, whose status is "success". Throws
    // BillingApiError for any other envelope and korvanta::ParseError for a body that is
    // not JSON.
    nlohmann::json _get(std::string_view path, const QueryParams& params = {});

    // Answers are read row by row, each row checked as get_consumption checks it and
    // dropped once handed over, so their size costs only their text. More than MAX_ROWS
    // rows are refused with BillingApiError(TOO_MANY_ROWS); the other failures are those of
    // get_consumption, and a failure comes before the rows it follows count: a caller keeps
    // what it gathered only when the call returns.

    // Each row's period and cost (kopecks), in order: what a caller that sums needs.
    using AmountFn = std::function<void(std::string_view period, const Decimal& kopecks)>;
    void each_consumption_amount(std::string_view start, std::string_view end,
                                 std::string_view period_group_type, const AmountFn& each);

    // Each row with what it measures (metric id, name, unit, quantity) and what was billed
    // (object id, name, type, type name); the other texts are checked, not kept.
    using RowItemFn = std::function<void(const ConsumptionItem& row)>;
    void each_consumption_row(std::string_view start, std::string_view end, std::string_view locale,
                              std::string_view group_type, std::string_view period_group_type,
                              const RowItemFn& each);

    std::vector<ConsumptionItem> get_consumption(std::string_view start, std::string_view end,
                                                 std::string_view locale = "ru",
                                                 std::string_view group_type = "metric",
                                                 std::string_view period_group_type = "day");
    std::vector<ConsumptionItem> get_consumption_history(std::string_view start,
                                                         std::string_view end,
                                                         std::string_view group = "day");
    // The period's total in kopecks, summed exactly.
    Decimal get_summary(std::string_view start, std::string_view end,
                        std::string_view group_type = "metric",
                        std::string_view period_group_type = "month");

    const std::string& base_url() const { return _base_url; }

  private:
    using RowFn = std::function<void(std::size_t index, nlohmann::json&& row)>;
    // GET of base URL + path, its rows (reduced to `shape`) handed to `each`.
    void _read_rows(std::string_view path, const QueryParams& params, std::string_view what,
                    const JsonShape& shape, const RowFn& each);
    QueryParams consumption_params(std::string_view start, std::string_view end,
                                   std::string_view locale, std::string_view group_type,
                                   std::string_view period_group_type) const;

    std::string _base_url;
    std::string _token;
};

}  // namespace korvanta::api
