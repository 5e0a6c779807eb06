/*
 * Shows rows of text cells in columns fitted to the widget's width, with a cursor row and
 * scrolling both ways. add_column() and add_row() record the widest text of each column; layout()
 * then has fit_columns() turn that into widths_ and the range from first_shown_ up to end_shown_,
 * which drawing and the Left and Right keys use. Columns have to be added before rows, since a row
 * gets as many cells as there are columns at that moment. Keys and clicks move the cursor through
 * set_cursor(), which keeps it in view, and a chosen row is passed on to the screen.
 */
#include "tui/data_table.hpp"

#include <algorithm>

#include "tui/cells.hpp"
#include "tui/screen.hpp"

namespace korvanta::tui {

namespace {

constexpr int CELL_PADDING = 1;  // blank columns on each side of a cell
constexpr int WHEEL_STEP = 3;
constexpr const char* ELLIPSIS = "…";
constexpr const char* MORE_LEFT = "‹";
constexpr const char* MORE_RIGHT = "›";

}  // namespace

DataTable::DataTable(std::string id) : Widget(std::move(id)) {}

int DataTable::add_column(std::string label, int width, Align align, ColumnKind kind) {
    // Measured here because the label is moved away below. It is the starting auto_width, so a
    // column is wide enough for its heading even without rows.
    const int w = display_width(label);
    if (align == Align::Auto) {
        align = kind == ColumnKind::Figure ? Align::Right : Align::Left;
    }
    // A width of 0 or less is stored as 0, which natural_width() reads as "size to the content".
    columns_.push_back(Column{std::move(label), std::max(width, 0), align, kind, w});
    return columns_count() - 1;
}

// Columns stay, and so does first_shown_, so a refill keeps the sideways position. The widths must
// go back to the labels because add_row() only ever widens them.
void DataTable::clear() {
    rows_.clear();
    styles_.clear();
    cursor_ = 0;
    scroll_ = 0;
    for (auto& c : columns_) {
        c.auto_width = display_width(c.label);
    }
}

void DataTable::add_row(std::vector<std::string> cells, std::vector<Style> styles) {
    // Missing cells become empty and surplus ones are dropped, so later code can index a row by
    // column unchecked. The styles are sized alike, and rows_ and styles_ share their row index.
    cells.resize(columns_.size());
    styles.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        columns_[i].auto_width = std::max(columns_[i].auto_width, display_width(cells[i]));
    }
    rows_.push_back(std::move(cells));
    styles_.push_back(std::move(styles));
}

// The result refers either to the stored cell or to scratch, so scratch must outlive it, and the
// next call with the same scratch may overwrite it. The width is that of the whole table, not the
// column: in a table of 20, a figure of up to 18 cells is shown as stored.
const std::string& DataTable::shown_cell(std::size_t row, std::size_t column, int width,
                                         std::string& scratch) const {
    const std::string& cell = rows_[row][column];
    const Column& c = columns_[column];
    const int room = width - 2 * CELL_PADDING;
    // Most tables: every cell of the column fits, and none needs measuring again.
    if (c.kind != ColumnKind::Figure || c.auto_width <= room || display_width(cell) <= room) {
        return cell;
    }
    // Asks the exact_ callback, if one is set, for another text. An empty answer, or one still too
    // wide, gives way to the fixed mark, so a figure is not shown cut.
    scratch = exact_ ? exact_(static_cast<int>(row), static_cast<int>(column)) : std::string();
    if (scratch.empty() || display_width(scratch) > room) {
        scratch = FIGURE_TOO_WIDE;
    }
    return scratch;
}

// The width a column would like, without padding. A fixed width wins over any content.
int DataTable::natural_width(std::size_t column, int width) const {
    const Column& c = columns_[column];
    if (c.fixed_width > 0) {
        return c.fixed_width;
    }
    if (c.kind != ColumnKind::Figure || c.auto_width + 2 * CELL_PADDING <= width) {
        return c.auto_width;
    }
    // Some figure is wider than the table: the column is as wide as what its cells show.
    int w = display_width(c.label);
    // Goes through all rows, but only when some figure is too wide for the table. It measures what
    // shown_cell() returns, so drawing has to use the same table width.
    std::string scratch;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        w = std::max(w, display_width(shown_cell(r, column, width, scratch)));
    }
    return w;
}

