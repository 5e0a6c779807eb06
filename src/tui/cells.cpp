/*
 * Turns UTF-8 text into the characters drawn in terminal cells, and measures, clips, wraps and
 * splits it by those cells. Text passes through displayed_chars() before it is measured, so
 * controls and bad bytes already have their visible replacements when char_width() counts them.
 * wrap() and break_at_width() take a styled line apart into StyledChar values and rebuild lines
 * with LineBuilder, which joins neighbours of equal style into one span again. split_lines() cuts
 * the raw text and has to run before wrap(), which would draw a newline as "^J". The width tables
 * are sorted and checked at compile time, and the binary search depends on both.
 */
#include "tui/cells.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.hpp"

namespace korvanta::tui {

namespace {

// Both ends belong to the range, so a single code point has first equal to last.
struct Range {
    char32_t first;
    char32_t last;
};

// Combining marks (general categories Mn, Me), format characters that take no cell, and the
// Hangul vowel and final jamo that join the syllable before them.
constexpr Range ZERO_WIDTH[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},   {0x0730, 0x074A},
    {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x0816, 0x0819},   {0x081B, 0x0823},
    {0x0825, 0x0827},   {0x0829, 0x082D},   {0x0859, 0x085B},   {0x08D3, 0x08E1},
    {0x08E3, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0981, 0x0981},
    {0x09BC, 0x09BC},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},   {0x09E2, 0x09E3},
    {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},   {0x0A41, 0x0A42},   {0x0A47, 0x0A48},
    {0x0A4B, 0x0A4D},   {0x0A51, 0x0A51},   {0x0A70, 0x0A71},   {0x0A75, 0x0A75},
    {0x0A81, 0x0A82},   {0x0ABC, 0x0ABC},   {0x0AC1, 0x0AC5},   {0x0AC7, 0x0AC8},
    {0x0ACD, 0x0ACD},   {0x0AE2, 0x0AE3},   {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},
    {0x0B3F, 0x0B3F},   {0x0B41, 0x0B44},   {0x0B4D, 0x0B4D},   {0x0B56, 0x0B56},
    {0x0B62, 0x0B63},   {0x0B82, 0x0B82},   {0x0BC0, 0x0BC0},   {0x0BCD, 0x0BCD},
    {0x0C00, 0x0C00},   {0x0C3E, 0x0C40},   {0x0C46, 0x0C48},   {0x0C4A, 0x0C4D},
    {0x0C55, 0x0C56},   {0x0C62, 0x0C63},   {0x0CBC, 0x0CBC},   {0x0CCC, 0x0CCD},
    {0x0CE2, 0x0CE3},   {0x0D00, 0x0D01},   {0x0D41, 0x0D44},   {0x0D4D, 0x0D4D},
    {0x0D62, 0x0D63},   {0x0DCA, 0x0DCA},   {0x0DD2, 0x0DD4},   {0x0DD6, 0x0DD6},
    {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},
    {0x0EB4, 0x0EBC},   {0x0EC8, 0x0ECD},   {0x0F18, 0x0F19},   {0x0F35, 0x0F35},
    {0x0F37, 0x0F37},   {0x0F39, 0x0F39},   {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},
    {0x0F86, 0x0F87},   {0x0F8D, 0x0FBC},   {0x0FC6, 0x0FC6},   {0x102D, 0x1030},
    {0x1032, 0x1037},   {0x1039, 0x103A},   {0x103D, 0x103E},   {0x1058, 0x1059},
    {0x105E, 0x1060},   {0x1071, 0x1074},   {0x1082, 0x1082},   {0x1085, 0x1086},
    {0x108D, 0x108D},   {0x109D, 0x109D},   {0x1160, 0x11FF},   {0x135D, 0x135F},
    {0x1712, 0x1714},   {0x1732, 0x1734},   {0x1752, 0x1753},   {0x1772, 0x1773},
    {0x17B4, 0x17B5},   {0x17B7, 0x17BD},   {0x17C6, 0x17C6},   {0x17C9, 0x17D3},
    {0x17DD, 0x17DD},   {0x180B, 0x180E},   {0x1885, 0x1886},   {0x18A9, 0x18A9},
    {0x1920, 0x1922},   {0x1927, 0x1928},   {0x1932, 0x1932},   {0x1939, 0x193B},
    {0x1A17, 0x1A18},   {0x1A1B, 0x1A1B},   {0x1A56, 0x1A56},   {0x1A58, 0x1A5E},
    {0x1A60, 0x1A60},   {0x1A62, 0x1A62},   {0x1A65, 0x1A6C},   {0x1A73, 0x1A7C},
    {0x1A7F, 0x1A7F},   {0x1AB0, 0x1AFF},   {0x1B00, 0x1B03},   {0x1B34, 0x1B34},
    {0x1B36, 0x1B3A},   {0x1B3C, 0x1B3C},   {0x1B42, 0x1B42},   {0x1B6B, 0x1B73},
    {0x1B80, 0x1B81},   {0x1BA2, 0x1BA5},   {0x1BA8, 0x1BA9},   {0x1BAB, 0x1BAD},
    {0x1BE6, 0x1BE6},   {0x1BE8, 0x1BE9},   {0x1BED, 0x1BED},   {0x1BEF, 0x1BF1},
    {0x1C2C, 0x1C33},   {0x1C36, 0x1C37},   {0x1CD0, 0x1CD2},   {0x1CD4, 0x1CE0},
    {0x1CE2, 0x1CE8},   {0x1CED, 0x1CED},   {0x1CF4, 0x1CF4},   {0x1CF8, 0x1CF9},
    {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x2CEF, 0x2CF1},   {0x2D7F, 0x2D7F},
    {0x2DE0, 0x2DFF},   {0x302A, 0x302D},   {0x3099, 0x309A},   {0xA66F, 0xA672},
    {0xA674, 0xA67D},   {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},   {0xA802, 0xA802},
    {0xA806, 0xA806},   {0xA80B, 0xA80B},   {0xA825, 0xA826},   {0xA8C4, 0xA8C5},
    {0xA8E0, 0xA8F1},   {0xA8FF, 0xA8FF},   {0xA926, 0xA92D},   {0xA947, 0xA951},
    {0xA980, 0xA982},   {0xA9B3, 0xA9B3},   {0xA9B6, 0xA9B9},   {0xA9BC, 0xA9BD},
    {0xD7B0, 0xD7FF},   {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x101FD, 0x101FD}, {0x10A01, 0x10A0F},
    {0x10A38, 0x10A3F}, {0x1D167, 0x1D169}, {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B},
    {0x1D1AA, 0x1D1AD}, {0x1E000, 0x1E02A}, {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xAAEC, 0xAAED},
    {0xABE5, 0xABE5},
};

