// Reading a rendered canvas as text: where a text stands, and what a rectangle shows. Cells
// are read as the canvas reads its rows: a wide character's second cell is skipped and the
// combining marks follow their base.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tui/canvas.hpp"
#include "tui/cells.hpp"

namespace korvanta::test {

// The first row of the canvas that contains the text; -1 when none does.
inline int row_of(const tui::Canvas& canvas, std::string_view text) {
    for (int y = 0; y < canvas.height(); ++y) {
        if (canvas.row_text(y).find(text) != std::string::npos) {
            return y;
        }
    }
    return -1;
}

inline bool shows(const tui::Canvas& canvas, std::string_view text) {
    return row_of(canvas, text) >= 0;
}

// Where a text starts on the canvas (first occurrence, by rows) in cells; {-1, -1} when absent.
inline std::pair<int, int> find_text(const tui::Canvas& canvas, std::string_view text) {
    for (int y = 0; y < canvas.height(); ++y) {
        const std::string row = canvas.row_text(y);
        const auto at = row.find(text);
        if (at != std::string::npos) {
            return {tui::display_width(std::string_view(row).substr(0, at)), y};
        }
    }
    return {-1, -1};
}

// What the cells of a rectangle show, rows joined by '\n', trailing blanks and empty rows
// trimmed.
inline std::string text_in(const tui::Canvas& canvas, tui::Rect r) {
    std::string out;
    for (int y = r.y; y < r.bottom(); ++y) {
        out += (y == r.y ? "" : "\n") + canvas.row_text(y, r.x, r.w);
    }
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
}

// The same text with every line ended by '\n' ("" for an empty rectangle).
inline std::string region_text(const tui::Canvas& canvas, tui::Rect r) {
    const std::string text = text_in(canvas, r);
    return text.empty() ? text : text + "\n";
}

}  // namespace korvanta::test
