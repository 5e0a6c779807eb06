// The user's own command for each alert sent: a line from config.toml or the process
// environment run through /bin/sh -c, with the alert in environment variables only, never
// spliced into the line.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/environment.hpp"
#include "core/services/alerts.hpp"

namespace korvanta {

// The variables the command reads the alert from.
inline constexpr std::string_view ALERT_ID_VARIABLE = "KORVNTA_ALERT_ID";
inline constexpr std::string_view ALERT_SEVERITY_VARIABLE = "KORVNTA_ALERT_SEVERITY";
inline constexpr std::string_view ALERT_TEXT_VARIABLE = "KORVNTA_ALERT_TEXT";
inline constexpr std::string_view ALERT_VALUE_VARIABLE = "KORVNTA_ALERT_VALUE";

inline constexpr std::chrono::seconds ALERT_COMMAND_TIME_LIMIT{10};
// Bytes of the command's output and errors kept for the failure text.
inline constexpr std::size_t ALERT_OUTPUT_LIMIT = 4096;

struct AlertCommand {
    std::string line;                          // as the user wrote it
    std::filesystem::path working_directory;   // the data directory
    const Environment* environment = nullptr;  // what the child inherits; null: the process's
    std::chrono::milliseconds time_limit = ALERT_COMMAND_TIME_LIMIT;
    std::vector<std::string> secrets;  // masked wherever they show in the failure text
};

// Runs the command for the alert and waits for it: one command at a time in the whole
// program, so alerts that come together run one after another. Blocks: run it off the event
// loop. The child inherits the environment without the credentials' variables and with the
// alert's four; its standard input is /dev/null, and its output goes nowhere but, in part,
// into the failure text. Past the time limit its process group gets SIGTERM, then SIGKILL.
// nullopt when the command succeeded (or the line is blank); otherwise the user's text of
// what went wrong. Never throws but std::bad_alloc.
std::optional<std::string> run_alert_command(const AlertCommand& command,
                                             const services::Alert& alert,
                                             std::stop_token stop = {});

// The environment a child process of ours starts with: this one's without the credentials'
// variables (KORVNTA_TOKEN and the others, in any case), as "NAME=value".
std::vector<std::string> environment_without_credentials(const Environment& environment);

// The line as config --show, doctor and the settings screen show it: its first word, "…" and
// its length in characters, as "curl…(57)"; a first word that may carry a secret (an
// assignment, a URL) is left out: "…(57)". A blank line is "(не задан)".
std::string mask_command(std::string_view line);

// Whether the text is a plain decimal number: digits with an optional sign and an optional
// point followed by digits, no grouping, no exponent.
bool is_plain_decimal(std::string_view text);

}  // namespace korvanta
