// Fitting a screen's elements into a terminal that is shorter than their full layout.
#pragma once

#include "layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <initializer_list>

#include "tui/tui.hpp"

namespace korvanta::ui {

// An element and the margin its style rule gives it.
struct MarginOf {
    tui::Widget* widget;
    tui::Edges margin;
};

// Takes the vertical margins off the elements, one element at a time in the given order,
// until `excess` rows are freed; the others keep theirs (a margin that is not needed stays).
// Elements that are null are skipped. Returns the rows still missing (0 or more).
inline int give_up_margins(std::initializer_list<MarginOf> elements, int excess) {
    for (const MarginOf& element : elements) {
        if (element.widget != nullptr) {
            element.widget->style().margin.reset();
        }
    }
    for (const MarginOf& element : elements) {
        const int rows = element.margin.top + element.margin.bottom;
        if (excess <= 0 || element.widget == nullptr || rows == 0) {
            continue;
        }
        element.widget->style().margin =
            tui::Edges{.right = element.margin.right, .left = element.margin.left};
        excess -= rows;
    }
    return excess > 0 ? excess : 0;
}

}  // namespace korvanta::ui
