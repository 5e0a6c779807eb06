/*
 * Overlays one set of optional style fields on another and adds up the cells that border and
 * padding take.
 */
#include "tui/layout.hpp"

namespace korvanta::tui {

void BoxStyle::merge(const BoxStyle& over) {
    auto take = [](auto& mine, const auto& theirs) {
        if (theirs) {
            mine = theirs;
        }
    };
    take(height, over.height);
    take(width, over.width);
    take(margin, over.margin);
    take(padding, over.padding);
    take(border, over.border);
    take(text, over.text);
    take(min_height, over.min_height);
    take(display, over.display);
}

int ComputedStyle::frame_height() const {
    // Padding of 1 above and below plus a visible border gives 1 + 1 + 2 = 4 rows.
    return padding.top + padding.bottom + (border.visible ? 2 : 0);
}

int ComputedStyle::frame_width() const {
    return padding.left + padding.right + (border.visible ? 2 : 0);
}

}  // namespace korvanta::tui
