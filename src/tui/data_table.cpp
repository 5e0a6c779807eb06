#include "tui/data_table.hpp"

namespace korvanta::tui {

DataTable::DataTable(std::string id, std::vector<std::string> classes)
    : Widget(std::move(id), std::move(classes)) {}
int DataTable::add_column(std::string label, int width, Align align) {
    columns_.push_back(Column{std::move(label), width, align, 0});
    return columns_count() - 1;
}
void DataTable::clear() {
    rows_.clear();
}
void DataTable::add_row(std::vector<std::string> cells) {
    rows_.push_back(std::move(cells));
}
void DataTable::set_cursor(int row) {
    cursor_ = row;
}
bool DataTable::on_key(const Key&) {
    return false;
}
bool DataTable::on_mouse(const MouseEvent&) {
    return false;
}
void DataTable::layout(Rect outer) {
    Widget::layout(outer);
}
int DataTable::content_height(int) const {
    return 0;
}
int DataTable::content_width() const {
    return 0;
}
void DataTable::draw_content(Canvas&, Rect) const {}
int DataTable::body_rows() const {
    return 0;
}
void DataTable::scroll_into_view() {}
void DataTable::select_row(int) {}

}  // namespace korvanta::tui
