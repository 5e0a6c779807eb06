// What an application hands the layer before it runs: its words and its quit key (the
// program's own are in ui/texts.cpp).
#pragma once

#include <string>
#include <utility>

#include "tui/tui.hpp"

namespace korvanta::tui {

inline void set_up(App& app) {
    Texts texts;
    texts.busy = " обновление…";
    texts.too_small = [](TermSize need, TermSize have) {
        return "Окно слишком маленькое: нужно не менее " + std::to_string(need.width) + "×" +
               std::to_string(need.height) + ", сейчас " + std::to_string(have.width) + "×" +
               std::to_string(have.height);
    };
    texts.terminal.unsupported = "Терминал не поддерживается (проверьте переменную TERM)";
    app.set_texts(std::move(texts));
    app.bind(Key::chr(U'q'), "quit", "Выход", false);
}

}  // namespace korvanta::tui
