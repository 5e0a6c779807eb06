// The command line read into the command it names and that command's options, or into the
// output that ends the program there (help, the version, a usage error).
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

#include <filesystem>
#include <optional>
#include <string>

#include "cli/check_command.hpp"
#include "cli/config_command.hpp"
#include "cli/status_command.hpp"

namespace korvanta::cli {

enum class Command { none, config, export_history, status, check, doctor, run };

// How much of the parser to build. Setting up every command's options costs a one-shot
// command a sixth of its start-up, so `lean` builds only the command the line names and
// falls back to `full` for anything it cannot answer exactly as the full parser would.
enum class ParserBuild { lean, full };

struct CommandLine {
    Command command = Command::none;
    ConfigOptions config;
    std::string export_format = "json";
    std::optional<std::filesystem::path> export_output;
    StatusOptions status;
    CheckOptions check;

    // Set when the line itself ends the program: its exit status, what goes to standard
    // output, and the line for standard error (without its line break).
    std::optional<int> exit_status;
    std::string out;
    std::string err;
    // Usage errors of `check` are told in its monitoring convention: then `err` holds the
    // error's text alone and the caller reports it, with its own status.
    bool check_usage_error = false;

    // Whether the answer came from the lean parser.
    bool lean = false;
};

// `argv[0]` is the program's name, as main receives it.
CommandLine parse_command_line(int argc, const char* const* argv,
                               ParserBuild build = ParserBuild::lean);

}  // namespace korvanta::cli
