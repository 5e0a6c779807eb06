#include "base/text.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace korvanta {

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t length = utf8_length(text);
    if (length < width) {
        out.append(width - length, ' ');
    }
    return out;
}

std::string_view trim(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// ---------------------------------------------------------------- escaped forms

namespace {

// Appends `prefix` and `value` as `digits` hex digits: \x1b, \u202e.
void append_escape(std::string& out, std::string_view prefix, char32_t value, int digits,
                   bool upper = false) {
    const std::string_view hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hex[(value >> shift) & 0xF];
    }
}

bool is_c1_control(char32_t cp) {
    return cp >= 0x80 && cp <= 0x9F;
}

// The escapes JSON and TOML basic strings share: the quote, the backslash and the controls
// that have a short form; empty for any other byte.
std::string_view short_escape(char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default:
            return {};
    }
}

enum class Dialect { json, toml };

// A double-quoted literal as JSON and TOML write it: the short escapes, and \uXXXX for the
// other C0 controls and, in TOML, which does not allow it raw, for DEL.
std::string basic_string(std::string_view text, Dialect dialect) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (const std::string_view escape = short_escape(c); !escape.empty()) {
            out += escape;
        } else if (byte < 0x20 || (dialect == Dialect::toml && byte == 0x7F)) {
            append_escape(out, "\\u", byte, 4, dialect == Dialect::toml);
        } else {
            out += c;
        }
    }
    return out + '"';
}

// Appends the text a character at a time: each byte of malformed UTF-8 as `malformed`, or as
// it is without one; NUL as "^@" where `nul` says so; every other character as `escape`
// writes it, or as itself where `escape` writes nothing and returns false.
template <typename Escape>
void append_escaped(std::string& out, std::string_view text,
                    std::optional<std::string_view> malformed, NulAs nul, Escape escape) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode_utf8(text, pos);
        const std::size_t length = decoded ? decoded->length : 1;
        if (!decoded && malformed) {
            out += *malformed;
        } else if (decoded && decoded->code_point == 0 && nul == NulAs::caret) {
            out += "^@";
        } else if (!decoded || !escape(out, decoded->code_point, pos)) {
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
}

// C0 controls, DEL and C1 controls as \xNN. Inside a `quote`, the quote and the backslash
// are escaped with a backslash and \n \r \t take their short forms. Malformed bytes stay.
void append_controls_escaped(std::string& out, std::string_view text, std::optional<char> quote) {
    append_escaped(out, text, std::nullopt, NulAs::escape,
                   [&](std::string& o, char32_t cp, std::size_t) {
                       if (quote && (cp == U'\\' || cp == static_cast<unsigned char>(*quote))) {
                           o += '\\';
                           o += static_cast<char>(cp);
                       } else if (quote && cp == U'\n') {
                           o += "\\n";
                       } else if (quote && cp == U'\r') {
                           o += "\\r";
                       } else if (quote && cp == U'\t') {
                           o += "\\t";
                       } else if (cp < 0x20 || cp == 0x7F || is_c1_control(cp)) {
                           append_escape(o, "\\x", cp, 2);
                       } else {
                           return false;
                       }
                       return true;
                   });
}

}  // namespace

std::string visible(std::string_view text, NulAs nul) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, "\uFFFD", nul, [&](std::string& o, char32_t cp, std::size_t pos) {
        if (cp < 0x20 || cp == 0x7F) {
            append_escape(o, "\\x", cp, 2);
        } else if (is_c1_control(cp) || is_hidden_format(text, pos)) {
            if (cp > 0xFFFF) {
                append_escape(o, "\\U", cp, 8);
            } else {
                append_escape(o, "\\u", cp, 4);
            }
        } else {
            return false;
        }
        return true;
    });
    return out;
}

std::string json_string(std::string_view text) {
    return basic_string(text, Dialect::json);
}

std::string safe_json_string(std::string_view text, NulAs nul) {
    std::string out = "\"";
    append_escaped(out, text, "\\ufffd", nul, [&](std::string& o, char32_t cp, std::size_t pos) {
        if (cp == U'"' || cp == U'\\') {
            o += '\\';
            o += static_cast<char>(cp);
        } else if (cp < 0x20 || cp == 0x7F || is_c1_control(cp) || is_hidden_format(text, pos)) {
            if (cp > 0xFFFF) {
                // JSON escapes beyond the basic plane as a surrogate pair.
                const char32_t v = cp - 0x10000;
                append_escape(o, "\\u", 0xD800 + (v >> 10), 4);
                append_escape(o, "\\u", 0xDC00 + (v & 0x3FF), 4);
            } else {
                append_escape(o, "\\u", cp, 4);
            }
        } else {
            return false;
        }
        return true;
    });
    return out + '"';
}

std::string toml_string(std::string_view text) {
    return basic_string(text, Dialect::toml);
}