void DataTable::fit_columns(int width) {
    // Kept for draw_content(), which passes it to shown_cell() so the cells drawn are the ones
    // measured here.
    fit_width_ = width;
    const int n = columns_count();
    std::vector<int> natural(static_cast<std::size_t>(n));
    std::vector<int> least(static_cast<std::size_t>(n));
    int total = 0;
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        natural[k] = natural_width(k, width);
        // The least a column may shrink to. Only text columns can go below their natural width,
        // and a short one has nothing to give.
        least[k] = columns_[k].kind == ColumnKind::Text ? std::min(natural[k], TEXT_MIN_WIDTH)
                                                        : natural[k];
        total += natural[k] + 2 * CELL_PADDING;
    }
    // A column wider than the whole table (its label; every figure cell fits by now) is
    // shown alone, at the table's width: the label ends in "…" and no figure is pushed out.
    std::vector<int> w = natural;
    for (int& cw : w) {
        cw = std::min(cw, std::max(width - 2 * CELL_PADDING, 0));
    }
    // The widest text column gives up a cell at a time, so long names end up equally short.
    while (total > width) {
        int widest = -1;
        for (int i = 0; i < n; ++i) {
            const auto k = static_cast<std::size_t>(i);
            if (w[k] > least[k] && (widest < 0 || w[k] > w[static_cast<std::size_t>(widest)])) {
                widest = i;
            }
        }
        // Every text column is at its minimum, so some columns will have to be hidden.
        if (widest < 0) {
            break;
        }
        --w[static_cast<std::size_t>(widest)];
        --total;
    }
    widths_ = w;
    if (total <= width) {
        // Nothing is hidden, so an earlier sideways scroll is undone.
        first_shown_ = 0;
        end_shown_ = n;
        return;
    }

    // Whole columns only, from the first shown on; at least one, even when it alone is wider.
    const auto cell = [&](int i) { return w[static_cast<std::size_t>(i)] + 2 * CELL_PADDING; };
    // The Left and Right keys only move first_shown_; the rest of the range is worked out from it
    // here.
    first_shown_ = std::clamp(first_shown_, 0, std::max(n - 1, 0));
    int used = 0;
    end_shown_ = first_shown_;
    // The first column is taken without asking whether it fits, so the range is not empty while
    // there are columns.
    while (end_shown_ < n && (end_shown_ == first_shown_ || used + cell(end_shown_) <= width)) {
        used += cell(end_shown_);
        ++end_shown_;
    }
    // Scrolled to the end on a wider terminal: columns come back from the left.
    while (end_shown_ == n && first_shown_ > 0 && used + cell(first_shown_ - 1) <= width) {
        --first_shown_;
        used += cell(first_shown_);
    }
    // Room left over goes back to the shown text columns.
    int spare = width - used;
    for (int i = first_shown_; i < end_shown_ && spare > 0; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const int back = std::min(spare, natural[k] - widths_[k]);
        widths_[k] += back;
        spare -= back;
    }
}

int DataTable::body_rows() const {
    return std::max(0, content_rect().h - (show_header_ ? 1 : 0));
}

// Moves the view as little as needed: with 10 body rows and scroll_ 0, cursor 12 gives scroll_ 3,
// showing rows 3 to 12.
void DataTable::scroll_into_view() {
    const int body = body_rows();
    if (body > 0) {
        if (cursor_ < scroll_) {
            scroll_ = cursor_;
        } else if (cursor_ >= scroll_ + body) {
            scroll_ = cursor_ - body + 1;
        }
    }
    // Also runs when the cursor was in view, so that after the table grows or loses rows no blank
    // space is left below the last row while rows are hidden above.
    scroll_ = std::clamp(scroll_, 0, std::max(0, row_count() - std::max(body, 1)));
}

// Accepts any number, so callers may step past either end. An empty table gives 0, which is then
// no valid row.
void DataTable::set_cursor(int row) {
    cursor_ = std::clamp(row, 0, std::max(0, row_count() - 1));
    scroll_into_view();
}

void DataTable::select_row(int row) {
    if (Screen* s = screen()) {
        s->on_data_table_row_selected(*this, row);
    }
}

void DataTable::layout(Rect outer) {
    Widget::layout(outer);
    // Both steps read content_rect(), so they come after the base layout. The scroll is redone
    // because a new height can push the cursor out of view.
    fit_columns(content_rect().w);
    scroll_into_view();
}

bool DataTable::on_key(const Key& key) {
    if (key.ctrl || key.alt) {
        return false;
    }
    // At least 1, so the page keys still move when no body row is visible.
    const int page = std::max(1, body_rows());
    switch (key.code) {
        case Key::Code::Up:
            set_cursor(cursor_ - 1);
            return true;
        case Key::Code::Down:
            set_cursor(cursor_ + 1);
            return true;
        case Key::Code::PageUp:
            set_cursor(cursor_ - page);
            return true;
        case Key::Code::PageDown:
            set_cursor(cursor_ + page);
            return true;
        case Key::Code::Home:
            set_cursor(0);
            return true;
        case Key::Code::End:
            set_cursor(row_count() - 1);
            return true;
        case Key::Code::Left:
            // At the edge the key is reported as not handled, unlike Up and Down, which are taken
            // even when the cursor cannot move.
            if (first_shown_ == 0) {
                return false;
            }
            --first_shown_;
            return true;
        case Key::Code::Right:
            if (end_shown_ >= columns_count()) {
                return false;
            }
            ++first_shown_;
            return true;
        case Key::Code::Enter:
            // The cursor is 0 in an empty table too, so this keeps a row that does not exist from
            // being selected.
            if (rows_.empty()) {
                return false;
            }
            select_row(cursor_);
            return true;
        default:
            return false;
    }
}