// East Asian Wide and Fullwidth characters, emoji presentation included.
constexpr Range WIDE[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Sorts its own copy, so the source table stays as written. ZERO_WIDTH needs it: its last entries,
// 0xAAEC and 0xABE5, stand after 0xE0100 and would mislead a binary search.
template <std::size_t N>
constexpr std::array<Range, N> sorted(std::array<Range, N> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.first < b.first; });
    return ranges;
}

// char_width() searches these sorted copies, so a new range may be added anywhere in the tables
// above.
constexpr auto ZERO_WIDTH_SORTED = sorted(std::to_array(ZERO_WIDTH));
constexpr auto WIDE_SORTED = sorted(std::to_array(WIDE));

// Compares each range with the one before it, so the answer holds for sorted input only. Ranges
// that touch, such as 0x3041-0x33FF and 0x3400-0x4DBF, pass; a shared end point fails.
template <std::size_t N>
constexpr bool disjoint(const std::array<Range, N>& ranges) {
    for (std::size_t i = 1; i < N; ++i) {
        if (ranges[i].first <= ranges[i - 1].last) {
            return false;
        }
    }
    return true;
}
// An overlap inside a table would break in_ranges(), which looks at a single candidate range. The
// two tables are not checked against each other and do overlap: U+302A is in both.
static_assert(disjoint(ZERO_WIDTH_SORTED) && disjoint(WIDE_SORTED));

// Finds the first range that starts after c; the range before it is the only one that can hold c.
// For 0x05BE that search stops at 0x05BF, and the range before it ends at 0x05BD, so the answer is
// false.
template <std::size_t N>
bool in_ranges(const std::array<Range, N>& ranges, char32_t c) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t v, const Range& r) { return v < r.first; });
    // The begin() test comes first: when c lies below every range there is no previous one to step
    // back to.
    return it != ranges.begin() && c <= std::prev(it)->last;
}

