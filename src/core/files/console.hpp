// Lines for the user on standard output and standard error.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <string_view>

namespace korvanta::cli {

void print(std::string_view text);
void println(std::string_view text);
// Standard output is flushed first, so the line lands after everything printed before it.
void eprintln(std::string_view text);

}  // namespace korvanta::cli
