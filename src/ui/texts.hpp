// The program's own words for what the terminal layer shows, and the bindings every screen has.
#pragma once

#include "layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include "tui/app.hpp"

namespace korvanta::ui {

tui::Texts texts();

// Gives a terminal application the program's words and its global bindings (`q` quits): the
// program's own application does it, and so does every test that stands in for it.
void set_up(tui::App& app);

}  // namespace korvanta::ui