// In neither width table, so it takes one cell.
constexpr char32_t REPLACEMENT = 0xFFFD;

// `hidden`: is_hidden_format said so of the character.
void append_displayed(std::u32string& out, char32_t c, bool hidden) {
    if (c < 0x20) {
        // Adding 0x40 lands on the matching printable character: ESC, 0x1B, becomes 0x5B, '['. One
        // control yields two characters, so the output can be longer than the input.
        out.push_back(U'^');
        out.push_back(c + 0x40);
    } else if (c == 0x7F) {
        // DEL needs its own branch, because 0x7F + 0x40 is 0xBF and not '?'.
        out.push_back(U'^');
        out.push_back(U'?');
    } else if ((c >= 0x80 && c <= 0x9F) || hidden) {
        out.push_back(REPLACEMENT);
    } else {
        out.push_back(c);
    }
}

// Expects the result of displayed_chars(). A raw control would count as one cell here, though it
// is drawn as two.
int width_of(const std::u32string& text) {
    int w = 0;
    for (char32_t c : text) {
        w += char_width(c);
    }
    return w;
}

// One drawn character with the style of the span it came from.
struct StyledChar {
    char32_t ch;
    int width;
    Style style;
};

// Builds one line character by character and keeps its width as it goes, so the wrapping loops can
// test whether the next character fits without measuring the line again.
class LineBuilder {
  public:
    void add(const StyledChar& c) {
        // A new span starts only where the style changes. The empty() test must come first, since
        // back() needs a span to look at.
        if (line_.empty() || !(line_.back().style == c.style)) {
            line_.push_back(Span{{}, c.style});
        }
        append_utf8(line_.back().text, c.ch);
        width_ += c.width;
    }
    int width() const { return width_; }
    // Asks for spans, not cells: a line that holds just a combining mark has width 0 and is still
    // not empty.
    bool empty() const { return line_.empty(); }
    // Hands the line over and resets both fields, so the same builder can start the next line at
    // width 0.
    Line take() {
        width_ = 0;
        return std::exchange(line_, Line{});
    }

  private:
    Line line_;
    int width_ = 0;
};

}  // namespace

int char_width(char32_t c) {
    // Shortcut for Latin text: the lowest entry of either table is 0x0300.
    if (c < 0x300) {
        return 1;
    }
    // Zero width is tested before wide because some marks lie inside wide ranges. U+3099 is within
    // 0x3041-0x33FF and would otherwise take two cells.
    if (in_ranges(ZERO_WIDTH_SORTED, c)) {
        return 0;
    }
    // The wide table starts at 0x1100, so lower characters skip the second search.
    if (c >= 0x1100 && in_ranges(WIDE_SORTED, c)) {
        return 2;
    }
    return 1;
}

std::u32string displayed_chars(std::string_view utf8) {
    std::u32string out;
    // A first guess only: multi-byte characters need less, and controls, which become two
    // characters each, can make the string grow past it.
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const auto decoded = decode_utf8(utf8, pos);
        if (!decoded) {
            out.push_back(REPLACEMENT);
            // Skips one byte, not a whole sequence, so decoding resumes at the next byte and the
            // loop moves on even through garbage.
            ++pos;
            continue;
        }
        const char32_t c = decoded->code_point;
        // Only a format character or a separator needs its neighbours read; none lies below
        // the soft hyphen.
        const bool hidden = c >= 0xAD && (c == 0x2028 || c == 0x2029 || is_format_character(c)) &&
                            is_hidden_format(utf8, pos);
        append_displayed(out, c, hidden);
        pos += decoded->length;
    }
    return out;
}

int display_width(std::string_view utf8) {
    return width_of(displayed_chars(utf8));
}

// Measures span by span, as the wrapping functions do, so is_hidden_format() sees the same
// neighbours in both and the widths agree.
int display_width(const Line& line) {
    int w = 0;
    for (const auto& span : line) {
        w += display_width(span.text);
    }
    return w;
}

