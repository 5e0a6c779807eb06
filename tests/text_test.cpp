/*
 * Table-driven checks of the text helpers: escaping for display, counting and cutting by
 * character, and masking secrets. The inputs mix ASCII, Cyrillic, emoji and malformed UTF-8, so a
 * helper that worked on bytes would give different results.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include "config.hpp"

namespace korvanta {
namespace {

TEST(Text, VisibleKeepsPrintableTextAndEscapesWhatATerminalWouldActOn) {
    // The NUL case passes its length, 5, explicitly; built from the bare literal, the view would
    // stop at the zero byte.
    const struct {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {"plain https://x/y", "plain https://x/y"},
        {"Привет, 1 234,50 ₽ 日本", "Привет, 1 234,50 ₽ 日本"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
        {std::string_view("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\u009b2J"},                              // C1 control in UTF-8
        {"bad\xff\xfe!", "bad\uFFFD\uFFFD!"},          // bytes that start nothing
        {"cut\xd0", "cut\uFFFD"},                      // sequence cut short
        {"overlong\xc0\xaf", "overlong\uFFFD\uFFFD"},  // overlong '/'
        {"surrogate\xed\xa0\x80", "surrogate\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(visible(c.input), c.expected) << c.input;
    }
}

TEST(Text, LengthPrefixAndPaddingCountCharactersNotBytes) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("abc"), 3u);
    EXPECT_EQ(utf8_length("ОС:"), 3u);
    EXPECT_EQ(utf8_length("₽😀"), 2u);
    EXPECT_EQ(utf8_length("a\xff"
                          "b"),
              3u);  // a malformed byte is one character

    // Four Cyrillic letters take eight bytes, so a cut after four bytes would leave only "па".
    EXPECT_EQ(utf8_prefix("пароль", 4), "паро");
    EXPECT_EQ(utf8_prefix("ab", 4), "ab");
    EXPECT_EQ(utf8_prefix("😀😀😀", 1), "😀");

    EXPECT_EQ(pad_right("ОС:", 6), "ОС:   ");
    EXPECT_EQ(pad_right("longer", 3), "longer");
}

// The number counts characters too: "пароль123" is 15 bytes but shows 9. A secret of four
// characters or fewer, such as "ab", appears whole before the ellipsis.
TEST(Text, MaskShowsFourCharactersAndTheLength) {
    const struct {
        std::string_view secret;
        std::string_view expected;
    } cases[] = {
        {"", "(не задан)"}, {"abcdef", "abcd…(6)"},    {"abcdefgh", "abcd…(8)"},
        {"ab", "ab…(2)"},   {"пароль123", "паро…(9)"}, {"😀😀😀😀😀", "😀😀😀😀…(5)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_secret(c.secret), c.expected) << c.secret;
    }
}

}  // namespace
}  // namespace korvanta
