// Box styles and the style sheet: how big an element is, its margin, padding, border and
// text style, and the rules a screen declares to set them by id, class or type.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The fields a rule or a widget's code may set; an unset field leaves what is below it. The
// order of the fields follows the columns of the screens' style tables, so a rule reads
//   {"#panels", {.height = cells(10)}}
//   {".panel", {.height = percent(100), .width = fr(1), .margin = Edges{.right = 1},
//               .padding = edges(1, 2), .border = rounded_border(Color::Primary)}}
struct BoxStyle {
    std::optional<Size> height = std::nullopt;
    std::optional<Size> width = std::nullopt;
    std::optional<Edges> margin = std::nullopt;
    std::optional<Edges> padding = std::nullopt;
    std::optional<Border> border = std::nullopt;
    std::optional<Style> text =
        std::nullopt;  // the style under the element's own spans (bold for a title)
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

// One rule. The selector is one of
//   "#id"            the element with that id
//   ".class"         every element with that class
//   "Type"           every element of that type ("Button", "DataTable", "Static", …)
//   "#id Type"       elements of that type inside the element with that id ("#period-buttons
//                    Button")
//   "#id .class"     elements of that class inside the element with that id
struct StyleRule {
    std::string selector{};
    BoxStyle style{};
};

// The rules of a screen. More specific rules win over less specific ones (an id over a
// descendant rule over a class over a type); among equals the later rule wins. Whatever a
// widget's code sets on its own style wins over the sheet.
using StyleSheet = std::vector<StyleRule>;

}  // namespace korvanta::tui
