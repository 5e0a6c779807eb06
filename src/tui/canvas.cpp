/*
 * Stores a frame as a grid of cells and draws text, fills and boxes into it. The drawing calls
 * limit themselves to the clip rectangle, which always lies within the canvas, and then write
 * through put or straight into the cells; put does no range check of its own. Throughout, a wide
 * character must remain a pair of cells, a head of width 2 and a continuation of width 0.
 * ShownFrame compresses a finished canvas with keep, and same compares a later one against it.
 */
#include "tui/canvas.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/utf8.hpp"
#include "tui/cells.hpp"

namespace korvanta::tui {

// Rectangles that do not overlap give a zero size, never a negative one. {0,0,10,5} with
// {8,3,10,10} gives {8,3,2,2}.
Rect Rect::intersect(const Rect& o) const {
    const int nx = std::max(x, o.x);
    const int ny = std::max(y, o.y);
    const int nr = std::min(right(), o.right());
    const int nb = std::min(bottom(), o.bottom());
    return Rect{nx, ny, std::max(0, nr - nx), std::max(0, nb - ny)};
}

Rect Rect::inset(int top, int right_side, int bottom_side, int left) const {
    const int nw = std::max(0, w - left - right_side);
    const int nh = std::max(0, h - top - bottom_side);
    // The origin stops at the far edge when the inset exceeds the size: with w 4 and left 6, x
    // moves by 4 and the width is 0.
    return Rect{x + std::min(left, w), y + std::min(top, h), nw, nh};
}

Canvas::Canvas(int width, int height)
    : width_(std::max(0, width)),
      height_(std::max(0, height)),
      clip_{0, 0, width_, height_},
      cells_(static_cast<std::size_t>(width_) * height_) {}

void Canvas::clear() {
    std::fill(cells_.begin(), cells_.end(), Cell{});
}

// Replaces the current clip instead of narrowing it; a caller that wants nested clips must
// intersect with clip() itself.
void Canvas::set_clip(const Rect& r) {
    clip_ = r.intersect(bounds());
}

void Canvas::reset_clip() {
    clip_ = bounds();
}

const Cell& Canvas::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        throw std::out_of_range("cell outside the canvas");
    }
    return cells_[static_cast<std::size_t>(y) * width_ + x];
}

// Writes one character; keeps the wide characters around it whole: a wide character that
// loses either half is replaced by blanks.
void Canvas::put(int x, int y, char32_t ch, int w, Style style) {
    // Blanks both halves of a wide character that covers cx. With one in cells 4 and 5, writing to
    // 5 finds width 0 there and blanks the head in 4 as well. The other half may lie outside the
    // clip.
    auto blank_wide_at = [&](int cx) {
        if (cx < 0 || cx >= width_) {
            return;
        }
        Cell& c = cell(cx, y);
        if (c.width == 2) {
            c = Cell{U' ', 1, c.style, {}};
            if (cx + 1 < width_) {
                Cell& next = cell(cx + 1, y);
                next = Cell{U' ', 1, next.style, {}};
            }
        } else if (c.width == 0 && cx > 0) {
            Cell& head = cell(cx - 1, y);
            head = Cell{U' ', 1, head.style, {}};
            c = Cell{U' ', 1, c.style, {}};
        }
    };
    blank_wide_at(x);
    // The second cell may be the head of another wide character, whose own second half at x + 2
    // would otherwise be orphaned.
    if (w == 2) {
        blank_wide_at(x + 1);
    }
    Cell& c = cell(x, y);
    if (style.bg == Color::Default) {
        style.bg = c.style.bg;  // text drawn on a filled bar keeps the bar's background
    }
    c = Cell{ch, static_cast<std::uint8_t>(w), style, {}};
    if (w == 2) {
        cell(x + 1, y) = Cell{0, 0, style, {}};
    }
}

int Canvas::draw_text(int x, int y, std::string_view utf8, Style style, int max_width) {
    if (y < clip_.y || y >= clip_.bottom() || max_width == 0) {
        return 0;
    }
    const int limit = max_width < 0 ? clip_.right() : std::min(clip_.right(), x + max_width);
    int cx = x;
    int last = -1;  // the cell of the last character drawn, for combining marks
    for (char32_t c : displayed_chars(utf8)) {
        const int w = char_width(c);
        if (w == 0) {
            if (last >= 0) {
                // Marks go to the last character drawn. Those with no visible character before
                // them, or with both slots taken, are dropped.
                Cell& head = cell(last, y);
                for (auto& mark : head.marks) {
                    if (mark == 0) {
                        mark = c;
                        break;
                    }
                }
            }
            continue;
        }
        // Drawing ends at the first character that does not fit: with limit 10 and cx 9, a wide
        // one stops the text and leaves cell 9 untouched.
        if (cx + w > limit) {
            break;
        }
        if (cx >= clip_.x) {
            put(cx, y, c, w, style);
            last = cx;
        } else {
            last = -1;
        }
        // Advances for characters left of the clip too, so the visible part keeps its column and
        // the returned width lets draw_line place the next span correctly.
        cx += w;
    }
    return std::max(0, cx - x);
}