bool DataTable::on_mouse(const MouseEvent& event) {
    const Rect content = content_rect();
    const int body = body_rows();
    switch (event.kind) {
        case MouseEvent::Kind::WheelUp:
        case MouseEvent::Kind::WheelDown: {
            const int step = event.kind == MouseEvent::Kind::WheelUp ? -WHEEL_STEP : WHEEL_STEP;
            scroll_ = std::clamp(scroll_ + step, 0, std::max(0, row_count() - std::max(body, 1)));
            // The cursor stays on a row in view, so the view does not jump back to it.
            if (body > 0 && !rows_.empty()) {
                // With 50 rows, 10 in view and the cursor on 0, one step down gives scroll_ 3 and
                // moves the cursor to 3. The min() covers a table shorter than the view.
                cursor_ = std::clamp(cursor_, scroll_, std::min(row_count(), scroll_ + body) - 1);
            }
            return true;
        }
        case MouseEvent::Kind::Press:
            return true;
        case MouseEvent::Kind::Release: {
            // A click acts on the release: ncurses may report a quick click as the release
            // alone.
            const int first = content.y + (show_header_ ? 1 : 0);
            // A release on the header or outside the content is taken but selects nothing.
            if (!content.contains(event.x, event.y) || event.y < first) {
                return true;
            }
            const int row = scroll_ + (event.y - first);
            if (row < row_count()) {
                // The cursor moves first, so the screen finds it on the chosen row when it is
                // told.
                set_cursor(row);
                select_row(row);
            }
            return true;
        }
    }
    return false;
}

int DataTable::content_height(int) const {
    return (show_header_ ? 1 : 0) + row_count();
}

// The width with no column shrunk or hidden, whatever the last fit decided.
int DataTable::content_width() const {
    int total = 0;
    for (const auto& c : columns_) {
        total += (c.fixed_width > 0 ? c.fixed_width : c.auto_width) + 2 * CELL_PADDING;
    }
    return total;
}

void DataTable::draw_content(Canvas& canvas, Rect content) const {
    const Style base = computed().text;
    // `row` < 0 is the header.
    std::string scratch;
    const auto draw_row = [&](int y, int row, const std::vector<std::string>& cells,
                              const std::vector<Style>* styles, Style style) {
        int x = content.x;
        // widths_ has an entry for each column known at the last fit, so this bound keeps the
        // index within it.
        const int end = std::min(end_shown_, static_cast<int>(widths_.size()));
        for (int i = first_shown_; i < end && x < content.right(); ++i) {
            const auto k = static_cast<std::size_t>(i);
            const auto& col = columns_[k];
            const int w = widths_[k];
            const std::string& cell =
                row < 0 ? cells[k]
                        : shown_cell(static_cast<std::size_t>(row), k, fit_width_, scratch);
            std::string text = clip_to_width(cell, w);
            // A cell that lost something is clipped again one cell shorter to make room for the
            // mark: "Alexandria" in 8 cells becomes "Alexand…".
            if (display_width(text) < display_width(cell) && w > 0) {
                text = clip_to_width(cell, w - 1) + ELLIPSIS;
            }
            const int tw = display_width(text);
            int offset = 0;
            if (col.align == Align::Right) {
                offset = w - tw;
            } else if (col.align == Align::Center) {
                // An odd cell goes to the right: 5 cells in 8 leave 1 before and 2 after.
                offset = (w - tw) / 2;
            }
            const Style cell_style = styles != nullptr ? combine(style, (*styles)[k]) : style;
            // Also limited by the table's edge, for a single column that is wider than the table.
            canvas.draw_text(x + CELL_PADDING + offset, y, text, cell_style,
                             std::min(tw, content.right() - x - CELL_PADDING - offset));
            x += w + 2 * CELL_PADDING;
        }
    };
    // Drawn after the row so that the row does not cover them. The left mark falls on the padding
    // of the first shown column.
    const auto draw_marks = [&](int y, Style style) {
        if (first_shown_ > 0) {
            canvas.draw_text(content.x, y, MORE_LEFT, style, 1);
        }
        if (end_shown_ < columns_count()) {
            canvas.draw_text(content.right() - 1, y, MORE_RIGHT, style, 1);
        }
    };
    int y = content.y;
    if (show_header_) {
        std::vector<std::string> labels;
        for (const auto& c : columns_) {
            labels.push_back(c.label);
        }
        const Style header = combine(base, Style{.bold = true});
        draw_row(y, -1, labels, nullptr, header);
        draw_marks(y, header);
        ++y;
    }
    for (int r = scroll_; r < row_count() && y < content.bottom(); ++r, ++y) {
        const bool cursor = r == cursor_;
        Style style = base;
        if (cursor) {
            style = combine(base, has_focus() ? Style{.bold = true, .reverse = true}
                                              : Style{.dim = true, .reverse = true});
            // Filled before the text so that the highlight also covers padding and the space after
            // the last column.
            canvas.fill(Rect{content.x, y, content.w, 1}, style);
        }
        draw_row(y, r, rows_[static_cast<std::size_t>(r)], &styles_[static_cast<std::size_t>(r)],
                 style);
        // Without a header the first visible row carries the marks, in that row's own style.
        if (!show_header_ && r == scroll_) {
            draw_marks(y, style);
        }
    }
}

}  // namespace korvanta::tui
