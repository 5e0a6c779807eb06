// Styled text as the terminal layer draws it: runs of text (spans) that each carry one style.
// Text is never parsed for markup; a style comes only from the span that holds the text.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::tui {

// Colours by role; the backend maps them onto what the terminal has (256, 8, or none).
enum class Color : std::uint8_t {
    Default,    // the terminal's own foreground or background
    Primary,    // the theme's first accent: panel borders, the primary button
    Secondary,  // the second accent: the chart's frame
    Red,        // errors, the error button
    Muted,      // frames and rules that should not draw the eye
    Surface,    // background of buttons, the header and the footer
    Highlight,  // background of the table cursor and the focused element
};

// Bit-fields: every cell of a frame holds one, and the dashboard keeps a frame for as long as
// it is open.
struct Style {
    bool bold : 1 = false;
    bool dim : 1 = false;
    bool reverse : 1 = false;
    bool underline : 1 = false;
    Color fg = Color::Default;
    Color bg = Color::Default;

    bool operator==(const Style&) const = default;
};

inline Style bold() {
    return Style{.bold = true};
}
inline Style dim() {
    return Style{.dim = true};
}
inline Style red() {
    return Style{.fg = Color::Red};
}

// `over` drawn on top of `base`: attributes add up, a colour other than Default replaces.
inline Style combine(Style base, Style over) {
    base.bold = base.bold || over.bold;
    base.dim = base.dim || over.dim;
    base.reverse = base.reverse || over.reverse;
    base.underline = base.underline || over.underline;
    if (over.fg != Color::Default) {
        base.fg = over.fg;
    }
    if (over.bg != Color::Default) {
        base.bg = over.bg;
    }
    return base;
}

// A run of UTF-8 text in one style. Any character may appear in `text`: controls, escapes
// and bidi overrides are drawn visibly by the canvas, never sent to the terminal.
struct Span {
    std::string text{};
    Style style{};
};

// One line of styled text; an empty vector is an empty line.
using Line = std::vector<Span>;

inline Line line(std::string text, Style style = {}) {
    return Line{Span{std::move(text), style}};
}

}  // namespace korvanta::tui