// Returns the text already in its drawn form, so an ESC in the input comes back as "^[". The cut
// can fall between those two characters, since each is counted alone.
std::string clip_to_width(std::string_view utf8, int width) {
    std::string out;
    int used = 0;
    for (char32_t c : displayed_chars(utf8)) {
        const int w = char_width(c);
        // Stops at the first character that does not fit. Two wide characters clipped to 3 cells
        // give one, 2 cells wide. A combining mark adds 0, so it stays with a last character that
        // just fitted. A negative width gives an empty string.
        if (used + w > width) {
            break;
        }
        used += w;
        append_utf8(out, c);
    }
    return out;
}

namespace {

bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

// A blank inside a figure: between digit groups ("1 234 567"), before a currency sign
// ("12,50 ₽") or a percent sign ("+12 %"). A figure split over two rows reads as two figures,
// so it is no break.
bool joins_figure(const std::vector<StyledChar>& chars, std::size_t at) {
    // The blank needs a digit before it and some character after it, so a blank at either end of
    // the text is an ordinary one.
    if (at == 0 || at + 1 >= chars.size() || !is_digit(chars[at - 1].ch)) {
        return false;
    }
    const char32_t next = chars[at + 1].ch;
    // Only the next character is looked at, so two blanks in a row never join a figure: the first
    // is followed by a blank, the second has no digit before it.
    return is_digit(next) || (next >= 0x20A0 && next <= 0x20CF) || next == U'$' || next == U'%';
}

// A place inside a run without blanks where a line may end: after punctuation that closes or
// separates ({"code": / 503, / "message":, api. / korvanta.), not inside a run of it (://)
// unless a sign follows, never inside a figure (1,5; 12:30; 2024-03-05) nor after a minus
// sign (-12).
bool breaks_after(const std::vector<StyledChar>& chars, std::size_t at, std::size_t end) {
    static constexpr std::u32string_view AFTER = U",.;:)]}/\\|&?=-";
    const auto punctuation = [](char32_t ch) {
        return AFTER.find(ch) != std::u32string_view::npos;
    };
    const char32_t c = chars[at].ch;
    const char32_t next = at + 1 < end ? chars[at + 1].ch : U' ';
    if (at + 1 >= end || !punctuation(c) || (punctuation(next) && next != U'-')) {
        return false;
    }
    // In "a=-5" the '=' may end a line, because '-' is let through above, but the '-' may not, so
    // the sign stays with its digit. In "code:503" the ':' may, since no digit stands before it.
    const bool in_figure = at > 0 && is_digit(chars[at - 1].ch);
    return !(is_digit(next) && (in_figure || c == U'-'));
}

}  // namespace

