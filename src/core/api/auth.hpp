// The identity login of the service user (a password login scoped to the project) and the
// cache that hands its token out until 5 minutes before it expires.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/api/http.hpp"
#include "core/config/config.hpp"
#include "core/errors.hpp"
#include "core/records/timestamp.hpp"

namespace korvanta::api {

// A failed login. Its own type: not a KorvantaApiError.
class IamAuthError : public TextError<std::runtime_error> {
  public:
    using TextError::TextError;
};

struct IamToken {
    std::string value;
    Timestamp issued_at = Timestamp::now_utc();
    Timestamp expires_at;
};

// The expiry text as a timestamp; "Z" is +00:00, digits past microseconds are dropped, and a
// text without offset is taken as UTC. Text that is not ISO 8601 throws InvalidValue.
Timestamp _parse_expires_at(std::string_view text);

class IamClient {
  public:
    // No transport: the real network, a connection made for each login.
    IamClient(Settings settings, Credentials credentials,
              std::shared_ptr<Transport> transport = nullptr, std::stop_token stop = {});

    // One login, never repeated. Throws IamAuthError for a refused or unusable answer,
    // korvanta::ParseError for a body that is not JSON, InvalidValue for an expiry that is
    // not a timestamp, korvanta::Cancelled on stop.
    IamToken get_token();

  private:
    // Names with a leading underscore are the ones the client is known by; the rest are ours
    // and end in one.
    Settings _settings;
    Credentials _credentials;
    std::shared_ptr<Transport> transport_;
    std::stop_token stop_;
};

class IamTokenManager {
  public:
    static constexpr std::chrono::minutes SAFETY_MARGIN{5};
    // `clock` gives the current time (UTC); empty means the system clock.
    explicit IamTokenManager(IamClient client, Clock clock = {});

    // The cached token while it is valid, else a new login; a failed login leaves the cache
    // as it was and propagates.
    std::string get_token();
    // A token is held and expires later than now + SAFETY_MARGIN.
    bool is_valid() const;
    void invalidate();

  private:
    // Named as the token cache is known (leading underscore), but for the clock, which is ours.
    IamClient _client;
    Clock clock_;
    std::optional<std::string> _token;
    std::optional<Timestamp> _expires_at;
};

}  // namespace korvanta::api