int Canvas::draw_line(int x, int y, const Line& line, int max_width) {
    int used = 0;
    for (const auto& span : line) {
        // draw_text never uses more than the room given, so this cannot fall below zero and be
        // taken for "no limit". With max_width 10, a first span of 6 leaves 4.
        const int room = max_width < 0 ? -1 : max_width - used;
        if (room == 0) {
            break;
        }
        used += draw_text(x + used, y, span.text, span.style, room);
    }
    return used;
}

void Canvas::fill(const Rect& r, Style style) {
    const Rect area = r.intersect(clip_);
    for (int y = area.y; y < area.bottom(); ++y) {
        for (int x = area.x; x < area.right(); ++x) {
            // A wide character cut by the area's edge loses its other half too.
            if (x == area.x || x == area.right() - 1) {
                put(x, y, U' ', 1, style);
                // put keeps the old background when the style's is the default, but a fill must
                // set the style exactly, so it is assigned again.
                cell(x, y).style = style;
            } else {
                cell(x, y) = Cell{U' ', 1, style, {}};
            }
        }
    }
}

void Canvas::box(const Rect& r, Color color, bool rounded) {
    if (r.w < 2 || r.h < 2) {
        return;
    }
    const Style st{.fg = color};
    // Tests each cell separately, so a box partly outside the clip shows its visible part and not
    // a smaller frame.
    auto at_clip = [&](int x, int y, char32_t ch) {
        if (clip_.contains(x, y)) {
            put(x, y, ch, 1, st);
        }
    };
    const int r0 = r.x;
    const int r1 = r.right() - 1;
    const int b0 = r.y;
    const int b1 = r.bottom() - 1;
    for (int x = r0 + 1; x < r1; ++x) {
        at_clip(x, b0, U'─');
        at_clip(x, b1, U'─');
    }
    for (int y = b0 + 1; y < b1; ++y) {
        at_clip(r0, y, U'│');
        at_clip(r1, y, U'│');
    }
    at_clip(r0, b0, rounded ? U'╭' : U'┌');
    at_clip(r1, b0, rounded ? U'╮' : U'┐');
    at_clip(r0, b1, rounded ? U'╰' : U'└');
    at_clip(r1, b1, rounded ? U'╯' : U'┘');
}

std::string Canvas::row_text(int y, int x, int w) const {
    std::string out;
    if (y < 0 || y >= height_) {
        return out;
    }
    for (int cx = std::max(x, 0); cx < std::min(x + w, width_); ++cx) {
        const Cell& c = at(cx, y);
        // The head already supplied the whole character. A range that starts on a second half
        // therefore leaves that character out.
        if (c.width == 0) {
            continue;
        }
        append_utf8(out, c.ch);
        for (char32_t m : c.marks) {
            if (m != 0) {
                append_utf8(out, m);
            }
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

std::string Canvas::to_text() const {
    std::string out;
    for (int y = 0; y < height_; ++y) {
        if (y > 0) {
            out.push_back('\n');
        }
        out += row_text(y);
    }
    return out;
}

namespace {

// True for cells that a character and a style alone cannot describe, which ShownFrame must store
// whole.
bool odd_cell(const Cell& c) {
    return c.width != 1 || c.marks[0] != 0 || c.marks[1] != 0;
}

}  // namespace

bool ShownFrame::same(const Canvas& canvas) const {
    if (canvas.width() != width_ || canvas.height() != height_) {
        return false;
    }
    const std::vector<Cell>& cells = canvas.cells();
    std::size_t style = 0;
    std::size_t odd = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        if (c.ch != chars_[i]) {
            return false;
        }
        // Moves to the run that covers cell i. With runs starting at 0 and 10, cells 0 to 9 use
        // the first and cell 10 switches to the second. A non-empty frame always has a run at 0,
        // so styles_[style] exists.
        while (style + 1 < styles_.size() && styles_[style + 1].first <= i) {
            ++style;
        }
        if (c.style != styles_[style].second) {
            return false;
        }
        const bool kept_odd = odd < odd_.size() && odd_[odd].first == i;
        // A cell odd in only one of the frames is a difference. The cursor advances only past a
        // kept odd cell, and since every index is visited, no entry can be left over unnoticed.
        if (odd_cell(c) != kept_odd || (kept_odd && !(odd_[odd++].second == c))) {
            return false;
        }
    }
    return true;
}

void ShownFrame::keep(const Canvas& canvas) {
    width_ = canvas.width();
    height_ = canvas.height();
    const std::vector<Cell>& cells = canvas.cells();
    // Resizing and clearing keep the vectors' capacity, so frames of an unchanged size reuse the
    // character storage.
    chars_.resize(cells.size());
    styles_.clear();
    odd_.clear();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        chars_[i] = c.ch;
        const auto index = static_cast<std::uint32_t>(i);
        if (styles_.empty() || styles_.back().second != c.style) {
            styles_.emplace_back(index, c.style);
        }
        if (odd_cell(c)) {
            odd_.emplace_back(index, c);
        }
    }
}

}  // namespace korvanta::tui
