// Box styles: how big an element is, its margin, padding, border and text style.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <optional>

#include "tui/style.hpp"

namespace korvanta::tui {

// A height or width. It includes the element's border and padding, not its margin.
struct Size {
    enum class Kind { Auto, Cells, Fr, Percent };
    Kind kind = Kind::Auto;
    int value = 0;

    bool operator==(const Size&) const = default;
};

// As tall as the text (heights) / as wide as the container (widths in a vertical container).
inline Size auto_size() {
    return Size{};
}
// A fixed number of cells (rows for heights, columns for widths).
inline Size cells(int n) {
    return Size{Size::Kind::Cells, n};
}
// `n` equal shares of what the neighbours leave free along the container's main axis.
inline Size fr(int n = 1) {
    return Size{Size::Kind::Fr, n};
}
// A share of the container: of its height for heights, of its width for widths. For an
// element placed directly on a screen, of the screen's whole height (header and footer
// included).
inline Size percent(int p) {
    return Size{Size::Kind::Percent, p};
}

struct Edges {
    int top = 0;
    int right = 0;
    int bottom = 0;
    int left = 0;

    bool operator==(const Edges&) const = default;
};
// CSS-like shorthands: all sides; vertical and horizontal.
inline Edges edges(int all) {
    return Edges{all, all, all, all};
}
inline Edges edges(int vertical, int horizontal) {
    return Edges{vertical, horizontal, vertical, horizontal};
}

// A frame one cell thick around the element (inside its margin, outside its padding).
struct Border {
    bool visible = false;
    bool rounded = true;
    Color color = Color::Primary;

    bool operator==(const Border&) const = default;
};
inline Border no_border() {
    return Border{};
}
inline Border rounded_border(Color color = Color::Primary) {
    return Border{true, true, color};
}

// The fields a screen sets on an element where it builds it; an unset field leaves the
// element type's default. Set in one go it reads
//   table.style() = {.height = cells(8), .min_height = 5};
struct BoxStyle {
    std::optional<Size> height = std::nullopt;
    std::optional<Size> width = std::nullopt;
    std::optional<Edges> margin = std::nullopt;
    std::optional<Edges> padding = std::nullopt;
    std::optional<Border> border = std::nullopt;
    std::optional<Style> text =
        std::nullopt;  // the style under the element's own spans (bold for a title)
    // The fewest rows: an element grows to it, and gives rows up no further when its container
    // is short.
    std::optional<int> min_height = std::nullopt;
    std::optional<bool> display =
        std::nullopt;  // false: the element takes no space and is not drawn

    // Fields set in `over` replace those here.
    void merge(const BoxStyle& over);
};

// The style with every field decided, as layout and drawing use it.
struct ComputedStyle {
    Size height{};
    Size width{};
    Edges margin{};
    Edges padding{};
    Border border{};
    Style text{};
    int min_height = 0;
    bool display = true;

    // Rows/columns that border and padding take together.
    int frame_height() const;
    int frame_width() const;
};

}  // namespace korvanta::tui
