/*
 * Supplies the Russian wording for the terminal layer's own messages, and installs it on an
 * application together with the quit key.
 */
#include "ui/texts.hpp"

#include <string>

namespace korvanta::ui {

tui::Texts texts() {
    tui::Texts t;
    t.busy = " обновление…";
    // Needing 80×24 with 60×20 available, the message names 80×24 first, then 60×20.
    t.too_small = [](tui::TermSize need, tui::TermSize have) {
        return "Окно слишком маленькое: нужно не менее " + std::to_string(need.width) + "×" +
               std::to_string(need.height) + ", сейчас " + std::to_string(have.width) + "×" +
               std::to_string(have.height);
    };
    t.unknown_failure = "неизвестная ошибка";
    t.terminal.not_a_terminal = "Нужен терминал: стандартный ввод и вывод не подключены к нему";
    t.terminal.unsupported = "Терминал не поддерживается (проверьте переменную TERM)";
    return t;
}

void set_up(tui::App& app) {
    app.set_texts(texts());
    app.bind(tui::Key::chr(U'q'), "quit", "Выход", false);
}

}  // namespace korvanta::ui
