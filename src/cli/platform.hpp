// Facts about the system and the terminal, and the checks that tell whether they suit
// the dashboard.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta {

struct PlatformInfo {
    std::string system;           // uname's system name, e.g. Linux
    std::string runtime_version;  // the terminal library's version, dotted numbers
    std::string term;             // $TERM, empty when unset
    std::string lang;             // $LANG, empty when unset
    std::string encoding;         // character encoding of the locale standard output uses
    bool utf8 = false;            // encoding names UTF-8
};

struct CheckResult {
    bool ok = false;
    std::string name;
    std::string detail;
};

// Terminal types known to handle the dashboard's drawing.
inline constexpr std::array<std::string_view, 4> SUPPORTED_TERM_MARKERS = {"xterm", "linux", "tmux",
                                                                           "screen"};

// The runtime whose version is reported: the terminal library the dashboard draws with.
inline constexpr std::string_view RUNTIME_NAME = "ncursesw";
inline constexpr std::string_view RUNTIME_LABEL = "ncursesw:";
inline constexpr int MIN_RUNTIME_MAJOR = 6;
inline constexpr int MIN_RUNTIME_MINOR = 0;

// True when the name, lower-cased and without '-' and '_', is "utf8".
bool is_utf8_encoding(std::string_view name);

// The leading dotted numbers of a version text ("ncurses 6.4.20221231" -> "6.4.20221231").
std::string dotted_version(std::string_view text);

// Taken at the moment of the call; changes no process state (the locale stays as it is).
PlatformInfo get_platform_info();

// The four checks, always all four and in this order: runtime, TERM, LANG, UTF-8.
std::vector<CheckResult> check_environment(const PlatformInfo& info);
std::vector<CheckResult> check_environment();

}  // namespace korvanta
