#include "base/text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/config/config.hpp"

namespace korvanta {
namespace {

TEST(Text, VisibleKeepsPrintableTextAndEscapesWhatATerminalWouldActOn) {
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
        // Bidirectional controls would make the text read as something else.
        {"\u202Elmth.live//:sptth", "\\u202elmth.live//:sptth"},
        {"\u202A\u202B\u202C\u202D", "\\u202a\\u202b\\u202c\\u202d"},
        {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        {"a\u200Eb\u200Fc\u061Cd", "a\\u200eb\\u200fc\\u061cd"},
        // Every format character, and the separators, would read as nothing or as a break.
        {"prod\u200Bkey", "prod\\u200bkey"},
        {"\u200D\u2060\u2065\u206A\u2029",
         "\\u200d\\u2060\u2065\\u206a\\u2029"},  // U+2065 unassigned
        {"\uFEFFsoft\u00ADhyphen\u2028", "\\ufeffsoft\\u00adhyphen\\u2028"},
        {"tag\U000E0001\U000E0041\U000110BD", "tag\\U000e0001\\U000e0041\\U000110bd"},
        // A joiner between two emoji draws one picture: it stays.
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(visible(c.input), c.expected) << c.input;
    }
}

// The table is Unicode's own: every code point of General Category Cf, and nothing else, as
// UnicodeData.txt lists them (the unicode-data package).
TEST(Text, FormatCharactersAreUnicodesCfSet) {
    // Spot checks that hold without the file.
    for (char32_t cp : {0x00AD,  0x0600,  0x0605,  0x061C,  0x06DD,  0x070F,  0x08E2,  0x180E,
                        0x200B,  0x200F,  0x202A,  0x202E,  0x2060,  0x2064,  0x2066,  0x206F,
                        0xFEFF,  0xFFF9,  0xFFFB,  0x110BD, 0x110CD, 0x13430, 0x1343F, 0x1BCA0,
                        0x1BCA3, 0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F}) {
        EXPECT_TRUE(is_format_character(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    for (char32_t cp : {0x00AC, 0x00AE, 0x0606, 0x200A, 0x2010, 0x2065, 0xFE0F, 0xFFFC, 0x13440,
                        0xE0000, 0xE0002, 0xE0080, 0xE0100}) {
        EXPECT_FALSE(is_format_character(cp)) << std::hex << static_cast<unsigned>(cp);
    }

    std::ifstream data("/usr/share/unicode/UnicodeData.txt");
    if (!data) {
        GTEST_SKIP() << "no /usr/share/unicode/UnicodeData.txt (Debian's unicode-data) to "
                        "compare the whole table with";
    }
    std::vector<bool> cf(0x110000);
    std::string row;
    std::size_t count = 0;
    while (std::getline(data, row)) {
        const auto first = row.find(';');
        const auto second = row.find(';', first + 1);
        const auto third = row.find(';', second + 1);
        ASSERT_NE(third, std::string::npos) << row;
        if (row.substr(second + 1, third - second - 1) == "Cf") {
            // No Cf code point lies inside a First/Last range of the file.
            cf[std::stoul(row.substr(0, first), nullptr, 16)] = true;
            ++count;
        }
    }
    EXPECT_GE(count, 170u);  // Unicode 15.0 has 170
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        ASSERT_EQ(is_format_character(cp), cf[cp]) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(Text, AJoinerStaysOnlyBetweenTwoEmoji) {
    const struct {
        const char* name;
        std::string text;
        std::size_t at;  // byte where the character asked about starts
        bool hidden;
    } cases[] = {
        {"zero-width space in a name", "prod\u200Bkey", 4, true},
        {"line separator", "a\u2028b", 1, true},
        {"joiner between letters", "a\u200Db", 1, true},
        {"joiner at the start", "\u200D\U0001F469", 0, true},
        {"joiner at the end", "\U0001F469\u200D", 4, true},
        {"joiner from an emoji to a letter", "\U0001F469\u200Dx", 4, true},
        {"family", "\U0001F468\u200D\U0001F469", 4, false},
        {"after a skin tone", "\U0001F469\U0001F3FD\u200D\U0001F4BB", 8, false},
        {"after the emoji selector, to a text-style emoji", "\U0001F3F3\uFE0F\u200D\u2620", 7,
         false},
        {"a skin tone alone is no emoji", "\U0001F3FD\u200D\U0001F4BB", 4, true},
        {"tags after a black flag", "\U0001F3F4\U000E0067\U000E007F", 4, true},
        {"a plain letter", "abc", 1, false},
        {"a malformed byte", "a\xff", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_hidden_format(c.text, c.at), c.hidden) << c.name;
    }
}

TEST(Text, SafeJsonWritesFormatCharactersAsEscapes) {
    EXPECT_EQ(safe_json_string("prod\u200Bkey\u2029"), "\"prod\\u200bkey\\u2029\"");
    // Beyond the basic plane as a surrogate pair, as JSON spells it.
    EXPECT_EQ(safe_json_string("\U000110BD\U000E0001"), "\"\\ud804\\udcbd\\udb40\\udc01\"");
    EXPECT_EQ(safe_json_string("\U0001F468\u200D\U0001F469"), "\"\U0001F468\u200D\U0001F469\"");
}

TEST(Text, LengthPrefixAndPaddingCountCharactersNotBytes) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("abc"), 3u);
    EXPECT_EQ(utf8_length("ОС:"), 3u);
    EXPECT_EQ(utf8_length("₽😀"), 2u);
    EXPECT_EQ(utf8_length("a\xff"
                          "b"),
              3u);  // a malformed byte is one character

    EXPECT_EQ(utf8_prefix("пароль", 4), "паро");
    EXPECT_EQ(utf8_prefix("ab", 4), "ab");
    EXPECT_EQ(utf8_prefix("😀😀😀", 1), "😀");

    EXPECT_EQ(pad_right("ОС:", 6), "ОС:   ");
    EXPECT_EQ(pad_right("longer", 3), "longer");
}

// Each row: the bytes, the characters read from them (each malformed byte one U+FFFD), the
// bytes as sanitize_utf8 makes them text (one U+FFFD for the start of a sequence as far as it
// goes), and the well-formed character that ends them, when one does.
TEST(Text, Utf8DecodingAtEveryBoundary) {
    const std::optional<char32_t> none;
    const struct {
        std::string_view bytes;
        std::u32string_view chars;
        std::string_view sanitized;
        std::optional<char32_t> last;
    } cases[] = {
        {"\x7F", U"\u007F", "\x7F", U'\u007F'},
        {"\xC2\x80", U"\u0080", "\xC2\x80", U'\u0080'},
        {"\xC1\xBF", U"\uFFFD\uFFFD", "\uFFFD\uFFFD", none},  // U+007F, overlong
        {"\xC0\x80", U"\uFFFD\uFFFD", "\uFFFD\uFFFD", none},  // NUL, overlong
        {"\xDF\xBF", U"\u07FF", "\xDF\xBF", U'\u07FF'},
        {"\xE0\xA0\x80", U"\u0800", "\xE0\xA0\x80", U'\u0800'},
        {"\xE0\x9F\xBF", U"\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD", none},  // U+07FF, overlong
        {"\xEF\xBF\xBF", U"\uFFFF", "\xEF\xBF\xBF", U'\uFFFF'},
        {"\xF0\x90\x80\x80", U"\U00010000", "\xF0\x90\x80\x80", U'\U00010000'},
        {"\xF0\x8F\xBF\xBF", U"\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD",
         none},  // U+FFFF, overlong
        {"\xF4\x8F\xBF\xBF", U"\U0010FFFF", "\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD",
         none},  // U+110000
        {"\xF5\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD", none},
        // Surrogates and their neighbours.
        {"\xED\x9F\xBF", U"\uD7FF", "\xED\x9F\xBF", U'\uD7FF'},
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD", none},
        {"\xED\xBF\xBF", U"\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD", none},
        {"\xEE\x80\x80", U"\uE000", "\xEE\x80\x80", U'\uE000'},
        // Cut short at the end of the text, or before the next character.
        {"a\xC3", U"a\uFFFD", "a\uFFFD", none},
        {"\xE2\x82", U"\uFFFD\uFFFD", "\uFFFD", none},
        {"\xF0\x9F\x98", U"\uFFFD\uFFFD\uFFFD", "\uFFFD", none},
        {"\xE2\x82"
         "x\xE2\x82\xBD",
         U"\uFFFD\uFFFDx\u20BD", "\uFFFDx\u20BD", U'\u20BD'},
        {"\x80\xBF", U"\uFFFD\uFFFD", "\uFFFD\uFFFD", none},  // continuation bytes alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(decode_utf8(c.bytes), c.chars);
        EXPECT_EQ(utf8_length(c.bytes), c.chars.size());
        EXPECT_EQ(sanitize_utf8(c.bytes), c.sanitized);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.sanitized == c.bytes);
        if (c.sanitized == c.bytes) {
            EXPECT_EQ(encode_utf8(c.chars), c.bytes);
        }
        const auto before = decode_utf8_before(c.bytes, c.bytes.size());
        EXPECT_EQ(before ? std::optional(before->code_point) : std::nullopt, c.last);
    }
}

TEST(Text, MaskSecretsFindsEveryFormBeforeCutting) {
    const auto npos = std::string::npos;
    const struct {
        const char* name;
        std::vector<std::string> secrets;
        std::string text;
        std::size_t limit;
        bool complete;
        std::string expected;
    } cases[] = {
        {"as it is", {"tok-123"}, "token tok-123 and tok-123.", npos, true, "token *** and ***."},
        {"overlapping occurrences join", {"abab"}, "xabababy", npos, true, "x***y"},
        {"a run of one secret", {"aaaa"}, "aaaaaaaa", npos, true, "***"},
        {"two secrets overlapping", {"abcd", "cdef"}, "xabcdefy", npos, true, "x***y"},
        {"JSON escapes",
         {R"(pa"ss\word)"},
         R"({"password":"pa\"ss\\word"})",
         npos,
         true,
         R"({"password":"***"})"},
        {"\\u and \\/ escapes, any case",
         {"pa\"ss/wörd"},
         R"(pa\u0022ss\/w\u00F6rd!)",
         npos,
         true,
         "***!"},
        {"surrogate pair", {"ключ😀"}, R"(\u043a\u043b\u044e\u0447\ud83d\ude00)", npos, true, "***"},
        {"surrogate pair at the top of the low range",
         {"тон🏿"},
         R"(\u0442\u043e\u043d\ud83c\udfff)",
         npos,
         true,
         "***"},
        {"escaped twice",
         {R"(pa"ss)"},
         R"("{\"password\":\"pa\\\"ss\"}")",
         npos,
         true,
         R"("{\"password\":\"***\"}")"},
        {"quoted literal", {"pa'ss\"x"}, R"('pa\'ss"x')", npos, true, "'***'"},
        {"control characters",
         {"a\tb\x01"
          "cd"},
         R"(a\tb\u0001cd a\tb\x01cd)",
         npos,
         true,
         "*** ***"},
        {"a backslash that starts no escape",
         {R"(C:\dir)"},
         R"(C:\dir C:\\dir)",
         npos,
         true,
         "*** ***"},
        {"malformed bytes in the secret", {"p\xffw0rd"}, "x p\xffw0rd", npos, true, "x ***"},
        {"empty secret", {""}, "abc", npos, true, "abc"},
        {"none in a text of names",
         {"secret-token", "p1"},
         "модель \xff p1x",
         npos,
         true,
         "модель \xff p1x"},
        {"a malformed byte reads as itself",
         {"p\xffw0rd"},
         "p\xfew0rd p\xef\xbf\xbdw0rd",
         npos,
         true,
         "p\xfew0rd p\xef\xbf\xbdw0rd"},
        {"short beside empty", {"abc", ""}, "abc abcd", npos, true, "*** abcd"},
        // Short secrets: masked where they stand alone, left inside longer words.
        {"short", {"p1"}, "wrong p1; p1x xp1 _p1 p1", npos, true, "wrong ***; p1x xp1 _p1 ***"},
        {"short in JSON",
         {"ab"},
         R"({"password":"ab","about":"ab\nab"})",
         npos,
         true,
         R"({"password":"***","about":"***\n***"})"},
        {"one character", {"e"}, "error: e is wrong", npos, true, "error: *** is wrong"},
        {"short of punctuation", {"!?"}, "a!?b", npos, true, "a***b"},
        {"short beside Latin-1 punctuation", {"p1"}, "¿p1? «p1»", npos, true, "¿***? «***»"},
        {"short Cyrillic", {"пар"}, "пароль: «пар».", npos, true, "пароль: «***»."},
        // Masked first, then cut.
        {"across the cut",
         {"secret-token"},
         std::string(295, 'x') + "secret-token-tail",
         300,
         true,
         std::string(295, 'x') + "***-t"},
        {"cut inside the mask",
         {"secret-token"},
         std::string(299, 'x') + "secret-token",
         300,
         true,
         std::string(299, 'x') + "*"},
        {"cut by characters", {"tok"}, "яяя tok", 5, true, "яяя *"},
        // The start of a longer text: a possible secret at its end is masked.
        {"cut off", {"secret-token"}, "abc secr", npos, false, "abc ***"},
        {"cut off escape", {R"(pa"ss)"}, R"(x pa\)", npos, false, "x ***"},
        {"cut off, complete", {"secret-token"}, "abc secr", npos, true, "abc secr"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mask_secrets(c.text, c.secrets, c.limit, c.complete), c.expected) << c.name;
    }
}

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

TEST(Text, MaskSecretsReadsEachJsonEscapeOfAControlCharacter) {
    // A password may hold any character; a server that echoes it JSON-encoded writes each of
    // these as its short escape, and the secret must still be found behind it.
    const struct {
        std::string secret;
        std::string text;
    } cases[] = {
        {"pass\bword", R"({"password":"pass\bword"})"},
        {"pass\fword", R"({"password":"pass\fword"})"},
        {"pass\nword", R"({"password":"pass\nword"})"},
        {"pass\rword", R"({"password":"pass\rword"})"},
        {"pass\tword", R"({"password":"pass\tword"})"},
        {"pass/word", R"({"password":"pass\/word"})"},
        {"pass\\word", R"({"password":"pass\\word"})"},
        {"pass\"word", R"({"password":"pass\"word"})"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> secrets{c.secret};
        EXPECT_EQ(mask_secrets(c.text, secrets, std::string::npos, true), R"({"password":"***"})")
            << c.text;
    }
}

TEST(Text, MaskSecretsReadsHexEscapesWithEveryDigitInEitherCase) {
    // The escapes of U+09AF and U+0F0A hold 0, 9, a and f; \xaf the byte 0xAF (U+00AF).
    const std::vector<std::string> secrets{"x\u09AF\u0F0A\u00AFy"};
    for (const char* text : {R"({"p":"x\u09af\u0f0a\u00afy"})", R"({"p":"x\u09AF\u0F0A\u00AFy"})",
                             R"({"p":"x\u09af\u0F0A\xafy"})", R"({"p":"x\u09AF\u0f0a\xAFy"})"}) {
        EXPECT_EQ(mask_secrets(text, secrets, std::string::npos, true), R"({"p":"***"})") << text;
    }
}

TEST(Text, AShortSecretStandsAloneBesidePunctuationAndSymbolsButNotBesideLettersOrDigits) {
    // The same character on both sides of a two-letter password.
    const struct {
        const char* beside;
        bool alone;
    } cases[] = {
        // ASCII: the neighbours of the digit and letter ranges, and the underscore.
        {"/", true},
        {"0", false},
        {"9", false},
        {":", true},
        {"@", true},
        {"A", false},
        {"Z", false},
        {"[", true},
        {"_", false},
        {"`", true},
        {"a", false},
        {"z", false},
        {"{", true},
        // Latin-1: its punctuation and the two signs among its letters.
        {"\u00BF", true},
        {"\u00C0", false},
        {"\u00D7", true},
        {"\u00D8", false},
        {"\u00F7", true},
        {"\u00F8", false},
        // General punctuation up to the arrows and symbols; Glagolitic letters after them.
        {"\u1FFC", false},
        {"\u2000", true},
        {"\u2BFF", true},
        {"\u2C00", false},
        // CJK punctuation; kana after it.
        {"\u3000", true},
        {"\u303F", true},
        {"\u3041", false},
        // Vertical, compatibility and small forms; Arabic letters after them.
        {"\uFE10", true},
        {"\uFE6B", true},
        {"\uFEB1", false},
        // Full-width punctuation around full-width digits and capitals.
        {"\uFF01", true},
        {"\uFF0F", true},
        {"\uFF10", false},
        {"\uFF19", false},
        {"\uFF1A", true},
        {"\uFF20", true},
        {"\uFF21", false},
        // The replacement character.
        {"\uFFFD", true},
    };
    const std::vector<std::string> secrets{"p1"};
    for (const auto& c : cases) {
        const std::string b = c.beside;
        const std::string text = "x " + b + "p1" + b + " x";
        EXPECT_EQ(mask_secrets(text, secrets, std::string::npos, true),
                  c.alone ? "x " + b + "***" + b + " x" : text)
            << text;
    }
}

}  // namespace
}  // namespace korvanta
