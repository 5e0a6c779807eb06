// The TOML library still needs the guard in front of it: read as they are, these texts take
// it into undefined behaviour, which only the sanitizer build can see. The day this test fails,
// the library answers for those code points itself, and src/core/config/toml_guard.* can go. (With
// the guard, config_test reads every one of them safely.)
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

#include "core/config/toml_guard.hpp"

namespace korvanta {
namespace {

// Each reaches the reader's "unreachable" mark: Cyrillic straight after a number, a Cyrillic
// character after a backslash in a multi-line string, and two where the reader reads ahead into
// a quoted text after a value.
const char* const TROUBLE[] = {
    "refresh_interval = 30с\n",
    "region = \"\"\"\\П\"\"\"\n",
    "region = 0\"Пример\"\n",
    "api_base_url = 1=79-05-27T07:32:00Z\"https:/г\"\"\"\n",
};

void read_raw(const std::string& text) {
    try {
        (void)toml::parse(text);
    } catch (const toml::parse_error&) {
        // a refusal is a safe answer
    }
}

TEST(TomlGuard, TheReaderStillNeedsIt) {
    // The sanitizer build turns on both sanitizers; GCC names only the address one.
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the reader's undefined behaviour shows only in the sanitizer build";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* text : TROUBLE) {
        SCOPED_TRACE(text);
        EXPECT_DEATH(read_raw(text), "unreachable")
            << "the TOML library reads this safely now: the guard may no longer be needed";
    }
}

// In a multi-line text, a backslash at a line's end swallows the blanks and line breaks after
// it; the character the reader meets next is the one it would ask about, so the guard hands it
// over as its escape, which means the same, whatever blanks came between.
TEST(TomlGuard, CharacterAfterAContinuedLineReachesTheReaderEscaped) {
    const struct {
        const char* text;
        const char* guarded;
    } cases[] = {
        {"region = \"\"\"\\\nПуть\"\"\"\n", "region = \"\"\"\\\n\\u041Fуть\"\"\"\n"},
        {"region = \"\"\"\\ \n  Путь\"\"\"\n", "region = \"\"\"\\ \n  \\u041Fуть\"\"\"\n"},
        {"region = \"\"\"\\\t\r\n\n\tПуть\"\"\"\n",
         "region = \"\"\"\\\t\r\n\n\t\\u041Fуть\"\"\"\n"},
        // Not troublesome: left as it is.
        {"region = \"\"\"\\\n  Way\"\"\"\n", "region = \"\"\"\\\n  Way\"\"\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detail::guard_toml_text("config.toml", c.text), c.guarded);
    }
}

}  // namespace
}  // namespace korvanta
