// The command line's texts in Russian: the parser's labels and help, and each kind of usage
// error told in our words.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

#include <CLI/CLI.hpp>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::cli {

inline constexpr const char* HELP_TEXT = "Показать эту справку и выйти";

void localise(CLI::App& app);

// The options whose value is one of a fixed set, with that set: the parser's own error for a
// value outside it is English, and ours names the values allowed.
class ChoiceOptions {
  public:
    // Adds `name` to `command`; `value` holds the default and receives the choice. The help
    // shows the set and the default.
    CLI::Option* add(CLI::App& command, const std::string& name, std::string& value,
                     std::vector<std::string> allowed, const std::string& description);

    // The values `option` allows; null when it is not a choice option.
    const std::vector<std::string>* allowed(const CLI::Option* option) const;

  private:
    std::vector<std::pair<const CLI::Option*, std::vector<std::string>>> options_;
};

// A usage error in our words, with what the user typed (the argument, the value, the allowed
// choices) after it. The parser's messages are English and their wording changes between its
// versions, so they are not read: the kind of error is told by its type, and the option and
// value at fault are found in what the parser recorded of `app` and its commands, in
// `choices`, and in `args`, the arguments as typed (without the program's name). A kind
// whose details cannot be found gets its text alone.
std::string usage_error_text(const CLI::ParseError& error, CLI::App& app,
                             const ChoiceOptions& choices, const std::vector<std::string>& args);

}  // namespace korvanta::cli
