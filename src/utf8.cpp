#include "utf8.hpp"

#include <algorithm>

namespace korvanta {

namespace {

constexpr std::string_view REPLACEMENT = "\uFFFD";

// The bytes at `pos` read as UTF-8: a whole well-formed sequence (`ok`), or else the longest
// start of one that they make, at least the one byte.
struct Scan {
    char32_t code_point;
    std::size_t length;
    bool ok;
};

Scan scan_utf8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    // The lead byte gives the length and the range of the second byte, which is narrower
    // after E0 and F0 (no overlong forms), ED (no surrogates) and F4 (nothing beyond
    // U+10FFFF); every later byte is 80..BF. C0 and C1 could only start overlong forms.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {0, 1, false};
    }
    char32_t cp = lead & (0x7F >> length);  // the bits the lead byte carries
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size() || byte(i) < low || byte(i) > high) {
            return {0, i, false};
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {cp, length, true};
}

// Bytes taken by the character at `pos`: a whole sequence, or one malformed byte.
std::size_t char_length(std::string_view text, std::size_t pos) {
    const auto decoded = decode_utf8(text, pos);
    return decoded ? decoded->length : 1;
}

}  // namespace

std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) {
        return std::nullopt;
    }
    const Scan scan = scan_utf8(text, pos);
    if (!scan.ok) {
        return std::nullopt;
    }
    return DecodedChar{scan.code_point, scan.length};
}

std::optional<DecodedChar> decode_utf8_before(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    for (std::size_t length = 1; length <= 4 && length <= pos; ++length) {
        const auto decoded = decode_utf8(text, pos - length);
        if (decoded && decoded->length == length) {
            return decoded;
        }
    }
    return std::nullopt;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode_utf8(text, pos);
        out.push_back(decoded ? decoded->code_point : U'\uFFFD');
        pos += decoded ? decoded->length : 1;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : text) {
        append_utf8(out, cp);
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode_utf8(text, pos);
        if (!decoded) {
            return false;
        }
        pos += decoded->length;
    }
    return true;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Scan scan = scan_utf8(bytes, pos);
        if (scan.ok) {
            out.append(bytes.substr(pos, scan.length));
        } else {
            out += REPLACEMENT;
        }
        pos += scan.length;
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += char_length(text, pos)) {
        ++count;
    }
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t chars) {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < chars && pos < text.size(); ++taken) {
        pos += char_length(text, pos);
    }
    return text.substr(0, pos);
}

bool is_bidi_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace korvanta
