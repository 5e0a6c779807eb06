// The request layer shared by the billing and gateway clients: one transport (connection
// pool) per client, retries with exponential back-off, and one error type whose message is
// fit to show the user as it is.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/http.hpp"
#include "core/errors.hpp"
#include "core/json/json_read.hpp"
#include "core/url.hpp"

namespace korvanta::api {

// Every failure of a call to the billing or gateway service. `status_code` is the HTTP status
// of the answer that caused it; absent when no answer came or the answer's content was wrong.
class KorvantaApiError : public TextError<std::runtime_error> {
  public:
    explicit KorvantaApiError(const std::string& message, std::optional<int> status = std::nullopt)
        : TextError(message), status_code(status) {}

    std::optional<int> status_code;
};

using BillingApiError = KorvantaApiError;
using GatewayApiError = KorvantaApiError;

// Waits between attempts. Throws korvanta::Cancelled at once when `stop` is requested,
// before or during the wait.
class Sleep {
  public:
    virtual ~Sleep() = default;
    virtual void wait(double seconds, std::stop_token stop) = 0;
};

// The real wait: a condition variable woken by the stop token, no polling.
std::shared_ptr<Sleep> make_real_sleep();

struct ClientOptions {
    double timeout = 30.0;  // seconds, for each phase of an exchange
    int max_retries = 2;    // repeats after the first attempt
    // Absent: the real network (a curl connection pool with `timeout`).
    std::shared_ptr<Transport> transport;
    // Absent: the real wait.
    std::shared_ptr<Sleep> sleep;
    // A client lives for one refresh; stopping the refresh ends its waits at once.
    std::stop_token stop;
};

// Longest error body or document shown in a message, in characters.
inline constexpr std::size_t ERROR_TEXT_LIMIT = 300;

// The response body as UTF-8 text: decoded by the charset that Content-Type declares, else
// read as UTF-8; undecodable bytes become U+FFFD.
std::string decode_body(const HttpResponse& response);
// "HTTP {status}: {first 300 characters of the decoded body}", the body's echoes of
// `secrets` masked before it is cut (see mask_secrets).
std::string http_error_text(const HttpResponse& response,
                            std::span<const std::string> secrets = {});

// Parses a response body (decoded as decode_body does when a charset other than UTF-8 is
// declared). Text that is not JSON throws korvanta::ParseError "{what}: {reason}".
nlohmann::json parse_json_body(const HttpResponse& response, std::string_view what,
                               JsonReadOptions options = {});
// The text parse_json_body reads: the body itself, uncopied, unless another charset than
// UTF-8 is declared; then its decoded text, kept in `decoded`.
std::string_view json_body_text(const HttpResponse& response, std::string& decoded);

class BaseApiClient {
  public:
    explicit BaseApiClient(ClientOptions options = {});
    virtual ~BaseApiClient() = default;
    BaseApiClient(const BaseApiClient&) = delete;
    BaseApiClient& operator=(const BaseApiClient&) = delete;

    // One request with retries: a network failure, 429 or a 5xx answer is repeated up to
    // max_retries times after waits of 0.5 s, 1 s, 2 s ...; an answer below 400 is returned
    // (3xx too: redirects are not followed); anything else throws KorvantaApiError.
    // A stop ends it at once with korvanta::Cancelled, which is never retried or wrapped.
    HttpResponse request(std::string_view method, std::string_view url,
                         const QueryParams& params = {},
                         const std::optional<nlohmann::json>& json = std::nullopt,
                         const Headers& headers = {});

    // Closes the connection pool; the client is not used afterwards.
    void aclose();

    // 0.5 * 2^attempt seconds.
    static double _backoff_seconds(int attempt);

  protected:
    const std::stop_token& stop_token() const { return stop_; }
    // A secret this client sends (token); kept out of every error message it makes.
    void remember_secret(std::string secret);
    const std::vector<std::string>& secrets() const { return secrets_; }
    // Text from elsewhere with this client's secrets masked, then cut to `limit` characters.
    std::string masked(std::string_view text, std::size_t limit = ERROR_TEXT_LIMIT) const;
    // A JSON value's compact text, masked and cut to ERROR_TEXT_LIMIT characters.
    std::string masked_json(const nlohmann::json& value) const;
    // The same for a value read only in part (read_json_start): `complete` false says that
    // more followed, as a cut does.
    std::string masked_json(const nlohmann::json& value, bool complete) const;

  private:
    // The transport keeps the name the client is known by (`_client`), as do the retries and
    // the sleep; the stop and the secrets are ours and end in an underscore.
    std::shared_ptr<Transport> _client;
    int _max_retries;
    std::shared_ptr<Sleep> _sleep;
    std::stop_token stop_;
    std::vector<std::string> secrets_;
};

}  // namespace korvanta::api
