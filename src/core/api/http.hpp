// One HTTP exchange behind an interface, so every client runs in tests without a network.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace korvanta::api {

// Ordered list of headers; lookups ignore the case of the name (RFC 9110).
class Headers {
  public:
    Headers() = default;
    Headers(std::initializer_list<std::pair<std::string, std::string>> items) : items_(items) {}

    void add(std::string name, std::string value) {
        items_.emplace_back(std::move(name), std::move(value));
    }
    // First value whose name matches without regard to case.
    std::optional<std::string> get(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

  private:
    std::vector<std::pair<std::string, std::string>> items_;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // absolute, query included
    Headers headers;
    std::string body;  // sent only when not empty
};

struct HttpResponse {
    int status = 0;
    Headers headers;
    std::string body;
};

// No response was obtained: refused, reset, name resolution, time-out, TLS, protocol.
// The message is the transport's own description of the failure.
class NetworkError : public TextError<std::runtime_error> {
  public:
    using TextError::TextError;
};

class Transport {
  public:
    virtual ~Transport() = default;
    // Performs one exchange. Throws NetworkError when no response was obtained and
    // korvanta::Cancelled as soon as `stop` is requested, even mid-connect.
    virtual HttpResponse send(const HttpRequest& request, std::stop_token stop) = 0;
};

struct CurlOptions {
    double timeout_seconds = 30.0;  // connect, and each stall while reading or writing
    long max_connections = 10;
    long max_idle_connections = 5;
    std::string ca_file;  // empty: the system's trust store
    // A server or proxy that streams without end must not exhaust memory; the service
    // documents are a few kilobytes, so this bound is far above anything legitimate.
    std::size_t max_response_bytes = std::size_t{64} * 1024 * 1024;
    // Where libcurl is loaded from by the first exchange; a bare file name is looked up where
    // the system keeps its libraries. When it cannot be loaded, every exchange fails with a
    // NetworkError saying why.
    std::string library = "libcurl.so.4";
};

// The real network over libcurl: one multi handle per transport is its connection pool.
// Cheap to call: libcurl is loaded, once per process, only when the first exchange is sent.
std::shared_ptr<Transport> make_curl_transport(const CurlOptions& options = {});

}  // namespace korvanta::api
