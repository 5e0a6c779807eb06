/*
 * Turns keys into short names for display, and maps a character typed in the Russian layout to the
 * one on the same key in the Latin layout. Both are pure lookups that keep no state.
 */
#include "tui/event.hpp"

#include "base/utf8.hpp"

namespace korvanta::tui {

std::string Key::label() const {
    switch (code) {
        case Code::Char: {
            std::string s;
            // The prefixes stack in a fixed order: Ctrl and Alt with x give "^M-x". Named keys
            // below ignore both flags.
            if (ctrl) {
                s += "^";
            }
            if (alt) {
                s += "M-";
            }
            if (ch == U' ') {
                s += "Space";
            } else {
                append_utf8(s, ch);
            }
            return s;
        }
        case Code::Enter:
            return "Enter";
        case Code::Escape:
            return "Esc";
        case Code::Tab:
            return "Tab";
        case Code::BackTab:
            return "Shift+Tab";
        case Code::Up:
            return "↑";
        case Code::Down:
            return "↓";
        case Code::Left:
            return "←";
        case Code::Right:
            return "→";
        case Code::PageUp:
            return "PgUp";
        case Code::PageDown:
            return "PgDn";
        case Code::Home:
            return "Home";
        case Code::End:
            return "End";
        case Code::Backspace:
            return "Backspace";
        case Code::Delete:
            return "Del";
        case Code::F:
            return "F" + std::to_string(static_cast<int>(ch));
        case Code::Unknown:
            break;
    }
    return "?";
}

char32_t latin_of_russian_layout(char32_t c) {
    // The ЙЦУКЕН layout over QWERTY, row by row, lower case; upper case maps to upper case.
    static constexpr char32_t RUSSIAN[] = U"йцукенгшщзхъфывапролджэячсмитьбюё";
    static constexpr char LATIN[] = "qwertyuiop[]asdfghjkl;'zxcvbnm,.`";
    // The tables are paired by index, so a character added to one needs its partner at the same
    // place in the other; this catches only unequal lengths.
    static_assert(sizeof(RUSSIAN) / sizeof(char32_t) == sizeof(LATIN));
    char32_t lower = c;
    bool upper = false;
    // Ё lies outside the contiguous range А to Я, hence its own branch below.
    if (c >= U'А' && c <= U'Я') {
        lower = c + (U'а' - U'А');
        upper = true;
    } else if (c == U'Ё') {
        lower = U'ё';
        upper = true;
    }
    for (std::size_t i = 0; RUSSIAN[i] != 0; ++i) {
        if (RUSSIAN[i] == lower) {
            char32_t latin = static_cast<unsigned char>(LATIN[i]);
            // Only letters have an upper case here: Й gives Q, but Х gives [ just as х does.
            if (upper && latin >= U'a' && latin <= U'z') {
                latin -= U'a' - U'A';
            }
            return latin;
        }
    }
    return c;
}

}  // namespace korvanta::tui
