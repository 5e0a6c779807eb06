// A table of text cells with a header row and a cursor on whole rows.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <functional>
#include <string>
#include <vector>

#include "tui/widget.hpp"

namespace korvanta::tui {

// Auto: a figure aligns right, so that its digits stand in their places, a text left.
enum class Align { Auto, Left, Right, Center };

// What a column may give up when the table is narrower than its columns. A figure (amount,
// count, percentage, time) is never cut: read in part it reads as another number. A text (a
// name, a prefix) shrinks, its cells ending in "…", down to TEXT_MIN_WIDTH cells.
//
// A figure wider than the whole table shows in its exact shorter form (the exponent form that
// set_exact_form gives, 1E+5998 ₽); where there is none, or it is too wide as well, the cell
// shows FIGURE_TOO_WIDE, never a part of the figure.
enum class ColumnKind { Figure, Text };

// Cells are drawn literally (controls made visible, never parsed). The cursor is a whole row in
// reverse highlight, shown also when the table has no focus, dimmer then. Up/Down/PageUp/PageDown/
// Home/End move it, and the view scrolls to keep it visible; the mouse wheel scrolls the view.
// Enter, or a click on a row (on its release), selects the row: the screen's
// on_data_table_row_selected(table, row) is called. Auto height: the header plus every row.
//
// Too narrow for its columns, the table first shrinks its text columns; when they are at
// their least and the columns still do not fit, it shows only the whole columns that fit from
// its first shown column on, marks the side that has more with "‹" (left) and "›" (right) on
// the header row, and Left and Right move the view by a column.
class DataTable : public Widget {
  public:
    static constexpr int TEXT_MIN_WIDTH = 12;
    static constexpr const char* FIGURE_TOO_WIDE = "…";

    explicit DataTable(std::string id = {});

    // Adds a column; width 0 means as wide as its widest cell or label. Returns its index.
    int add_column(std::string label, int width = 0, Align align = Align::Auto,
                   ColumnKind kind = ColumnKind::Figure);
    int add_column(std::string label, ColumnKind kind, Align align = Align::Auto) {
        return add_column(std::move(label), 0, align, kind);
    }
    int columns_count() const { return static_cast<int>(columns_.size()); }

    // Removes the rows (the columns stay); the cursor goes back to the first row and the view
    // to the top. The sideways view stays where the user put it.
    void clear();
    // Adds a row; missing cells are blank, surplus ones ignored. `styles` (optional, one per
    // cell) are drawn over the row's style, the cursor's included.
    void add_row(std::vector<std::string> cells, std::vector<Style> styles = {});
    // The exact exponent form of the figure in a cell, empty for none. Asked for only of a
    // cell wider than the whole table, which is rare, so the screens keep none at hand.
    using ExactForm = std::function<std::string(int row, int column)>;
    void set_exact_form(ExactForm exact) { exact_ = std::move(exact); }
    int row_count() const { return static_cast<int>(rows_.size()); }
    const std::vector<std::string>& row(int index) const { return rows_.at(index); }

    // The cursor's row (0 when there are no rows).
    int cursor_row() const { return cursor_; }
    // Moves the cursor (clamped to the rows) and scrolls it into view.
    void set_cursor(int row);
    // The first row shown.
    int scroll_row() const { return scroll_; }

    // The columns shown by the last layout: [first, end).
    int first_shown_column() const { return first_shown_; }
    int end_shown_column() const { return end_shown_; }

    void set_show_header(bool on) { show_header_ = on; }

    bool focusable() const override { return true; }
    bool on_key(const Key& key) override;
    bool on_mouse(const MouseEvent& event) override;
    void layout(Rect outer) override;

  protected:
    int content_height(int content_width) const override;
    int content_width() const override;
    void draw_content(Canvas& canvas, Rect content) const override;

  private:
    struct Column {
        std::string label;
        int fixed_width = 0;
        Align align = Align::Left;
        ColumnKind kind = ColumnKind::Figure;
        int auto_width = 0;  // widest cell or label, kept up to date as rows come
    };
    // What a cell shows when the table is `width` cells wide: itself, or for a figure wider
    // than the table its exact form or FIGURE_TOO_WIDE, kept in `scratch`.
    const std::string& shown_cell(std::size_t row, std::size_t column, int width,
                                  std::string& scratch) const;
    // The column's width before any shrinking, at a table `width` cells wide.
    int natural_width(std::size_t column, int width) const;
    int body_rows() const;  // rows of data that fit under the header
    void scroll_into_view();
    void select_row(int row);
    // Chooses the widths and the columns shown for `width` cells, from first_shown_ on.
    void fit_columns(int width);

    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
    std::vector<std::vector<Style>> styles_;
    ExactForm exact_;
    int cursor_ = 0;
    int scroll_ = 0;
    bool show_header_ = true;
    int first_shown_ = 0;
    int end_shown_ = 0;
    std::vector<int> widths_;  // per column, as fit_columns chose them
    int fit_width_ = 0;        // the width fit_columns was given
};

}  // namespace korvanta::tui
