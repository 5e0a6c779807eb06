/*
 * Supplies the Russian wording of the terminal layer and the global quit key. set_up installs both
 * in an application; the freshness text is handed over as a function, so the layer can call it
 * with the times at hand.
 */
#include "ui/texts.hpp"

#include <ctime>
#include <string>

namespace korvanta::ui {

namespace {

// localtime_r fills the caller's own struct, whereas localtime would return a shared static
// buffer.
std::tm local_tm(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&tt, &local);
    return local;
}

}  // namespace

std::string freshness_text(std::chrono::system_clock::time_point fetched,
                           std::chrono::system_clock::time_point now) {
    const std::tm at = local_tm(fetched);
    const std::tm today = local_tm(now);
    // The day of the year repeats every year, so the year has to match too.
    const bool same_day = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
    // The longer form, such as "28.02 14:05:09", takes 14 characters, well within the buffer.
    char buf[32];
    const std::size_t n =
        std::strftime(buf, sizeof buf, same_day ? "%H:%M:%S" : "%d.%m %H:%M:%S", &at);
    return "обновлено " + std::string(buf, n);
}

std::string_view count_form(std::uint64_t count, std::string_view one, std::string_view few,
                            std::string_view many) {
    const std::uint64_t tens = count % 100;
    const std::uint64_t ones = count % 10;
    // Must come before the last-digit tests: 111 ends in 1 but takes `many`, while 121 gets past
    // this and takes `one`.
    if (tens >= 11 && tens <= 14) {
        return many;
    }
    if (ones == 1) {
        return one;
    }
    return ones >= 2 && ones <= 4 ? few : many;
}

tui::Texts texts() {
    tui::Texts t;
    t.busy = " обновление…";
    t.too_small = [](tui::TermSize need, tui::TermSize have) {
        return "Окно слишком маленькое: нужно не менее " + std::to_string(need.width) + "×" +
               std::to_string(need.height) + ", сейчас " + std::to_string(have.width) + "×" +
               std::to_string(have.height);
    };
    t.freshness = freshness_text;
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
