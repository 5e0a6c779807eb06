#include "tui/notify.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace korvanta::tui {

namespace {

constexpr std::array<std::pair<std::string_view, NotifyMode>, 6> MODE_WORDS{{
    {"auto", NotifyMode::Auto},
    {"osc9", NotifyMode::Osc9},
    {"osc777", NotifyMode::Osc777},
    {"osc99", NotifyMode::Osc99},
    {"bell", NotifyMode::Bell},
    {"off", NotifyMode::Off},
}};

constexpr std::string_view BEL = "\a";
constexpr std::string_view ST = "\x1b\\";

bool is_set(const EnvLookup& env, const char* name) {
    const auto value = env(name);
    return value.has_value() && !value->empty();
}

std::string env_value(const EnvLookup& env, const char* name) {
    return env(name).value_or(std::string{});
}

// Visible characters only: an ESC, BEL, C1 control or bidi override in a key's name would
// otherwise end the sequence early or turn the rest of it into a command of its own.
std::string shown_text(std::string_view text) {
    std::string shown = visible(text);
    if (utf8_length(shown) > NOTIFY_TEXT_LIMIT) {
        shown = std::string(utf8_prefix(shown, NOTIFY_TEXT_LIMIT - 1)) + "…";
    }
    if (shown.empty()) {
        shown = NOTIFY_TITLE;
    }
    return shown;
}

std::string osc9(std::string text) {
    // "ESC ] 9 ; 4 ; …" sets a progress bar, "9 ; 1 ; …" sleeps and so on in some terminals:
    // a text that starts with a digit is shifted by a blank so it is never read as one.
    if (text.front() >= '0' && text.front() <= '9') {
        text.insert(0, 1, ' ');
    }
    return std::string("\x1b]9;").append(text).append(BEL);
}

std::string osc777(std::string text) {
    for (char& c : text) {
        if (c == ';') {
            c = ',';  // a ';' would start a field of its own
        }
    }
    return std::string("\x1b]777;notify;")
        .append(NOTIFY_TITLE)
        .append(";")
        .append(text)
        .append(BEL);
}

// kitty's metadata values are words of a limited set of characters; the alert's id is kept
// recognisable with the rest replaced.
std::string kitty_identifier(std::string_view id) {
    constexpr std::string_view allowed_punctuation = "-_/+.,(){}[]*&^%$#@!`~";
    std::string out;
    for (const char c : id.substr(0, 64)) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out.push_back(alnum || allowed_punctuation.find(c) != std::string_view::npos ? c : '-');
    }
    return out.empty() ? std::string("korvanta") : out;
}

// A title chunk that is not yet done, then the body that completes the notification.
std::string osc99(const TerminalAlert& alert, const std::string& text) {
    const std::string id = kitty_identifier(alert.id);
    const std::string urgency = alert.severity == "critical" ? ":u=2" : "";
    std::string out;
    out.append("\x1b]99;i=").append(id).append(":d=0").append(urgency).append(";");
    out.append(NOTIFY_TITLE).append(ST);
    out.append("\x1b]99;i=").append(id).append(":d=1:p=body;").append(text).append(ST);
    return out;
}

}  // namespace

std::optional<NotifyMode> parse_notify_mode(std::string_view word) {
    const std::string key = ascii_lower(trim(word));
    for (const auto& [name, mode] : MODE_WORDS) {
        if (key == name) {
            return mode;
        }
    }
    return std::nullopt;
}

std::string_view notify_mode_word(NotifyMode mode) {
    for (const auto& [name, m] : MODE_WORDS) {
        if (m == mode) {
            return name;
        }
    }
    return "auto";
}

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

bool inside_tmux(const EnvLookup& env) {
    return is_set(env, "TMUX");
}

NotifyMode choose_notify_mode(NotifyMode configured, const EnvLookup& env) {
    if (configured != NotifyMode::Auto) {
        return configured;
    }
    if (inside_tmux(env)) {
        return NotifyMode::Bell;
    }
    const std::string term = env_value(env, "TERM");
    if (is_set(env, "KITTY_WINDOW_ID") || term == "xterm-kitty") {
        return NotifyMode::Osc99;
    }
    const std::string program = env_value(env, "TERM_PROGRAM");
    if (program == "iTerm.app" || program == "WezTerm" || program == "ghostty" ||
        is_set(env, "WT_SESSION")) {
        return NotifyMode::Osc9;
    }
    if (term.starts_with("foot")) {
        return NotifyMode::Osc777;
    }
    return NotifyMode::Bell;
}

std::string wrap_for_tmux(std::string_view sequence) {
    std::string out("\x1bPtmux;");
    for (const char c : sequence) {
        if (c == '\x1b') {
            out.push_back(c);
        }
        out.push_back(c);
    }
    out.append(ST);
    return out;
}

std::string notification_bytes(const TerminalAlert& alert, NotifyMode mode, const EnvLookup& env) {
    const NotifyMode chosen = choose_notify_mode(mode, env);
    const bool tmux = inside_tmux(env);
    std::string sequence;
    switch (chosen) {
        case NotifyMode::Off:
            return {};
        case NotifyMode::Auto:
        case NotifyMode::Bell:
            return std::string(BEL);
        case NotifyMode::Osc9:
            sequence = osc9(shown_text(alert.text));
            break;
        case NotifyMode::Osc777:
            sequence = osc777(shown_text(alert.text));
            break;
        case NotifyMode::Osc99:
            sequence = osc99(alert, shown_text(alert.text));
            break;
    }
    if (!tmux) {
        return sequence;
    }
    return wrap_for_tmux(sequence).append(BEL);
}

}  // namespace korvanta::tui
