/*
 * Reads UTF-8 strictly and classifies the characters found. One scanner judges the bytes at a
 * position, and decode_utf8 wraps it, turning a failed scan into nullopt; counting, cutting,
 * validating and the forward and backward readers rest on that wrapper and step one byte past a
 * failure. sanitize_utf8 calls the scanner directly, because it needs to know how far a broken
 * sequence reached. The classification half looks code points up by binary search in constant
 * range tables, and looks at the neighbouring characters only to judge a zero-width joiner.
 * Nothing here keeps state between calls.
 */
#include "base/utf8.hpp"

#include <algorithm>
#include <iterator>

namespace korvanta {

namespace {

constexpr std::string_view REPLACEMENT = "\uFFFD";

// The bytes at `pos` read as UTF-8: a whole well-formed sequence (`ok`), or else the longest
// start of one that they make, at least the one byte.
struct Scan {
    // 0 when `ok` is false. NUL gives 0 as well, so only `ok` tells the two apart.
    char32_t code_point;
    // At least 1 even on failure, so a loop that advances by it always ends.
    std::size_t length;
    bool ok;
};

// `pos` must be below text.size(): the lead byte is read without a bounds check.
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
        // Stray continuation bytes (80..BF), C0, C1 and F5..FF end up here and are consumed alone.
        return {0, 1, false};
    }
    // For length 3 the mask is 0x7F >> 3 = 0x0F, so lead E2 contributes 2; lengths 2 and 4 give
    // 0x1F and 0x07.
    char32_t cp = lead & (0x7F >> length);  // the bits the lead byte carries
    for (std::size_t i = 1; i < length; ++i) {
        // The bounds test must come first, as byte(i) does not check. The offending byte is left
        // out of the returned length, so it is read afresh: E2 82 41 fails at i = 2, giving a
        // stretch of two bytes and then "A".
        if (pos + i >= text.size() || byte(i) < low || byte(i) > high) {
            return {0, i, false};
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
        // The narrowed range holds for the second byte only; kept longer, it would reject valid
        // text such as E0 A4 85, whose third byte is below A0.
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
        // The scanned length is dropped here, which is why callers that go on after nullopt
        // advance by one byte.
        return std::nullopt;
    }
    return DecodedChar{scan.code_point, scan.length};
}

std::optional<DecodedChar> decode_utf8_before(std::string_view text, std::size_t pos) {
    pos = std::min(pos, text.size());
    for (std::size_t length = 1; length <= 4 && length <= pos; ++length) {
        const auto decoded = decode_utf8(text, pos - length);
        // The lengths must agree, or a character that ends elsewhere would be accepted. In "a"
        // followed by a stray 80, the try at length 2 decodes "a" with length 1 and is refused; a
        // `pos` inside a sequence is refused likewise.
        if (decoded && decoded->length == length) {
            return decoded;
        }
    }
    return std::nullopt;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // Enough for any input, since a code point takes at least one byte.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode_utf8(text, pos);
        out.push_back(decoded ? decoded->code_point : U'\uFFFD');
        pos += decoded ? decoded->length : 1;
    }
    return out;
}

// The value is not checked, so the caller passes a code point that UTF-8 can carry. U+20AC takes
// the three-byte branch: E0 | 2, 80 | 02, 80 | 2C, that is E2 82 AC.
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
    // A first guess, not a bound: one malformed byte grows into the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Scan scan = scan_utf8(bytes, pos);
        if (scan.ok) {
            out.append(bytes.substr(pos, scan.length));
        } else {
            // E2 82 41 becomes one U+FFFD and "A" here, where decode_utf8 over the whole text
            // gives two U+FFFD and "A".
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

// The result points into the storage of `text` and is valid no longer than that. When `chars`
// exceeds the character count, the whole text comes back.
std::string_view utf8_prefix(std::string_view text, std::size_t chars) {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < chars && pos < text.size(); ++taken) {
        pos += char_length(text, pos);
    }
    return text.substr(0, pos);
}

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t cp) {
    // Finds the first range that starts after `cp`; only the one before it can hold `cp`. In
    // FORMAT, 0x200D and 0x2010 both lead back to 200B..200F: the first is inside, the second is
    // past its end. A `cp` below the first range has no predecessor, hence the begin test.
    const Range* it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                       [](char32_t v, const Range& r) { return v < r.first; });
    return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

template <std::size_t N>
constexpr bool sorted_and_disjoint(const Range (&ranges)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        // Ranges that share an end point are refused, while ranges that merely touch are accepted.
        if (ranges[i].last < ranges[i].first || (i > 0 && ranges[i].first <= ranges[i - 1].last)) {
            return false;
        }
    }
    return true;
}

// General Category Cf, Unicode 15.0 (UnicodeData.txt): 170 code points.
constexpr Range FORMAT[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};
// in_ranges searches by halves, so an entry out of order would make lookups miss silently; this
// stops the build instead.
static_assert(sorted_and_disjoint(FORMAT));

