// Widths, the visible replacement of controls, and word wrapping.
#include <gtest/gtest.h>

#include "tui/cells.hpp"

namespace korvanta::tui {
namespace {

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

TEST(TuiCells, CharWidths) {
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
        EXPECT_EQ(char_width(c.c), c.width) << std::hex << static_cast<unsigned>(c.c);
    }
}

TEST(TuiCells, DisplayedCharsShowsControlsAndBidiVisibly) {
    struct Case {
        std::string in;
        std::u32string out;
    };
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
        // Format characters and the separators show, so "prod\u200bkey" never reads "prodkey".
        {"prod\u200Bkey", U"prod\uFFFDkey"},
        {"\uFEFFa\u00ADb\u2060c\u2028", U"\uFFFDa\uFFFDb\uFFFDc\uFFFD"},
        {"\U0001F3F4\U000E0067\U000E007F", U"\U0001F3F4\uFFFD\uFFFD"},  // tags are shown
        {"a\u200Db", U"a\uFFFDb"},
        // ... but a joiner between two emoji draws one picture.
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467",
         U"\U0001F468\u200D\U0001F469\u200D\U0001F467"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayed_chars(c.in), c.out) << c.in;
    }
}

TEST(TuiCells, DisplayWidthAndClip) {
    EXPECT_EQ(display_width("Сумма: 1 234,50 ₽"), 17);
    EXPECT_EQ(display_width("中文"), 4);
    EXPECT_EQ(display_width("e\u0301"), 1);
    EXPECT_EQ(display_width("\x1b"), 2);
    EXPECT_EQ(clip_to_width("中文字", 5), "中文");
    EXPECT_EQ(clip_to_width("Привет", 3), "При");
    EXPECT_EQ(clip_to_width("a\x1b", 2), "a^");
}

TEST(TuiCells, WrapAtBlanksBreaksLongWordsAndKeepsIndent) {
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
        // A percentage keeps its sign.
        {"к этому дню: 10 714,29 ₽ (+12 %)", 29,
         "к этому дню: 10 714,29 ₽|(+12 %)"},
        // A run longer than the line (a server's JSON) splits after its punctuation, so the
        // words inside it stay whole; the first part joins the line before when it fits.
        {"HTTP 503: {\"code\":503,\"message\":\"Сервис статистики\"}", 22,
         "HTTP 503: {\"code\":503,|\"message\":\"Сервис|статистики\"}"},
        {"x {\"message\":\"Сервис\"}", 12, "x|{\"message\":|\"Сервис\"}"},
        // ... but never inside a figure or after a minus sign, and a word that fits a line of
        // its own moves there whole.
        {"значение:-12,5;дата:2024-03-05", 12, "значение:|-12,5;дата:|2024-03-05"},
        {"https://host/путь/дальше", 12, "https://|host/путь/|дальше"},
        {"слово длинноеслово", 12, "слово|длинноеслово"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(wrap(line(c.text), c.width)), c.lines) << c.text << " @" << c.width;
    }
}

// Whatever the width, a line ends inside a run of letters only where the run is longer than the
// line, and nothing but the blanks at the breaks is lost.
TEST(TuiCells, WrapNeverCutsAWordThatFitsALine) {
    const std::string texts_to_wrap[] = {
        "Billing: HTTP 503: {\"code\":503,\"message\":\"Сервис статистики временно "
        "недоступен\"}",
        "Gateway: Ошибка сети: не удалось подключиться к https://api.korvanta.cloud/aig/gateway",
    };
    const auto letter = [](char32_t c) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0x400 && c <= 0x4FF);
    };
    for (const std::string& text : texts_to_wrap) {
        const std::u32string original = displayed_chars(text);
        for (int width = 11; width <= 60; ++width) {
            const std::vector<Line> lines = wrap(line(text), width);
            SCOPED_TRACE(texts(lines) + " @" + std::to_string(width));
            // Each row read off the text in turn; the blanks at a break are skipped.
            std::size_t at = 0;
            for (const Line& l : lines) {
                while (at < original.size() && original[at] == U' ') {
                    ++at;
                }
                const std::u32string row = displayed_chars(texts({l}));
                EXPECT_LE(static_cast<int>(row.size()), width);
                ASSERT_EQ(original.substr(at, row.size()), row);
                at += row.size();
                if (at > 0 && at < original.size() && letter(original[at - 1]) &&
                    letter(original[at])) {
                    // Cut inside a word: only one longer than the line.
                    std::size_t first = at;
                    std::size_t last = at;
                    while (first > 0 && letter(original[first - 1])) {
                        --first;
                    }
                    while (last < original.size() && letter(original[last])) {
                        ++last;
                    }
                    EXPECT_GT(static_cast<int>(last - first), width);
                }
            }
            EXPECT_EQ(at, original.size());
        }
    }
}

TEST(TuiCells, WrapKeepsEachSpansStyle) {
    const Line l{Span{"Сумма:", bold()}, Span{" 12,50 ₽", red()}};
    const auto lines = wrap(l, 8);
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(lines[0].size(), 1u);
    EXPECT_EQ(lines[0][0].text, "Сумма:");
    EXPECT_TRUE(lines[0][0].style.bold);
    ASSERT_EQ(lines[1].size(), 1u);
    EXPECT_EQ(lines[1][0].text, "12,50 ₽");
    EXPECT_EQ(lines[1][0].style, red());
}

TEST(TuiCells, SplitLines) {
    const auto lines = split_lines("a\r\nb\n", dim());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(texts(lines), "a|b|");
    EXPECT_TRUE(lines[0][0].style.dim);
}

}  // namespace
}  // namespace korvanta::tui
