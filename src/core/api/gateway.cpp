#include "core/api/gateway.hpp"

#include "base/text.hpp"
#include "core/errors.hpp"
#include "core/json/json_read.hpp"

namespace korvanta::api {

namespace {

using json = nlohmann::json;

constexpr std::string_view ROOT = "/aig/gateway/v1";

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// null, false, 0, "", [] and {} count as no error.
bool is_set(const json& value) {
    if (value.is_null()) {
        return false;
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value != json(0);
    }
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();
    }
    if (value.is_array() || value.is_object()) {
        return !value.empty();
    }
    return true;
}

// The identity token in every text of a document (keys included) masked: whatever part of
// the document later shows up (a name on a screen, a value in a failure message), the token
// the server may have echoed into it does not.
void mask_texts(json& value, std::span<const std::string> secrets) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        text = mask_secrets(text, secrets);
    } else if (value.is_array()) {
        for (auto& element : value) {
            mask_texts(element, secrets);
        }
    } else if (value.is_object()) {
        bool keys_changed = false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            mask_texts(it.value(), secrets);
            keys_changed = keys_changed || mask_secrets(it.key(), secrets) != it.key();
        }
        if (!keys_changed) {
            return;
        }
        json masked = json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            masked[mask_secrets(it.key(), secrets)] = std::move(it.value());
        }
        value = std::move(masked);
    }
}

}  // namespace

GatewayClient::GatewayClient(std::string api_base_url,
                             std::shared_ptr<IamTokenManager> token_provider,
                             std::string project_id, std::string domain_id, ClientOptions options)
    : BaseApiClient(std::move(options)),
      _base_url(strip_trailing_slashes(std::move(api_base_url))),
      _token_provider(std::move(token_provider)),
      _project_id(std::move(project_id)),
      _domain_id(std::move(domain_id)) {}

Headers GatewayClient::_headers(const std::string& token) const {
    return Headers{
        {"X-Auth-Token", token},
        {"X-Project-Id", _project_id},
        {"X-Project-Domain-Id", _domain_id},
        {"X-Project-Domain-Name", _domain_id},
        {"X-Roles", "reader"},
        {"Content-Type", "application/json"},
    };
}

json GatewayClient::_get(std::string_view path) {
    // The identity token goes in every request's headers: never over plain HTTP. Checked
    // before the login, so a refused URL costs no login either.
    if (auto problem = insecure_url_problem(_base_url, "api_base_url")) {
        throw GatewayApiError(*problem);
    }
    const std::string url = _base_url + std::string(path);
    const auto send = [&] {
        std::string token = _token_provider->get_token();
        remember_secret(token);
        return request("GET", url, {}, std::nullopt, _headers(token));
    };
    HttpResponse response;
    try {
        response = send();
    } catch (const KorvantaApiError& e) {
        if (e.status_code != 401) {
            throw;
        }
        // The token was refused (revoked, expired early): one new login, one repeat, and
        // whatever that gives is final.
        _token_provider->invalidate();
        response = send();
    }
    // Amounts in nano-roubles are whole numbers that must stay exact whatever their size.
    JsonReadOptions exact;
    exact.exact_integers = true;
    json document = parse_json_body(response, "Ответ Gateway API", exact);
    if (document.is_object()) {
        if (const auto it = document.find("error"); it != document.end() && is_set(*it)) {
            throw GatewayApiError("Gateway API: " + (it->is_string()
                                                         ? masked(it->get_ref<const std::string&>())
                                                         : masked_json(*it)));
        }
    }
    if (!secrets().empty()) {
        mask_texts(document, secrets());
    }
    return document;
}

json GatewayClient::list(std::string_view path, const char* key) {
    json document = _get(path);
    if (!document.is_object()) {
        throw ValidationError("Ответ Gateway API: ожидается объект со списком " + std::string(key) +
                              ", получено " + json_type_name(document));
    }
    if (auto it = document.find("data"); it != document.end()) {
        return std::move(*it);
    }
    if (auto it = document.find(key); it != document.end()) {
        return std::move(*it);
    }
    return json::array();
}

json GatewayClient::list_gateways() {
    return list(std::string(ROOT) + "/gateways", "gateways");
}

RouterOverview GatewayClient::get_overview(std::string_view router_id) {
    return RouterOverview(
        _get(std::string(ROOT) + "/gateways/" + percent_encode(router_id) + "/overview"));
}

RouterMetrics GatewayClient::get_metrics(std::string_view router_id) {
    return RouterMetrics(
        _get(std::string(ROOT) + "/gateways/" + percent_encode(router_id) + "/metrics"));
}

json GatewayClient::list_models() {
    return list(std::string(ROOT) + "/models", "models");
}

json GatewayClient::list_keys() {
    return list(std::string(ROOT) + "/keys", "keys");
}

}  // namespace korvanta::api