// Extended_Pictographic, Unicode 15.0 (emoji-data.txt): what a joiner joins into one picture.
constexpr Range PICTOGRAPHIC[] = {
    {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C},   {0x2049, 0x2049},
    {0x2122, 0x2122},   {0x2139, 0x2139},   {0x2194, 0x2199},   {0x21A9, 0x21AA},
    {0x231A, 0x231B},   {0x2328, 0x2328},   {0x2388, 0x2388},   {0x23CF, 0x23CF},
    {0x23E9, 0x23F3},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2},   {0x25AA, 0x25AB},
    {0x25B6, 0x25B6},   {0x25C0, 0x25C0},   {0x25FB, 0x25FE},   {0x2600, 0x2605},
    {0x2607, 0x2612},   {0x2614, 0x2685},   {0x2690, 0x2705},   {0x2708, 0x2712},
    {0x2714, 0x2714},   {0x2716, 0x2716},   {0x271D, 0x271D},   {0x2721, 0x2721},
    {0x2728, 0x2728},   {0x2733, 0x2734},   {0x2744, 0x2744},   {0x2747, 0x2747},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},
    {0x2763, 0x2767},   {0x2795, 0x2797},   {0x27A1, 0x27A1},   {0x27B0, 0x27B0},
    {0x27BF, 0x27BF},   {0x2934, 0x2935},   {0x2B05, 0x2B07},   {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x3030, 0x3030},   {0x303D, 0x303D},
    {0x3297, 0x3297},   {0x3299, 0x3299},   {0x1F000, 0x1F0FF}, {0x1F10D, 0x1F10F},
    {0x1F12F, 0x1F12F}, {0x1F16C, 0x1F171}, {0x1F17E, 0x1F17F}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F1AD, 0x1F1E5}, {0x1F201, 0x1F20F}, {0x1F21A, 0x1F21A},
    {0x1F22F, 0x1F22F}, {0x1F232, 0x1F23A}, {0x1F23C, 0x1F23F}, {0x1F249, 0x1F3FA},
    {0x1F400, 0x1F53D}, {0x1F546, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F774, 0x1F77F},
    {0x1F7D5, 0x1F7FF}, {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F}, {0x1F85A, 0x1F85F},
    {0x1F888, 0x1F88F}, {0x1F8AE, 0x1F8FF}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1FAFF}, {0x1FC00, 0x1FFFD},
};
static_assert(sorted_and_disjoint(PICTOGRAPHIC));

constexpr char32_t ZERO_WIDTH_JOINER = 0x200D;

// What may follow an emoji within the picture: the emoji variation selector, a skin tone.
bool extends_emoji(char32_t cp) {
    // Neither the selector nor the skin tones are in PICTOGRAPHIC, so joins_emoji has to step over
    // them to reach the emoji itself.
    return cp == 0xFE0F || (cp >= 0x1F3FB && cp <= 0x1F3FF);
}

// A joiner at `pos` with an emoji (and its extenders) before it and an emoji after it.
bool joins_emoji(std::string_view text, std::size_t pos, std::size_t length) {
    // A joiner that ends the text, or stands before malformed bytes, gives nullopt and joins
    // nothing.
    const auto after = decode_utf8(text, pos + length);
    if (!after || !in_ranges(PICTOGRAPHIC, after->code_point)) {
        return false;
    }
    // Walks back over extenders to the first other character, which decides. For U+1F469 U+1F3FD,
    // joiner, U+1F4BB, the skin tone is skipped and U+1F469 is found in the table. `at` shrinks on
    // each step, and at 0 the backward read gives nullopt, so the walk ends.
    for (std::size_t at = pos;;) {
        const auto before = decode_utf8_before(text, at);
        if (!before) {
            return false;
        }
        if (!extends_emoji(before->code_point)) {
            return in_ranges(PICTOGRAPHIC, before->code_point);
        }
        at -= before->length;
    }
}

}  // namespace

bool is_format_character(char32_t cp) {
    return in_ranges(FORMAT, cp);
}

bool is_hidden_format(std::string_view text, std::size_t pos) {
    const auto decoded = decode_utf8(text, pos);
    if (!decoded) {
        return false;
    }
    const char32_t cp = decoded->code_point;
    // These two separators are not in FORMAT, so they need a test of their own.
    if (cp == 0x2028 || cp == 0x2029) {
        return true;
    }
    if (!is_format_character(cp)) {
        return false;
    }
    // The neighbours are decoded only for a joiner; between two letters it is reported as hidden.
    return cp != ZERO_WIDTH_JOINER || !joins_emoji(text, pos, decoded->length);
}

// These code points all lie within FORMAT too, so is_hidden_format reports them without calling
// this.
bool is_bidi_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace korvanta
