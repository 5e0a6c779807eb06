/*
 * Sends requests with retries and turns failed ones into errors whose text has the client's
 * secrets masked. A request is built once and sent until an answer below 400 arrives, the failure
 * is not worth repeating, or the attempts run out; the stop token is tested before each attempt
 * and handed to both the transport and the wait. Body helpers choose between iconv and plain UTF-8
 * by the declared charset, and error messages go through them before masking. Derived clients must
 * register their secrets before the first request, or these cannot be masked.
 */
#include "core/api/client.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "core/json/json_read.hpp"

namespace korvanta::api {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The mutex and condition variable are local to each wait, so an instance holds no state and one
// can serve several clients.
class ConditionSleep final : public Sleep {
  public:
    void wait(double seconds, std::stop_token stop) override {
        if (stop.stop_requested()) {
            throw Cancelled{};
        }
        // Written as a negation so that NaN returns here as well as zero and negative values. The
        // stop test comes first, so a stop is reported even for an empty wait.
        if (!(seconds > 0)) {
            return;
        }
        // A day is far beyond any back-off; the cap keeps the conversion in range.
        const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(std::min(seconds, 86400.0)));
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // Nothing but the stop token or the time wakes this wait.
        woken.wait_for(lock, stop, span, [] { return false; });
        // The wait ends in the same way for a timeout and a stop, so the token tells them apart.
        if (stop.stop_requested()) {
            throw Cancelled{};
        }
    }
};

// Blanks around the parts of a header value.
constexpr std::string_view OWS = " \t";

// The charset parameter of Content-Type, lower-cased; empty when none is declared.
std::string declared_charset(const HttpResponse& response) {
    const auto content_type = response.headers.get("Content-Type");
    if (!content_type) {
        return {};
    }
    // Goes through the parts between semicolons; the media type itself has no "=" and is skipped.
    // The first charset found wins: for `text/html; charset="Windows-1251"` the result is
    // windows-1251.
    std::string_view rest = *content_type;
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        std::string_view param = trim(rest.substr(0, semi), OWS);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos ||
            ascii_lower(trim(param.substr(0, eq), OWS)) != "charset") {
            continue;
        }
        std::string_view value = trim(param.substr(eq + 1), OWS);
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return ascii_lower(value);
    }
    return {};
}

// Expects the lower-cased name from declared_charset; an empty name means none was declared and
// counts as UTF-8.
bool is_utf8_name(std::string_view charset) {
    return charset.empty() || charset == "utf-8" || charset == "utf8";
}

struct IconvHandle {
    iconv_t cd;
    ~IconvHandle() { iconv_close(cd); }
};

// Converts with iconv, each undecodable byte becoming U+FFFD; nothing when the charset is
// unknown to iconv.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    IconvHandle handle{cd};
    // iconv wants a pointer to non-const input and moves it forward, so it works on a copy.
    std::string input(bytes);
    char* in = input.data();
    std::size_t in_left = input.size();
    std::string out;
    char buffer[4096];
    for (;;) {
        char* out_ptr = buffer;
        std::size_t out_left = sizeof buffer;
        // Once the input is used up, a call with null input flushes any pending state, and the
        // loop ends when a call writes nothing. For 5000 ASCII bytes the first call fills the
        // 4096-byte buffer, the second writes 904, and the third, a flush, writes none.
        const std::size_t r = in_left > 0 ? iconv(handle.cd, &in, &in_left, &out_ptr, &out_left)
                                          : iconv(handle.cd, nullptr, nullptr, &out_ptr, &out_left);
        // Saved at once, because the append below may allocate and change errno.
        const int err = errno;
        out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
        if (r != static_cast<std::size_t>(-1)) {
            if (in_left == 0 && out_ptr == buffer) {
                break;
            }
            continue;
        }
        if (err == E2BIG) {
            continue;
        }
        // Skips a single byte and tries again from the next one, so the text after a bad byte is
        // still decoded.
        if (err == EILSEQ && in_left > 0) {
            out += REPLACEMENT;
            ++in;
            --in_left;
            continue;
        }
        // EINVAL: the input ends inside a sequence.
        out += REPLACEMENT;
        break;
    }
    return out;
}

}  // namespace

std::shared_ptr<Sleep> make_real_sleep() {
    return std::make_shared<ConditionSleep>();
}

// A charset iconv does not know falls through to the UTF-8 reading, so the caller gets text in
// either case.
std::string decode_body(const HttpResponse& response) {
    const std::string charset = declared_charset(response);
    if (!is_utf8_name(charset)) {
        if (auto text = iconv_to_utf8(response.body, charset)) {
            return *text;
        }
    }
    return sanitize_utf8(response.body);
}

