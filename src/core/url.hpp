// Small URL helpers: percent-encoding, query strings, and the check that a URL which will
// carry a secret goes over TLS.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta {

// Query parameters in the order they are sent.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Every byte except the RFC 3986 unreserved characters (letters, digits, - _ . ~) as %XX,
// so the result is safe as one path segment or one query name or value.
std::string percent_encode(std::string_view text);

// The URL with the parameters appended as name=value pairs joined by "&", after "?" (or
// after "&" when the URL already has a query). No parameters: the URL unchanged.
std::string append_query(std::string_view url, const QueryParams& params);

// The host part of an absolute URL, as written (IPv6 literals keep their brackets); empty
// when the text has no "scheme://".
std::string url_host(std::string_view url);

// The port of an absolute URL: the one written after the host, else 443 for https and 80 for
// http; empty for any other scheme or a text without "scheme://".
std::string url_port(std::string_view url);

// localhost, a literal 127.0.0.0/8 address, or [::1].
bool is_loopback_host(std::string_view host);

// Secrets (password, tokens) may only travel over TLS. Gives the refusal message naming
// the setting when `url` is neither https nor plain http to a loopback host (a local test
// server), and nothing when the URL is fine.
std::optional<std::string> insecure_url_problem(std::string_view url, std::string_view setting);

}  // namespace korvanta
