#include "core/api/auth.hpp"

#include <nlohmann/json.hpp>

#include <exception>

#include "base/text.hpp"
#include "core/api/client.hpp"
#include "core/errors.hpp"
#include "core/url.hpp"

namespace korvanta::api {

namespace {

const char* const NO_CREDENTIALS =
    "Не заданы логин/пароль сервисного пользователя. Выполните: korvanta-ml-tui config";

}  // namespace

Timestamp _parse_expires_at(std::string_view text) {
    const Timestamp t = parse_iso_dt(text);  // reads "Z" as +00:00
    if (t.has_offset()) {
        return t;
    }
    // An expiry without offset could not be compared with the current time; the identity
    // service keeps its clocks in UTC, so that is how it is read.
    return Timestamp(t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second(),
                     t.microsecond(), 0);
}

IamClient::IamClient(Settings settings, Credentials credentials,
                     std::shared_ptr<Transport> transport, std::stop_token stop)
    : _settings(std::move(settings)),
      _credentials(std::move(credentials)),
      transport_(std::move(transport)),
      stop_(std::move(stop)) {}

IamToken IamClient::get_token() {
    if (_credentials.service_user.empty() || _credentials.password.empty()) {
        throw IamAuthError(NO_CREDENTIALS);
    }
    // The password travels in the body: never over plain HTTP.
    if (auto problem = insecure_url_problem(_settings.identity_url, "identity_url")) {
        throw IamAuthError(*problem);
    }

    nlohmann::ordered_json body;
    body["auth"]["identity"]["methods"] = {"password"};
    body["auth"]["identity"]["password"]["user"]["name"] = _credentials.service_user;
    body["auth"]["identity"]["password"]["user"]["domain"]["name"] = _credentials.domain_id;
    body["auth"]["identity"]["password"]["user"]["password"] = _credentials.password;
    body["auth"]["scope"]["project"]["id"] = _credentials.project_id;

    const std::string secrets[] = {_credentials.password};
    HttpRequest request;
    request.method = "POST";
    request.url = _settings.identity_url + "/auth/tokens";
    request.headers.add("Content-Type", "application/json");
    request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    // A transport of its own for this one login unless one was handed in; it goes away with
    // this call, connections and all.
    std::shared_ptr<Transport> transport = transport_;
    if (!transport) {
        CurlOptions curl;
        curl.timeout_seconds = 30.0;
        transport = make_curl_transport(curl);
    }
    if (stop_.stop_requested()) {
        throw Cancelled{};
    }
    HttpResponse response;
    try {
        response = transport->send(request, stop_);
    } catch (const NetworkError& e) {
        std::throw_with_nested(IamAuthError("Ошибка сети при обращении к " + request.url + ": " +
                                            mask_secrets(e.message(), secrets)));
    }
    transport.reset();

    // The body may echo the request (a validation message, say); the password stays out.
    if (response.status != 200 && response.status != 201) {
        throw IamAuthError("IAM: " + http_error_text(response, secrets));
    }

    const auto token = response.headers.get("X-Subject-Token");
    if (!token || token->empty()) {
        throw IamAuthError("IAM: отсутствует заголовок X-Subject-Token в ответе");
    }

    const nlohmann::json document = parse_json_body(response, "Ответ IAM");
    const nlohmann::json* expires = nullptr;
    if (document.is_object()) {
        const auto t = document.find("token");
        if (t != document.end() && t->is_object()) {
            const auto e = t->find("expires_at");
            if (e != t->end() && e->is_string()) {
                expires = &*e;
            }
        }
    }
    if (expires == nullptr) {
        throw IamAuthError("IAM: отсутствует поле token.expires_at в ответе");
    }

    Timestamp expires_at;
    try {
        expires_at = _parse_expires_at(expires->get_ref<const std::string&>());
    } catch (const InvalidValue& e) {
        // The message quotes the server's text, which might echo the password or the token.
        const std::string known[] = {_credentials.password, *token};
        throw InvalidValue(mask_secrets(e.message(), known));
    }
    return IamToken{.value = *token, .issued_at = Timestamp::now_utc(), .expires_at = expires_at};
}

IamTokenManager::IamTokenManager(IamClient client, Clock clock)
    : _client(std::move(client)), clock_(clock ? std::move(clock) : Clock(&Timestamp::now_utc)) {}

bool IamTokenManager::is_valid() const {
    if (!_token || !_expires_at) {
        return false;
    }
    return _expires_at->to_sys() > clock_().to_sys() + SAFETY_MARGIN;
}

std::string IamTokenManager::get_token() {
    if (is_valid()) {
        return *_token;
    }
    IamToken fresh = _client.get_token();
    _token = std::move(fresh.value);
    _expires_at = fresh.expires_at;
    return *_token;
}

void IamTokenManager::invalidate() {
    _token.reset();
    _expires_at.reset();
}

}  // namespace korvanta::api
