// A table of text cells with a header row and a cursor on whole rows.
#pragma once

#include <string>
#include <vector>

#include "tui/widget.hpp"

namespace korvanta::tui {

enum class Align { Left, Right, Center };

// Cells are drawn literally (sanitised, never parsed). The cursor is a whole row in reverse
// highlight, shown also when the table has no focus, dimmer then. Up/Down/PageUp/PageDown/
// Home/End move it, and the view scrolls to keep it visible; the mouse wheel scrolls the view.
// Enter, or a click on a row (on its release), selects the row: the screen's
// on_data_table_row_selected(table, row) is called. Auto height: the header plus every row.
class DataTable : public Widget {
  public:
    explicit DataTable(std::string id = {}, std::vector<std::string> classes = {});
    std::string_view type_name() const override { return "DataTable"; }

    // Adds a column; width 0 means as wide as its widest cell or label. Returns its index.
    int add_column(std::string label, int width = 0, Align align = Align::Left);
    int columns_count() const { return static_cast<int>(columns_.size()); }

    // Removes the rows (the columns stay); the cursor goes back to the first row and the view
    // to the top.
    void clear();
    // Adds a row; missing cells are blank, surplus ones ignored.
    void add_row(std::vector<std::string> cells);
    int row_count() const { return static_cast<int>(rows_.size()); }
    const std::vector<std::string>& row(int index) const { return rows_.at(index); }

    // The cursor's row (0 when there are no rows).
    int cursor_row() const { return cursor_; }
    // Moves the cursor (clamped to the rows) and scrolls it into view.
    void set_cursor(int row);
    // The first row shown.
    int scroll_row() const { return scroll_; }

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
        int auto_width = 0;  // widest cell or label, kept up to date as rows come
    };
    int body_rows() const;  // rows of data that fit under the header
    void scroll_into_view();
    void select_row(int row);

    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
    int cursor_ = 0;
    int scroll_ = 0;
    bool show_header_ = true;
};

}  // namespace korvanta::tui
