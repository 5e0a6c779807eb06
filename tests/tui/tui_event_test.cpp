// Keys typed on the Russian layout reach the Latin bindings of the same physical keys.
#include <gtest/gtest.h>

#include "tui/tui.hpp"

namespace korvanta::tui {
namespace {

TEST(TuiEvent, RussianLayoutKeysAnswerAsTheLatinKeyInTheSamePlace) {
    const struct {
        char32_t typed;
        char32_t latin;
    } cases[] = {
        // Each row's ends, lower and upper case; Shift gives the capital Latin letter.
        {U'й', U'q'},
        {U'Й', U'Q'},
        {U'ъ', U']'},
        {U'Ъ', U']'},
        {U'ф', U'a'},
        {U'Ф', U'A'},
        {U'э', U'\''},
        {U'Э', U'\''},
        {U'я', U'z'},
        {U'Я', U'Z'},
        {U'ю', U'.'},
        {U'Ю', U'.'},
        // The first and last capitals of the alphabet, and Ё beside it.
        {U'А', U'F'},
        {U'Ё', U'`'},
        {U'ё', U'`'},
        // Not on the layout: kept as typed.
        {U'q', U'q'},
        {U'Z', U'Z'},
        {U'1', U'1'},
        {U'Џ', U'Џ'},
        {U'ѐ', U'ѐ'},
        {U'中', U'中'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(latin_of_russian_layout(c.typed), c.latin) << static_cast<unsigned>(c.typed);
    }
}

TEST(TuiEvent, ABindingAnswersToItsKeyOnEitherLayoutWithTheSameModifiers) {
    EXPECT_TRUE(key_matches(Key::chr(U'Z'), Key::chr(U'Я')));
    EXPECT_TRUE(key_matches(Key::chr(U'r'), Key::chr(U'к')));
    EXPECT_FALSE(key_matches(Key::chr(U'r'), Key::chr(U'К')));  // Shift makes it R
    EXPECT_FALSE(key_matches(Key::chr(U'k'), Key::chr(U'к')));
}

}  // namespace
}  // namespace korvanta::tui
