// The grid of cells that widgets draw on and a backend copies to the terminal. Tests read it
// back as text.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/style.hpp"

namespace korvanta::tui {

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;

    bool empty() const { return w <= 0 || h <= 0; }
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
    int right() const { return x + w; }   // one past the last column
    int bottom() const { return y + h; }  // one past the last row
    Rect intersect(const Rect& o) const;
    // The rectangle shrunk by the given amounts on each side (never below zero size).
    Rect inset(int top, int right, int bottom, int left) const;
    bool operator==(const Rect&) const = default;
};

// One cell. A wide character sits in its first cell with width 2; the cell after it is a
// continuation (ch == 0, width 0). Combining marks that follow a character are kept with it
// (up to two; further ones are dropped).
struct Cell {
    char32_t ch = U' ';
    std::uint8_t width = 1;
    Style style{};  // here, in the bytes before the marks' alignment, not in padding after them
    std::array<char32_t, 2> marks{};

    bool operator==(const Cell&) const = default;
};
// A frame at 160x40 is 6,400 cells, drawn anew each time and held while it is compared.
static_assert(sizeof(Cell) == 16);

class Canvas {
  public:
    Canvas() = default;
    Canvas(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    Rect bounds() const { return Rect{0, 0, width_, height_}; }

    // Blank cells in the default style everywhere.
    void clear();

    // Draws text (controls made visible, never parsed) from (x, y), at most `max_width` cells (and
    // never past the canvas or the clip rectangle); a wide character that would not fit whole is
    // left out. Returns the cells used. A negative max_width means "to the right edge".
    // A style with the default background keeps the background already in the cells.
    int draw_text(int x, int y, std::string_view utf8, Style style, int max_width = -1);
    // Draws the spans of a line one after the other, clipped as draw_text. Returns cells used.
    int draw_line(int x, int y, const Line& line, int max_width = -1);

    // Sets every cell of the rectangle to a blank in `style`.
    void fill(const Rect& r, Style style);
    // A one-cell frame around the rectangle's edge: ╭─╮│╰╯ when rounded, ┌─┐│└┘ otherwise,
    // in the colour given. Too small a rectangle (below 2x2) draws nothing.
    void box(const Rect& r, Color color, bool rounded = true);

    // Everything drawn afterwards stays inside `r` (and the canvas). reset_clip() lifts it.
    void set_clip(const Rect& r);
    void reset_clip();
    Rect clip() const { return clip_; }

    const Cell& at(int x, int y) const;
    Style style_at(int x, int y) const { return at(x, y).style; }

    // For tests: a row as UTF-8 with trailing blanks trimmed (continuation cells add nothing),
    // the cells x to x + w - 1 of it the same way, and the whole canvas as rows joined by '\n'.
    std::string row_text(int y) const { return row_text(y, 0, width_); }
    std::string row_text(int y, int x, int w) const;
    std::string to_text() const;

    bool operator==(const Canvas&) const = default;

    const std::vector<Cell>& cells() const { return cells_; }

  private:
    void put(int x, int y, char32_t ch, int w, Style style);
    Cell& cell(int x, int y) { return cells_[static_cast<std::size_t>(y) * width_ + x]; }

    int width_ = 0;
    int height_ = 0;
    Rect clip_{};
    std::vector<Cell> cells_;
};

// The frame last presented, kept to tell whether the next one differs, in a quarter of a
// canvas: a character per cell, the style only where it changes, and whole cells only for the
// few with marks or a width other than one. A frame is 100 KiB at 160x40, and an open dashboard
// would otherwise keep a copy of it beside the one it draws.
class ShownFrame {
  public:
    // Whether `canvas` has the size and every cell of the frame kept (at first, an empty one).
    bool same(const Canvas& canvas) const;
    void keep(const Canvas& canvas);

  private:
    int width_ = 0;
    int height_ = 0;
    std::vector<char32_t> chars_;
    std::vector<std::pair<std::uint32_t, Style>> styles_;  // (first cell, its style)
    std::vector<std::pair<std::uint32_t, Cell>> odd_;      // by index, ascending
};

}  // namespace korvanta::tui
