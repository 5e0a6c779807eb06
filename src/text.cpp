/*
 * Decodes, encodes, measures and escapes UTF-8 text. Strict decoding of one character is the base:
 * validation, counting, cutting and the printable form all step through the text with it.
 * Validation stops at a malformed byte, while the others take it as one character and go on, so
 * they accept any input. The JSON literal and the lower-casing work on single bytes instead, since
 * they change only ASCII.
 */
#include "text.hpp"

#include <cstdio>

namespace korvanta {

std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return DecodedChar{lead, 1};
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // 0xC0 and 0xC1 could only begin overlong forms and bytes above 0xF4 only values past
    // U+10FFFF, so they are refused here along with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits. For E2 82 AC the lead gives 0x2, then 0x82, then
        // 0x20AC.
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below the three-byte minimum
    // 0x800; ED A0 80 is the surrogate U+D800; F4 90 80 80 is 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
    }
    return DecodedChar{cp, length};
}

// The value is not checked, so the caller has to pass a valid code point; a surrogate would come
// out as three bytes that decode_utf8 refuses.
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

namespace {

// Bytes taken by the character at `pos`: a whole sequence, or one malformed byte.
std::size_t char_length(std::string_view text, std::size_t pos) {
    const auto decoded = decode_utf8(text, pos);
    // Never zero, so the loops that advance by it come to an end on malformed text too.
    return decoded ? decoded->length : 1;
}

}  // namespace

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
    // The cut falls between characters, never inside a sequence. The result is a view into `text`
    // and lives no longer than its storage.
    return text.substr(0, pos);
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t length = utf8_length(text);
    if (length < width) {
        out.append(width - length, ' ');
    }
    return out;
}

std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode_utf8(text, pos);
        if (!decoded) {
            out += "\uFFFD";
            // Only one byte is passed over, so a valid character right after a broken one is still
            // shown.
            ++pos;
            continue;
        }
        const char32_t cp = decoded->code_point;
        if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(cp));
            out += escape;
        } else if (cp >= 0x80 && cp <= 0x9F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
            out += escape;
        } else {
            out.append(text.substr(pos, decoded->length));
        }
        pos += decoded->length;
    }
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Where char is signed, bytes from 0x80 up are negative; without the cast they
                // would pass as control characters and non-ASCII text would be escaped.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Compares with A to Z directly, so the locale plays no part and the bytes of multi-byte
        // characters stay as they are.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace korvanta
