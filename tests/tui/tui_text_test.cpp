// Widths, the visible replacement of controls, and word wrapping.
#include <gtest/gtest.h>

#include "tui/text.hpp"

namespace korvanta::tui {
namespace {

// Joins the texts of all spans in a line with nothing between them and puts '|' between lines, so
// an empty last line shows as a trailing '|'. Styles are lost here, and the tests that care about
// them look at the spans directly.
std::string texts(const std::vector<Line>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '|';
        }
        for (const auto& s : lines[i]) {
            out += s.text;
        }
    }
    return out;
}

TEST(TuiText, CharWidths) {
    struct Case {
        char32_t c;
        int width;
    };
    const Case cases[] = {
        {U'a', 1},      {U'Ж', 1},      {U'₽', 1},    {U'─', 1},  // Cyrillic, rouble, frame
        {U'\u0301', 0}, {U'\u200B', 0}, {U'\uFE0F', 0},             // combining, zero-width
        {U'中', 2},     {U'한', 2},     {U'Ａ', 2},     {U'😀', 2},  // CJK, Hangul, fullwidth
        {U'ｱ', 1},                                                  // halfwidth katakana
    };
    for (const auto& c : cases) {
        // The code point is printed in hex because a combining or zero-width character would be
        // invisible in a failure message.
        EXPECT_EQ(char_width(c.c), c.width) << std::hex << static_cast<unsigned>(c.c);
    }
}

// A well-formed control or bidi character gives one U+FFFD, but malformed input gives one for each
// byte: the two bytes C2 9B are one C1 character and one mark, the two bytes E2 82 are a cut
// sequence and two marks.
TEST(TuiText, SanitiseShowsControlsAndBidiVisibly) {
    struct Case {
        std::string in;
        std::u32string out;
    };
    // The C1 case splits its literal after \x9b because a hex escape takes in all hex digits that
    // follow, here the 3 and the 1 of "31m".
    const Case cases[] = {
        {"\x1b[31mred", U"^[[31mred"},  // ESC: caret notation, the rest literal
        {"a\tb\nc\rd", U"a^Ib^Jc^Md"},  // other C0 controls
        {"x\x7fy", U"x^?y"},            // DEL
        {"\xc2\x9b"
         "31m",
         U"\uFFFD31m"},                                   // C1 CSI
        {"abc\u202Edef", U"abc\uFFFDdef"},                // right-to-left override
        {"\u2066x\u2069\u200F", U"\uFFFDx\uFFFD\uFFFD"},  // isolates, RLM
        {"\xff", U"\uFFFD"},                              // not UTF-8 at all
        {"\xc0\xaf", U"\uFFFD\uFFFD"},                    // overlong '/'
        {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},          // a surrogate
        {"\xe2\x82", U"\uFFFD\uFFFD"},                    // cut short
        {"[bold]x[/bold]", U"[bold]x[/bold]"},            // markup-like text is just text
        {"Сумма: 1 234,50 ₽", U"Сумма: 1 234,50 ₽"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitise(c.in), c.out) << c.in;
    }
}

TEST(TuiText, DisplayWidthAndClip) {
    EXPECT_EQ(display_width("Сумма: 1 234,50 ₽"), 17);
    EXPECT_EQ(display_width("中文"), 4);
    EXPECT_EQ(display_width("e\u0301"), 1);
    // Width is counted on the visible form, so ESC is the two cells of "^[".
    EXPECT_EQ(display_width("\x1b"), 2);
    EXPECT_EQ(clip_to_width("中文字", 5), "中文");
    EXPECT_EQ(clip_to_width("Привет", 3), "При");
    // Clipping also works on the visible form and may cut a caret pair in half.
    EXPECT_EQ(clip_to_width("a\x1b", 2), "a^");
}

// The blanks at a break are dropped, while those that open the text stay on the first line and are
// not repeated on the next. A width of 0 still places one character on each line, so wrapping
// always moves forward.
TEST(TuiText, WrapAtBlanksBreaksLongWordsAndKeepsIndent) {
    struct Case {
        std::string text;
        int width;
        std::string lines;  // joined by '|'
    };
    const Case cases[] = {
        {"один два три", 8, "один два|три"},
        {"один два три", 100, "один два три"},
        {"abcdefghij", 4, "abcd|efgh|ij"},
        {"ab abcdefghij", 4, "ab|abcd|efgh|ij"},
        {"  отступ слово", 9, "  отступ|слово"},
        {"中文字", 5, "中文|字"},
        {"a    b", 1, "a|b"},
        {"", 10, ""},
        {"abc", 0, "a|b|c"},
        // A figure is one word, its group blanks included.
        {"Прогноз: ≈ 255 144 030,85 ₽", 20, "Прогноз: ≈|255 144 030,85 ₽"},
        {"через 5 с, 10 000 мс", 10, "через 5 с,|10 000 мс"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(wrap(line(c.text), c.width)), c.lines) << c.text << " @" << c.width;
    }
}

TEST(TuiText, WrapKeepsEachSpansStyle) {
    const Line l{Span{"Сумма:", bold()}, Span{" 12,50 ₽", red()}};
    // Both spans together take 6 + 8 = 14 cells, so the break falls between them. The blank that
    // opens the second span disappears without leaving an empty span behind.
    const auto lines = wrap(l, 8);
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(lines[0].size(), 1u);
    EXPECT_EQ(lines[0][0].text, "Сумма:");
    EXPECT_TRUE(lines[0][0].style.bold);
    ASSERT_EQ(lines[1].size(), 1u);
    EXPECT_EQ(lines[1][0].text, "12,50 ₽");
    EXPECT_EQ(lines[1][0].style, red());
}

// The carriage return goes with its newline, and a final newline opens one more, empty line.
TEST(TuiText, SplitLines) {
    const auto lines = split_lines("a\r\nb\n", dim());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(texts(lines), "a|b|");
    EXPECT_TRUE(lines[0][0].style.dim);
}

}  // namespace
}  // namespace korvanta::tui
