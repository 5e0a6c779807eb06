// The command line's texts in Russian: the parser's labels and help, and each kind of usage
// error told in our words.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace korvanta::cli {

inline constexpr const char* HELP_TEXT = "Показать эту справку и выйти";

void localise(CLI::App& app);

// The parser's own texts are English; each kind of usage error gets ours, with what the user
// typed (the argument, the value, the allowed choices) kept after it. The forms matched here
// are the parser's, and a form not known falls back to the kind's text alone. `extras` are
// the arguments the parser could not place, in the order given.
std::string usage_error_text(const CLI::ParseError& error, const std::vector<std::string>& extras);

}  // namespace korvanta::cli
