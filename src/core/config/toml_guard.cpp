// A workaround for the TOML library (toml++ 3.3, as Debian ships it): asked whether some code
// points are blanks, its generated table runs into undefined behaviour. The guard keeps every such
// code point from the reader. The test "TomlGuard.TheReaderStillNeedsIt" fails on the day the
// library answers for them itself; this file and its calls can go then.
#include "core/config/toml_guard.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "core/config/config.hpp"

namespace korvanta::detail {

namespace fs = std::filesystem;

// The reader's own table, read back. Its test for non-ASCII blanks answers "no" at once below
// U+00A0 and above U+FEFF. Between them it cuts the range into 64 blocks of 0x3FA (1018) code
// points, block (c - 0xA0) / 0x3FA, and keeps one bit a block in 0x7FFFFFFFFFFFF75E: a set bit
// says the block holds no blank, and the answer is "no". The clear bits are blocks 0, 5, 7, 11
// and 63 (U+00A0..U+0499, U+1482..U+187B, U+1C76..U+206F, U+2C5E..U+3057, U+FB26..U+FEFF).
// Three code points of theirs it names outright as blanks: U+00A0, U+3000 and U+FEFF. Only
// blocks 5 and 7 then have a list of their own; for a code point of blocks 0, 11 and 63 it has
// no answer and reaches its "unreachable" mark. Those are the troublesome ones.
bool toml_troublesome(char32_t c) {
    if (c <= 0xA0 || c >= 0xFEFF || c == 0x3000) {
        return false;
    }
    const std::uint64_t child = (c - 0xA0) / 0x3FA;
    return ((0x7FFFFFFFFFFFF75Eull >> child) & 1u) == 0 && child != 5 && child != 7;
}

// Where the reader reads ahead past a value (a quote straight after a number, a bare key) it may
// still ask about such a character. So none reaches it at all: each is carried through the reader
// as a code point of the private use plane 15 (U+F0000 plus its value), which the reader treats as
// an ordinary character, and is put back in the texts read. A file that holds such private code
// points itself is refused, so the way back is never ambiguous.
constexpr char32_t TOML_CARRIER = 0xF0000;

bool is_toml_carrier(char32_t c) {
    return c >= TOML_CARRIER && c <= TOML_CARRIER + 0xFEFF && toml_troublesome(c - TOML_CARRIER);
}

// `text` with each code point for which `swap` gives another in its place; malformed UTF-8 is
// kept as it is (the reader refuses it with its own words).
template <typename Swap>
std::string swap_code_points(std::string_view text, Swap swap) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode_utf8(text, pos);
        const std::size_t length = decoded ? decoded->length : 1;
        if (const std::optional<char32_t> other =
                decoded ? swap(decoded->code_point) : std::nullopt) {
            append_utf8(out, *other);
        } else {
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

std::string carry_through_toml(const fs::path& path, std::string_view text) {
    std::size_t line = 1;
    return swap_code_points(text, [&](char32_t c) -> std::optional<char32_t> {
        if (c == U'\n') {
            ++line;
        }
        if (is_toml_carrier(c)) {
            throw ConfigError("Не удалось прочитать " + path_text(path) + ": строка " +
                              std::to_string(line) + ": недопустимый символ");
        }
        if (toml_troublesome(c)) {
            return TOML_CARRIER + c;
        }
        return std::nullopt;
    });
}

std::string back_from_toml(std::string_view text) {
    return swap_code_points(text, [](char32_t c) -> std::optional<char32_t> {
        if (is_toml_carrier(c)) {
            return c - TOML_CARRIER;
        }
        return std::nullopt;
    });
}

// The TOML reader (toml++ 3.3) reaches __builtin_unreachable, undefined behaviour, when it
// asks whether some code points (U+00A1 to U+0499 among them) are whitespace. It asks that of such
// a character outside quotes (Cyrillic typed straight after a number, say) and of the first one
// after a backslash in a multi-line basic string. The first is never valid TOML and is refused here
// with its line and column; an escape of such a character is refused too, and the first character
// of a line continued by a backslash is written as its \u escape, which means the same. Everything
// else reaches the reader as it was.
std::string guard_toml_text(const fs::path& path, std::string_view text) {
    // A malformed byte reads as 0, which is no trouble: the reader refuses it itself.
    const auto decode = [&](std::size_t at, std::size_t& length) -> char32_t {
        const auto decoded = decode_utf8(text, at);
        length = decoded ? decoded->length : 1;
        return decoded ? decoded->code_point : 0;
    };
    const auto troublesome = toml_troublesome;
    std::size_t line = 1;
    std::size_t column = 1;
    const auto refuse = [&](std::string_view what) {
        throw ConfigError("Не удалось прочитать " + path_text(path) + ": строка " +
                          std::to_string(line) + ", столбец " + std::to_string(column) + ": " +
                          std::string(what));
    };
    enum class State { Normal, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    State state = State::Normal;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const auto starts = [&](std::string_view token) {
        return text.substr(i, token.size()) == token;
    };
    // Copies text[i, i + n) and advances the position by n bytes.
    const auto copy = [&](std::size_t n) {
        for (std::size_t k = 0; k < n && i < text.size(); ++k, ++i) {
            const char c = text[i];
            out += c;
            if (c == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                ++column;
            }
        }
    };
    // A closing delimiter of a multi-line string may take up to two more quotes with it.
    const auto close_multi = [&](char quote) {
        copy(3);
        for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) {
            copy(1);
        }
        state = State::Normal;
    };
    while (i < text.size()) {
        const char c = text[i];
        std::size_t length = 1;
        switch (state) {
            case State::Normal:
                if (c == '#') {
                    state = State::Comment;
                } else if (starts("\"\"\"")) {
                    copy(3);
                    state = State::MultiBasic;
                    continue;
                } else if (starts("'''")) {
                    copy(3);
                    state = State::MultiLiteral;
                    continue;
                } else if (c == '"') {
                    state = State::Basic;
                } else if (c == '\'') {
                    state = State::Literal;
                } else if (const char32_t cp = decode(i, length); troublesome(cp)) {
                    refuse("недопустимый символ вне кавычек");
                }
                copy(length);
                break;
            case State::Comment:
                if (c == '\n') {
                    state = State::Normal;
                }
                copy(1);
                break;
            case State::Basic:
                if (c == '\\') {
                    copy(2);
                    break;
                }
                if (c == '"' || c == '\n') {
                    state = State::Normal;
                }
                copy(1);
                break;
            case State::Literal:
                if (c == '\'' || c == '\n') {
                    state = State::Normal;
                }
                copy(1);
                break;
            case State::MultiLiteral:
                if (starts("'''")) {
                    close_multi('\'');
                    continue;
                }
                copy(1);
                break;
            case State::MultiBasic:
                if (starts("\"\"\"")) {
                    close_multi('"');
                    continue;
                }
                if (c != '\\') {
                    copy(1);
                    break;
                }
                copy(1);
                if (i < text.size() &&
                    (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
                    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' ||
                                               text[i] == '\r' || text[i] == '\n')) {
                        copy(1);
                    }
                    if (i < text.size()) {
                        if (const char32_t cp = decode(i, length); troublesome(cp)) {
                            char escape[8];
                            std::snprintf(escape, sizeof escape, "\\u%04X",
                                          static_cast<unsigned>(cp));
                            out += escape;
                            i += length;
                            ++column;
                        }
                    }
                } else if (i < text.size()) {
                    if (const char32_t cp = decode(i, length); troublesome(cp)) {
                        refuse("недопустимая escape-последовательность");
                    }
                    copy(length);
                }
                break;
        }
    }
    return out;
}

}  // namespace korvanta::detail