std::string http_error_text(const HttpResponse& response, std::span<const std::string> secrets) {
    return "HTTP " + std::to_string(response.status) + ": " +
           mask_secrets(decode_body(response), secrets, ERROR_TEXT_LIMIT);
}

nlohmann::json parse_json_body(const HttpResponse& response, std::string_view what,
                               JsonReadOptions options) {
    if (!is_utf8_name(declared_charset(response))) {
        return read_json(decode_body(response), what, options);
    }
    return read_json(response.body, what, options);
}

// The view points into `response` or `decoded`, so both must outlive it. `decoded` is left
// untouched when the body is used directly.
std::string_view json_body_text(const HttpResponse& response, std::string& decoded) {
    if (!is_utf8_name(declared_charset(response))) {
        decoded = decode_body(response);
        return decoded;
    }
    return response.body;
}

// A negative retry count becomes 0, which still allows one attempt. Only the transport, sleep and
// stop are moved out, so the timeout can still be read below; it has no effect on a transport the
// caller supplied.
BaseApiClient::BaseApiClient(ClientOptions options)
    : _client(std::move(options.transport)),
      _max_retries(std::max(0, options.max_retries)),
      _sleep(std::move(options.sleep)),
      stop_(std::move(options.stop)) {
    if (!_client) {
        CurlOptions curl;
        curl.timeout_seconds = options.timeout;
        _client = make_curl_transport(curl);
    }
    if (!_sleep) {
        _sleep = make_real_sleep();
    }
}

double BaseApiClient::_backoff_seconds(int attempt) {
    return 0.5 * std::pow(2.0, attempt);
}

HttpResponse BaseApiClient::request(std::string_view method, std::string_view url,
                                    const QueryParams& params,
                                    const std::optional<nlohmann::json>& json,
                                    const Headers& headers) {
    if (!_client) {
        throw std::logic_error("HTTP-клиент уже закрыт");
    }
    HttpRequest req;
    req.method = std::string(method);
    req.url = append_query(url, params);
    req.headers = headers;
    if (json) {
        // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
        // would throw instead.
        req.body = json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!headers.get("Content-Type")) {
            req.headers.add("Content-Type", "application/json");
        }
    }

    // With the default 2 retries there are up to 3 attempts, with waits of 0.5 s and 1 s between
    // them.
    for (int attempt = 0;; ++attempt) {
        if (stop_.stop_requested()) {
            throw Cancelled{};
        }
        const bool last = attempt >= _max_retries;
        HttpResponse response;
        try {
            response = _client->send(req, stop_);
        } catch (const NetworkError& e) {
            if (last) {
                // Carries no status, as no answer came; the network error stays reachable as the
                // nested exception.
                std::throw_with_nested(
                    KorvantaApiError("Ошибка сети: " + mask_secrets(e.message(), secrets_)));
            }
            _sleep->wait(_backoff_seconds(attempt), stop_);
            continue;
        }
        if (response.status < 400) {
            return response;
        }
        // A 404 fails at once, while a 503 is repeated and throws only after the last attempt,
        // with that answer's status.
        const bool retriable = response.status == 429 || response.status >= 500;
        if (!retriable || last) {
            throw KorvantaApiError(http_error_text(response, secrets_), response.status);
        }
        _sleep->wait(_backoff_seconds(attempt), stop_);
    }
}

void BaseApiClient::remember_secret(std::string secret) {
    if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) {
        secrets_.push_back(std::move(secret));
    }
}

std::string BaseApiClient::masked(std::string_view text, std::size_t limit) const {
    return mask_secrets(text, secrets_, limit);
}

std::string BaseApiClient::masked_json(const nlohmann::json& value) const {
    return masked_json(value, true);
}

std::string BaseApiClient::masked_json(const nlohmann::json& value, bool complete_value) const {
    // Enough of a large value that a secret straddling the cut is still written whole, even
    // at its longest escaped; past what is written, a possible start of one is masked too.
    std::size_t longest = 0;
    for (const auto& secret : secrets_) {
        longest = std::max(longest, secret.size());
    }
    bool complete = true;
    // With a longest secret of 40 characters this writes up to 300 + 8 * 40 = 620. The text counts
    // as complete only if neither this cut nor the earlier partial read left anything out.
    const std::string text = json_text(value, ERROR_TEXT_LIMIT + 8 * longest, &complete);
    return mask_secrets(text, secrets_, ERROR_TEXT_LIMIT, complete && complete_value);
}

// Drops only this client's hold on the transport; one shared with other owners lives on. A later
// request throws std::logic_error.
void BaseApiClient::aclose() {
    _client.reset();
}

}  // namespace korvanta::api
