/*
 * Builds and takes apart URL text by searching for delimiters, without validating the whole URL.
 * Host and port lookups both start from authority_of, which isolates the part between "://" and
 * the path, so they agree on where the authority begins and ends. insecure_url_problem feeds the
 * extracted host into the loopback check to decide whether plain http is acceptable. The functions
 * share no mutable state and can be called in any order.
 */
#include "core/url.hpp"
#include "base/text.hpp"

#include <cctype>

namespace korvanta {

namespace {

bool is_unreserved(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

// A dotted-quad IPv4 literal whose first octet is 127.
bool is_loopback_ipv4(std::string_view host) {
    int octets = 0;
    int first = -1;
    std::size_t i = 0;
    // The bound includes host.size() so that a trailing dot gets one more pass, which finds no
    // digits and rejects "127.0.0.1.". A short form such as "127.1" parses but stops at two octets
    // and fails the final count.
    while (i <= host.size()) {
        std::size_t digits = 0;
        int value = 0;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9') {
            value = value * 10 + (host[i] - '0');
            ++digits;
            ++i;
            // Stopping at the fourth digit keeps value at 9999 or less, so a long digit run cannot
            // overflow int.
            if (digits > 3) {
                return false;
            }
        }
        if (digits == 0 || value > 255) {
            return false;
        }
        if (octets == 0) {
            first = value;
        }
        ++octets;
        if (i == host.size()) {
            break;
        }
        if (host[i] != '.') {
            return false;
        }
        ++i;
    }
    return octets == 4 && first == 127;
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // isalnum is locale-dependent for bytes above 0x7f; keep it to ASCII.
        if (c < 0x80 && is_unreserved(c)) {
            out += ch;
        } else {
            // Works byte by byte, so a multi-byte character gives several escapes: the bytes C3 A9
            // become "%C3%A9". The unsigned cast above keeps both table indexes within 0 to 15.
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0f];
        }
    }
    return out;
}

std::string append_query(std::string_view url, const QueryParams& params) {
    std::string out(url);
    if (params.empty()) {
        return out;
    }
    char sep = url.find('?') == std::string_view::npos ? '?' : '&';
    for (const auto& [name, value] : params) {
        out += sep;
        out += percent_encode(name);
        out += '=';
        out += percent_encode(value);
        sep = '&';
    }
    return out;
}

namespace {

// The host and port of an absolute URL, without user information; nullopt without "scheme://".
std::optional<std::string_view> authority_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    return authority;
}

}  // namespace

std::string url_host(std::string_view url) {
    const auto found = authority_of(url);
    if (!found) {
        return {};
    }
    const std::string_view authority = *found;
    if (!authority.empty() && authority.front() == '[') {
        // An IPv6 literal ends at "]", which only a port may follow; anything else is not
        // a host we could name, and is returned whole so it matches nothing.
        const auto close = authority.find(']');
        if (close == std::string_view::npos ||
            (close + 1 < authority.size() && authority[close + 1] != ':')) {
            return std::string(authority);
        }
        return std::string(authority.substr(0, close + 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

std::string url_port(std::string_view url) {
    const auto authority = authority_of(url);
    if (!authority) {
        return {};
    }
    const auto close = authority->rfind(']');
    const auto colon = authority->rfind(':');
    // A colon inside brackets belongs to the IPv6 address. In "[::1]:80" the last colon (5)
    // follows the bracket (4) and starts a port; in "[::1]" it precedes it, so the scheme default
    // applies.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        return std::string(authority->substr(colon + 1));
    }
    const std::string scheme = ascii_lower(url.substr(0, url.find("://")));
    return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
}

bool is_loopback_host(std::string_view host) {
    return ascii_lower(host) == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

std::optional<std::string> insecure_url_problem(std::string_view url, std::string_view setting) {
    const auto scheme_end = url.find("://");
    // The npos case needs its own branch: substr(0, npos) would return the whole text, and a bare
    // "https" would then pass as a scheme.
    const std::string scheme = scheme_end == std::string_view::npos
                                   ? std::string()
                                   : ascii_lower(url.substr(0, scheme_end));
    if (scheme == "https" || (scheme == "http" && is_loopback_host(url_host(url)))) {
        return std::nullopt;
    }
    return std::string(setting) + " должен начинаться с https://: " + std::string(url);
}

}  // namespace korvanta
