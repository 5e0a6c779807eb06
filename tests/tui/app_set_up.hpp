// What an application hands the layer before it runs: words and a quit key. These are made up
// for the layer's own tests, so that none of them assumes the program's words (the program's
// are in ui/texts.cpp, and tests/ui checks them where the program shows them).
#pragma once

#include <string>
#include <utility>

#include "tui/tui.hpp"

namespace korvanta::tui {

inline void set_up(App& app) {
    Texts texts;
    texts.busy = " идёт работа";
    texts.too_small = [](TermSize need, TermSize have) {
        return "Тесно: надо " + std::to_string(need.width) + "×" + std::to_string(need.height) +
               ", есть " + std::to_string(have.width) + "×" + std::to_string(have.height);
    };
    texts.terminal.unsupported = "Такой терминал не годится";
    app.set_texts(std::move(texts));
    app.bind(Key::chr(U'q'), "quit", "Уйти", false);
}

}  // namespace korvanta::tui
