// A guard in front of the TOML reader, for the code points that its whitespace table cannot
// classify (see toml_guard.cpp).
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <filesystem>
#include <string>
#include <string_view>

namespace korvanta::detail {

// True for a code point that the reader must never be asked about.
bool toml_troublesome(char32_t c);

// The text refused with its line and column where such a character stands outside quotes or
// after a backslash, the first character of a continued line written as its \u escape.
std::string guard_toml_text(const std::filesystem::path& path, std::string_view text);

// Every such character still in the text swapped for its carrier of the private use plane;
// back_from_toml undoes it in a text the reader gave back.
std::string carry_through_toml(const std::filesystem::path& path, std::string_view text);
std::string back_from_toml(std::string_view text);

}  // namespace korvanta::detail