std::string quoted_literal(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    append_controls_escaped(out, text, quote);
    out += quote;
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_controls_escaped(out, text, std::nullopt);
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    return visible(path.string());
}

}  // namespace korvanta

namespace korvanta {

namespace {

// How many levels of backslash escaping an echoed secret is looked for under: a JSON text,
// a JSON text quoted inside another one, and once more for good measure.
constexpr int ESCAPE_DEPTH = 3;
// Secrets shorter than this are masked only where they stand as a whole word.
constexpr std::size_t SHORT_SECRET = 4;
// A bound on the comparisons of one masking: past it, the rest of the text is masked whole.
constexpr std::size_t WORK_LIMIT = std::size_t{32} * 1024 * 1024;
constexpr std::string_view MASK = "***";
// A byte that starts no UTF-8 sequence reads as this plus its value: never a character.
constexpr char32_t MALFORMED = 0x110000;

struct Read {
    bool ok;  // false: the text ended before a whole character was read
    char32_t cp;
    std::size_t next;
};

Read read_raw(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) {
        return {false, 0, pos};
    }
    if (const auto d = decode_utf8(text, pos)) {
        return {true, d->code_point, pos + d->length};
    }
    return {true, MALFORMED + static_cast<unsigned char>(text[pos]), pos + 1};
}

// The character that ends just before `pos` (which is > 0).
Read read_before(std::string_view text, std::size_t pos) {
    if (const auto d = decode_utf8_before(text, pos)) {
        return {true, d->code_point, pos};
    }
    return read_raw(text, pos - 1);
}

int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') {
        return static_cast<int>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<int>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<int>(c - 'A' + 10);
    }
    return -1;
}

// Reads one character of `text` as written under `depth` levels of backslash escaping: the
// escapes of JSON (\" \\ \/ \b \f \n \r \t \uXXXX, surrogate pairs too) and of quoted
// literals (\' \xNN). A backslash that starts no escape stands for itself. In an incomplete
// text an escape cut off at the end is not known yet, so it reads as the end.
class EscapedReader {
  public:
    EscapedReader(std::string_view text, bool complete) : text_(text), complete_(complete) {}

    Read read(std::size_t pos, int depth) const {
        if (depth == 0) {
            return read_raw(text_, pos);
        }
        const Read backslash = read(pos, depth - 1);
        if (!backslash.ok || backslash.cp != '\\') {
            return backslash;
        }
        const Read kind = read(backslash.next, depth - 1);
        if (!kind.ok) {
            return complete_ ? backslash : kind;
        }
        switch (kind.cp) {
            case '"':
            case '\\':
            case '/':
            case '\'':
                return {true, kind.cp, kind.next};
            case 'b':
                return {true, '\b', kind.next};
            case 'f':
                return {true, '\f', kind.next};
            case 'n':
                return {true, '\n', kind.next};
            case 'r':
                return {true, '\r', kind.next};
            case 't':
                return {true, '\t', kind.next};
            case 'x':
                return hex(backslash, kind.next, 2, depth);
            case 'u': {
                const Read high = hex(backslash, kind.next, 4, depth);
                if (!high.ok || high.cp < 0xD800 || high.cp > 0xDBFF ||
                    high.next == backslash.next) {
                    return high;
                }
                // A high surrogate: the low one follows as another \uXXXX.
                const Read b = read(high.next, depth - 1);
                if (!b.ok) {
                    return complete_ ? high : b;
                }
                const Read u = b.cp == '\\' ? read(b.next, depth - 1) : Read{true, 0, b.next};
                if (!u.ok) {
                    return complete_ ? high : u;
                }
                if (u.cp != 'u') {
                    return high;
                }
                const Read low = hex(b, u.next, 4, depth);
                if (!low.ok) {
                    return complete_ ? high : low;
                }
                if (low.cp < 0xDC00 || low.cp > 0xDFFF || low.next == b.next) {
                    return high;
                }
                return {true, 0x10000 + ((high.cp - 0xD800) << 10) + (low.cp - 0xDC00), low.next};
            }
            default:
                return backslash;
        }
    }

  private:
    // `count` hex digits from `pos`; when they are not there, the backslash stands alone
    // (a result whose `next` is the backslash's own).
    Read hex(const Read& backslash, std::size_t pos, int count, int depth) const {
        char32_t value = 0;
        for (int i = 0; i < count; ++i) {
            const Read digit = read(pos, depth - 1);
            if (!digit.ok) {
                return complete_ ? backslash : digit;
            }
            const int v = hex_value(digit.cp);
            if (v < 0) {
                return backslash;
            }
            value = value * 16 + static_cast<char32_t>(v);
            pos = digit.next;
        }
        return {true, value, pos};
    }

    std::string_view text_;
    bool complete_;
};