// Goes through the text run by run, a run being the characters up to the next blank that is a real
// break. Blanks are held back until the next run shows whether it stays on the line. "ab cd ef" at
// width 5: "cd" makes 2 + 1 + 2 = 5 and stays; "ef" would make 8, so the line ends after "cd" and
// the blank is dropped.
std::vector<Line> wrap(const Line& line, int width) {
    width = std::max(width, 1);
    // One list for the whole line, so that words and figures can cross span borders and still be
    // kept together.
    std::vector<StyledChar> chars;
    for (const auto& span : line) {
        for (char32_t c : displayed_chars(span.text)) {
            chars.push_back(StyledChar{c, char_width(c), span.style});
        }
    }

    std::vector<Line> out;
    LineBuilder current;
    bool first_line = true;
    std::vector<StyledChar> pending_blanks;  // between the last word and the next one
    int pending_width = 0;

    // Ends the current line even if it is empty, so callers test that first. Held-back blanks go
    // with it, which keeps the next line from starting with them.
    auto break_line = [&] {
        out.push_back(current.take());
        first_line = false;
        pending_blanks.clear();
        pending_width = 0;
    };
    auto add_blanks = [&] {
        for (const auto& b : pending_blanks) {
            current.add(b);
        }
        pending_blanks.clear();
        pending_width = 0;
    };
    // Adds [from, to), broken where the line ends: only a run with no other place to break
    // gets here wider than the line.
    auto add = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            // The empty() test lets a character wider than the line go in anyway. A two-cell
            // character at width 1 gets a line of its own, where breaking first would only put an
            // empty line before it.
            if (current.width() + chars[k].width > width && !current.empty()) {
                break_line();
            }
            current.add(chars[k]);
        }
    };

    std::size_t i = 0;
    while (i < chars.size()) {
        if (chars[i].ch == U' ') {
            // Blanks at the very start of the text are indentation and stay; blanks at a
            // break are dropped.
            if (current.empty() && first_line) {
                if (current.width() + 1 > width) {
                    break_line();
                } else {
                    // The line is no longer empty after this, so further blanks of the indentation
                    // are held back like any others.
                    current.add(chars[i]);
                }
            } else if (!current.empty()) {
                pending_blanks.push_back(chars[i]);
                pending_width += chars[i].width;
            }
            ++i;
            continue;
        }
        std::size_t end = i;
        int word_width = 0;
        // A blank inside a figure counts as part of the run, so "1 234 567" is measured and moved
        // as one word of 9 cells.
        while (end < chars.size() && (chars[end].ch != U' ' || joins_figure(chars, end))) {
            word_width += chars[end].width;
            ++end;
        }
        // Blanks count only if the run stays on this line, which is why they are added here and
        // dropped in the other cases.
        if (current.width() + pending_width + word_width <= width) {
            add_blanks();
            add(i, end);
        } else if (word_width <= width) {
            // A word that fits a line of its own is never split.
            if (!current.empty()) {
                break_line();
            }
            pending_blanks.clear();
            pending_width = 0;
            add(i, end);
        } else {
            // Longer than any line (a server's JSON, a URL): split where its punctuation
            // allows, so that the words inside it stay whole, and hard only inside a run
            // longer than the line.
            bool first = true;
            // "alpha.beta.gamma" at width 12 is cut into pieces of 6, 5 and 5 cells. The first two
            // make 11 and share a line; the third would make 16 and starts the next.
            for (std::size_t start = i; start < end;) {
                std::size_t stop = start;
                int piece_width = 0;
                // Takes at least one character before asking for a break, so each round moves
                // start forward.
                do {
                    piece_width += chars[stop].width;
                    ++stop;
                } while (stop < end && !breaks_after(chars, stop - 1, end));
                // The held-back blanks stand before the whole run, so only its first piece has to
                // make room for them.
                const int lead = first ? pending_width : 0;
                if (current.width() + lead + piece_width <= width) {
                    if (first) {
                        add_blanks();
                    }
                } else if (!current.empty()) {
                    break_line();
                }
                pending_blanks.clear();
                pending_width = 0;
                // Breaks hard by itself when the piece is longer than a line.
                add(start, stop);
                first = false;
                start = stop;
            }
        }
        i = end;
    }
    // Blanks still held back here ended the text and are dropped. The out.empty() test gives empty
    // input its one empty line.
    if (!current.empty() || out.empty()) {
        out.push_back(current.take());
    }
    return out;
}

// Keeps no blanks back and looks at no words, so it can work straight through the spans without a
// list of characters.
std::vector<Line> break_at_width(const Line& line, int width) {
    width = std::max(width, 1);
    std::vector<Line> out;
    LineBuilder current;
    for (const auto& span : line) {
        for (char32_t c : displayed_chars(span.text)) {
            const StyledChar sc{c, char_width(c), span.style};
            // A wide character is not split, so a line may end a cell short: three of them at
            // width 3 give three lines of 2 cells.
            if (current.width() + sc.width > width && !current.empty()) {
                out.push_back(current.take());
            }
            current.add(sc);
        }
    }
    if (!current.empty() || out.empty()) {
        out.push_back(current.take());
    }
    return out;
}

// Gives one line more than there are newlines: "a\n" yields "a" and an empty line, and empty text
// yields one empty line.
std::vector<Line> split_lines(std::string_view text, Style style) {
    std::vector<Line> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        std::string_view piece =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Drops the '\r' of a "\r\n" ending only. One at the very end of the text, with no newline
        // after it, stays and is drawn as "^M".
        if (nl != std::string_view::npos && !piece.empty() && piece.back() == '\r') {
            piece.remove_suffix(1);
        }
        // An empty piece becomes a line without spans, not a span with empty text.
        out.push_back(piece.empty() ? Line{} : Line{Span{std::string(piece), style}});
        if (nl == std::string_view::npos) {
            break;
        }
        // May equal text.size() after a final newline; find() and substr() both accept that and
        // give the last, empty piece.
        start = nl + 1;
    }
    return out;
}

}  // namespace korvanta::tui
