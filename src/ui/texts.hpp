// The program's own words for what the terminal layer shows, and the bindings every screen has.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tui/app.hpp"

namespace korvanta::ui {

tui::Texts texts();

// "обновлено 14:05:09" in the local time zone; "обновлено 28.02 14:05:09" for figures fetched
// on another local day than `now`.
std::string freshness_text(std::chrono::system_clock::time_point fetched,
                           std::chrono::system_clock::time_point now);

// The noun's form after `count` in Russian: `one` after 1, 21, 101, `few` after 2 to 4, 22 to
// 24, `many` after the rest and after 11 to 14 ("1 токен", "2 токена", "12 токенов").
std::string_view count_form(std::uint64_t count, std::string_view one, std::string_view few,
                            std::string_view many);

// Gives a terminal application the program's words and its global bindings (`q` quits): the
// program's own application does it, and so does every test that stands in for it.
void set_up(tui::App& app);

}  // namespace korvanta::ui
