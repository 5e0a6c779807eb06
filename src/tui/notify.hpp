// How an alert reaches the terminal itself: an escape sequence that the terminal turns into a
// desktop notification, or the bell. The bytes are built here and written by the backend
// between frames (Terminal::queue_bytes).
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::tui {

enum class NotifyMode {
    Auto,    // chosen from the environment (choose_notify_mode)
    Osc9,    // ESC ] 9 ; text BEL: iTerm2, WezTerm, ghostty, Windows Terminal
    Osc777,  // ESC ] 777 ; notify ; title ; body BEL: foot and others of its kind
    Osc99,   // kitty's own, with a title and a body
    Bell,    // BEL only
    Off,     // nothing at all
};

// The mode a setting's word names ("auto", "osc9", "osc777", "osc99", "bell", "off", in any
// case, blanks around it ignored); nullopt for any other word.
std::optional<NotifyMode> parse_notify_mode(std::string_view word);
// The word of a mode, as parse_notify_mode reads it.
std::string_view notify_mode_word(NotifyMode mode);

// A variable's value, nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment.
EnvLookup process_env();

// What the terminal understands, from TERM, TERM_PROGRAM, KITTY_WINDOW_ID and WT_SESSION.
// An explicit mode is kept as it is; Auto becomes Osc99, Osc9, Osc777 or Bell. Inside tmux
// (TMUX set) those variables describe tmux, not the terminal around it, so Auto is Bell there.
NotifyMode choose_notify_mode(NotifyMode configured, const EnvLookup& env);

// Whether the program runs inside tmux (TMUX set and not empty).
bool inside_tmux(const EnvLookup& env);

struct TerminalAlert {
    std::string id;        // e.g. "budget:90"; kitty replaces a shown notification of one id
    std::string severity;  // "info", "warning" or "critical"
    std::string text;      // what the user reads; may hold names from a server
};

// The title every notification carries where the sequence has one.
inline constexpr std::string_view NOTIFY_TITLE = "korvanta-ml-tui";
// Longest text shown, in code points, after it was made visible.
inline constexpr std::size_t NOTIFY_TEXT_LIMIT = 256;

// The bytes that show the alert in a terminal of `mode` (Auto is resolved first with `env`).
// Under tmux an escape sequence goes wrapped for passthrough and a BEL follows it, so tmux
// flags the window also where passthrough is off. Off gives nothing. Only visible characters
// of the alert's text reach the sequence, at most NOTIFY_TEXT_LIMIT code points of them.
std::string notification_bytes(const TerminalAlert& alert, NotifyMode mode, const EnvLookup& env);

// The sequence wrapped for tmux's passthrough: ESC P tmux; ... ESC \ with every inner ESC
// doubled.
std::string wrap_for_tmux(std::string_view sequence);

}  // namespace korvanta::tui