// Letters and digits, which a short secret must not be glued to. Outside ASCII everything
// counts as a letter but spaces, punctuation and symbols.
bool is_word_char(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
               cp == '_';
    }
    return !(cp <= 0xBF || cp == 0xD7 || cp == 0xF7 || (cp >= 0x2000 && cp <= 0x2BFF) ||
             (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFE10 && cp <= 0xFE6F) ||
             (cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) || cp >= 0xFFF0);
}

struct Secret {
    std::vector<char32_t> chars;
    bool whole_word;  // short: masked only where it is not part of a longer word
};

enum class Match { none, found, cut_off };

class Masker {
  public:
    Masker(std::string_view text, std::span<const std::string> secrets, bool complete)
        : text_(text), reader_(text, complete), complete_(complete) {
        for (const std::string& s : secrets) {
            Secret secret{{}, false};
            for (std::size_t pos = 0; pos < s.size();) {
                const Read r = read_raw(s, pos);
                secret.chars.push_back(r.cp);
                pos = r.next;
            }
            if (secret.chars.empty()) {
                continue;
            }
            secret.whole_word = secret.chars.size() < SHORT_SECRET;
            secrets_.push_back(std::move(secret));
        }
    }

    // Where the longest secret starting at `pos` ends; `pos` when none starts there, the
    // text's end when one may start there but the text is cut off.
    std::size_t secret_end(std::size_t pos) {
        std::size_t end = pos;
        const Read first = read_raw(text_, pos);
        for (const Secret& secret : secrets_) {
            // Escaped or not, a secret starts with its first character or a backslash.
            if (first.cp != secret.chars.front() && first.cp != '\\') {
                continue;
            }
            for (int depth = 0; depth <= ESCAPE_DEPTH; ++depth) {
                std::size_t match_end = pos;
                const Match m = match(secret, pos, depth, match_end);
                if (m == Match::cut_off) {
                    return text_.size();
                }
                if (m == Match::found && match_end > end && stands_alone(secret, pos, match_end)) {
                    end = match_end;
                }
            }
        }
        return end;
    }

    bool exhausted() const { return work_ > WORK_LIMIT; }

  private:
    Match match(const Secret& secret, std::size_t pos, int depth, std::size_t& end) {
        for (const char32_t c : secret.chars) {
            ++work_;
            const Read r = reader_.read(pos, depth);
            if (!r.ok) {
                return complete_ ? Match::none : Match::cut_off;
            }
            if (r.cp != c) {
                return Match::none;
            }
            pos = r.next;
        }
        end = pos;
        return Match::found;
    }

    // A short secret counts only where no letter or digit continues it on either side. An
    // escape just before it (\n, \u0041) may hide what precedes it, so it counts as a border.
    bool stands_alone(const Secret& secret, std::size_t begin, std::size_t end) const {
        if (!secret.whole_word) {
            return true;
        }
        if (is_word_char(secret.chars.front()) && begin > 0) {
            const std::size_t from = begin >= 6 ? begin - 6 : 0;
            if (text_.substr(from, begin - from).find('\\') == std::string_view::npos &&
                is_word_char(read_before(text_, begin).cp)) {
                return false;
            }
        }
        if (is_word_char(secret.chars.back()) && end < text_.size() &&
            is_word_char(read_raw(text_, end).cp)) {
            return false;
        }
        return true;
    }

    std::string_view text_;
    EscapedReader reader_;
    bool complete_;
    std::vector<Secret> secrets_;
    std::size_t work_ = 0;
};

}  // namespace

std::string mask_secrets(std::string_view text, std::span<const std::string> secrets,
                         std::size_t limit, bool complete) {
    // Every escaped form of a secret has a backslash in it, and each character reads back to
    // its own bytes: a text without one that holds no secret byte for byte holds none at all.
    // That is nearly every text of an answer, which is masked text by text.
    if (complete && limit == static_cast<std::size_t>(-1) &&
        text.find('\\') == std::string_view::npos &&
        std::ranges::none_of(secrets, [text](const std::string& secret) {
            return !secret.empty() && text.find(secret) != std::string_view::npos;
        })) {
        return std::string(text);
    }
    Masker masker(text, secrets, complete);
    std::string out;
    std::size_t chars = 0;
    std::size_t masked_until = 0;
    bool in_mask = false;
    // Each position is tried, also inside a masked stretch, so that overlapping occurrences
    // (one secret twice, or two secrets) join into one masked stretch.
    for (std::size_t pos = 0; pos < text.size() && chars < limit;) {
        masked_until =
            masker.exhausted() ? text.size() : std::max(masked_until, masker.secret_end(pos));
        const std::size_t next = read_raw(text, pos).next;
        if (pos < masked_until) {
            if (!in_mask) {
                const std::size_t take = std::min(MASK.size(), limit - chars);
                out.append(MASK.substr(0, take));
                chars += take;
                in_mask = true;
            }
            if (masked_until == text.size()) {
                break;
            }
        } else {
            in_mask = false;
            out.append(text.substr(pos, next - pos));
            ++chars;
        }
        pos = next;
    }
    return out;
}

}  // namespace korvanta
