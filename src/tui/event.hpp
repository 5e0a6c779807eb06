// Input events as the layer sees them, whatever the terminal sent.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <string>
#include <variant>

namespace korvanta::tui {

struct Key {
    enum class Code {
        Char,  // a printable character in `ch`
        Enter,
        Escape,
        Tab,
        BackTab,
        Up,
        Down,
        Left,
        Right,
        PageUp,
        PageDown,
        Home,
        End,
        Backspace,
        Delete,
        F,  // a function key; its number is in `ch` (F(5): ch == 5)
        Unknown,
    };

    Code code = Code::Unknown;
    char32_t ch = 0;
    bool ctrl = false;  // Ctrl with a letter: code Char, ch the lower-case letter, ctrl true
    bool alt = false;

    static Key chr(char32_t c) { return Key{Code::Char, c, false, false}; }
    static Key named(Code c) { return Key{c, 0, false, false}; }
    static Key f(int n) { return Key{Code::F, static_cast<char32_t>(n), false, false}; }
    static Key ctrl_chr(char32_t c) { return Key{Code::Char, c, true, false}; }

    bool printable() const { return code == Code::Char && !ctrl && !alt; }
    bool operator==(const Key&) const = default;

    // How the footer names the key: "q", "Esc", "Enter", "Tab", "F5", "^c", …
    std::string label() const;
};

// The latin letter on the same physical key of the Russian ЙЦУКЕН layout (й→q, к→r, р→h,
// л→k, ы→s, …; upper case too), or the character itself when it has no such counterpart.
// Bindings answer to both; text fields receive what was typed.
char32_t latin_of_russian_layout(char32_t c);

struct MouseEvent {
    enum class Kind { Press, Release, WheelUp, WheelDown };
    int x = 0;
    int y = 0;
    Kind kind = Kind::Press;
    bool operator==(const MouseEvent&) const = default;
};

struct ResizeEvent {
    int width = 0;
    int height = 0;
    bool operator==(const ResizeEvent&) const = default;
};

using Event = std::variant<Key, MouseEvent, ResizeEvent>;

}  // namespace korvanta::tui
