/*
 * Tests the checks of the terminal environment: library version, TERM, LANG and output encoding.
 * Most tests start from a hand-made PlatformInfo that passes, change the fields under test and
 * look at one entry of check_environment by its index. The last test instead lets
 * get_platform_info read the real process environment, with the locale variables controlled, and
 * confirms that the process locale is unchanged afterwards.
 */
#include "cli/platform.hpp"

#include <gtest/gtest.h>
#include <locale.h>

#include "support/tempdir.hpp"

namespace korvanta {
namespace {

// The baseline in which the four checks pass, so a failure in a test comes from the field that the
// test changed.
PlatformInfo good_info() {
    PlatformInfo info;
    info.system = "Linux";
    info.runtime_version = "6.4.20221231";
    info.term = "xterm-256color";
    info.lang = "C.UTF-8";
    info.encoding = "UTF-8";
    info.utf8 = true;
    return info;
}

TEST(Platform, ChecksComeInOrderWithTheirDetails) {
    const auto checks = check_environment(good_info());
    // Later tests address the checks by position, 0 to 3, so this order is part of what they rely
    // on. The assertion also guards the indexing below.
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(checks[0].name, "ncursesw");
    EXPECT_EQ(checks[0].detail, "6.4.20221231 (требуется >= 6.0)");
    EXPECT_EQ(checks[1].name, "TERM");
    EXPECT_EQ(checks[1].detail, "xterm-256color");
    EXPECT_EQ(checks[2].name, "LANG");
    EXPECT_EQ(checks[2].detail, "C.UTF-8");
    EXPECT_EQ(checks[3].name, "UTF-8");
    EXPECT_EQ(checks[3].detail, "UTF-8 (stdout)");
    for (const auto& check : checks) {
        EXPECT_TRUE(check.ok) << check.name;
    }
}

TEST(Platform, RuntimeVersionComparesMajorAndMinorAsNumbers) {
    // Version 10.1 passes because 10 is greater than 6 as a number, whereas a text comparison
    // would put "10.1" before "6.0". A lone major number of 5 and an empty version fail without an
    // exception.
    const struct {
        std::string version;
        bool ok;
    } cases[] = {{"6.0", true},           {"6.4.20221231", true}, {"10.1", true},
                 {"5.9.20140118", false}, {"5", false},           {"", false}};
    for (const auto& c : cases) {
        PlatformInfo info = good_info();
        info.runtime_version = c.version;
        const auto check = check_environment(info)[0];
        EXPECT_EQ(check.ok, c.ok) << c.version;
        EXPECT_EQ(check.detail, c.version + " (требуется >= 6.0)");
    }
    EXPECT_EQ(dotted_version("ncurses 6.4.20221231"), "6.4.20221231");
    // A trailing dot with no digits after it is dropped from the result.
    EXPECT_EQ(dotted_version("ncurses 6.1."), "6.1");
}

TEST(Platform, TermNeedsAKnownMarker) {
    const struct {
        std::string term;
        bool ok;
        std::string detail;
    } cases[] = {
        {"xterm-256color", true, "xterm-256color"},
        {"screen-256color", true, "screen-256color"},
        {"tmux-256color", true, "tmux-256color"},
        {"linux", true, "linux"},
        {"dumb", false, "dumb"},
        {"XTERM", false, "XTERM"},  // markers are case-sensitive
        {"", false, "не задан (рекомендуется xterm-256color)"},
    };
    for (const auto& c : cases) {
        PlatformInfo info = good_info();
        info.term = c.term;
        const auto check = check_environment(info)[1];
        EXPECT_EQ(check.ok, c.ok) << c.term;
        EXPECT_EQ(check.detail, c.detail);
    }
}

TEST(Platform, LangAndEncodingChecks) {
    PlatformInfo info = good_info();
    info.lang = "";
    EXPECT_FALSE(check_environment(info)[2].ok);
    EXPECT_EQ(check_environment(info)[2].detail, "не задан (рекомендуется *.UTF-8)");
    info.lang = "ru_RU.KOI8-R";  // any non-empty value passes
    EXPECT_TRUE(check_environment(info)[2].ok);

    for (const std::string name : {"UTF-8", "utf-8", "utf8", "UTF_8"}) {
        EXPECT_TRUE(is_utf8_encoding(name)) << name;
    }
    // "utf-88" shows that the whole name has to match, not just its beginning.
    for (const std::string name : {"ascii", "ANSI_X3.4-1968", "UTF-16", "utf-88", ""}) {
        EXPECT_FALSE(is_utf8_encoding(name)) << name;
    }
    info.encoding = "ascii";
    // The name and the flag are separate fields, so a consistent non-UTF-8 environment needs both
    // changed.
    info.utf8 = false;
    EXPECT_FALSE(check_environment(info)[3].ok);
    EXPECT_EQ(check_environment(info)[3].detail, "ascii (stdout)");
}

TEST(Platform, InfoReadsTheEnvironmentWithoutChangingTheLocale) {
    test::ScopedEnv env;
    // LC_ALL overrides LC_CTYPE, which overrides LANG, so clearing just one of them could leave a
    // locale chosen by another.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "TERM"}) {
        env.unset(name);
    }
    // Copied to a string, because a later setlocale call may overwrite the buffer it returned. A
    // null second argument queries the locale without setting it.
    const std::string locale_before = setlocale(LC_ALL, nullptr);

    PlatformInfo info = get_platform_info();
    EXPECT_EQ(info.term, "");
    EXPECT_EQ(info.lang, "");
    // The name glibc gives the character set of the C locale, which applies when none of the
    // variables is set.
    EXPECT_EQ(info.encoding, "ANSI_X3.4-1968");
    EXPECT_FALSE(info.utf8);
    EXPECT_FALSE(info.system.empty());
    EXPECT_TRUE(check_environment(info)[0].ok) << info.runtime_version;  // the linked library

    env.set("TERM", "tmux-256color");
    env.set("LC_ALL", "C.UTF-8");
    info = get_platform_info();
    EXPECT_EQ(info.term, "tmux-256color");
    EXPECT_TRUE(info.utf8) << info.encoding;

    // A locale that is not installed falls back to C, as setlocale would.
    env.set("LC_ALL", "xx_YY.UTF-8");
    EXPECT_EQ(get_platform_info().encoding, "ANSI_X3.4-1968");

    // Reading the encoding of the environment's locale must not switch the process to it, as that
    // would affect the rest of the program.
    EXPECT_EQ(setlocale(LC_ALL, nullptr), locale_before);
}

}  // namespace
}  // namespace korvanta
