// The AI router's gateway service: routers, their overview and 24-hour metrics, models and API
// keys. Every request carries a project-scoped identity token; after an answer 401 the token
// is dropped, a new one is obtained and the request is made once more.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <memory>
#include <string>
#include <string_view>

#include "core/api/auth.hpp"
#include "core/api/client.hpp"
#include "core/api/models_api.hpp"

namespace korvanta::api {

class GatewayClient : public BaseApiClient {
  public:
    GatewayClient(std::string api_base_url, std::shared_ptr<IamTokenManager> token_provider,
                  std::string project_id, std::string domain_id, ClientOptions options = {});

    Headers _headers(const std::string& token) const;
    // One authenticated GET of base URL + path. Throws GatewayApiError "Gateway API: {error}"
    // for a document whose `error` member is set, korvanta::ParseError for a body that is not
    // JSON; login failures pass through unchanged.
    nlohmann::json _get(std::string_view path);

    // The lists are handed on as the service gives them: normally arrays of objects, but
    // whatever stands under `data` (null included) or the named member.
    nlohmann::json list_gateways();
    RouterOverview get_overview(std::string_view router_id);
    RouterMetrics get_metrics(std::string_view router_id);
    nlohmann::json list_models();
    nlohmann::json list_keys();

    const std::string& base_url() const { return _base_url; }

  private:
    nlohmann::json list(std::string_view path, const char* key);

    std::string _base_url;
    std::shared_ptr<IamTokenManager> _token_provider;
    std::string _project_id;
    std::string _domain_id;
};

}  // namespace korvanta::api
