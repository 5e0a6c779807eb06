// The billing statistics service: the AI router's consumption in kopecks, authenticated by
// the account's static token.
#pragma once

#include "layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "decimal.hpp"
#include "models_api.hpp"

namespace korvanta::api {

// A date alone gets the start of its day; a value with a time part ("T") is kept.
std::string normalize_dt(std::string_view value);

class BillingClient : public BaseApiClient {
  public:
    static constexpr std::string_view PROVIDER = "aig";

    BillingClient(std::string api_base_url, std::string static_token, ClientOptions options = {});

    Headers _headers() const;
    // One GET of base URL + path; the envelope, whose status is "success". Throws
    // BillingApiError for any other envelope and korvanta::ParseError for a body that is
    // not JSON.
    nlohmann::json _get(std::string_view path, const QueryParams& params = {});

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
    std::string _base_url;
    std::string _token;
};

}  // namespace korvanta::api
