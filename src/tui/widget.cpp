#include "tui/widget.hpp"

namespace korvanta::tui {

Widget::Widget(std::string id, std::vector<std::string> classes)
    : id_(std::move(id)), classes_(std::move(classes)) {}
Widget::~Widget() = default;
bool Widget::has_class(std::string_view) const {
    return false;
}
void Widget::add_class(std::string name) {
    classes_.push_back(std::move(name));
}
void Widget::remove_class(std::string_view) {}
void Widget::remove_children() {
    children_.clear();
}
Widget* Widget::find(std::string_view id) {
    return id == id_ ? this : nullptr;
}
Screen* Widget::screen() const {
    return screen_;
}
App* Widget::app() const {
    return nullptr;
}
int Widget::preferred_height(int) const {
    return 0;
}
int Widget::preferred_width() const {
    return 0;
}
void Widget::layout(Rect outer) {
    rect_ = outer;
}
Rect Widget::content_rect() const {
    return rect_;
}
void Widget::draw(Canvas&) const {}
bool Widget::on_key(const Key&) {
    return false;
}
bool Widget::on_mouse(const MouseEvent&) {
    return false;
}
void Widget::focus() {}
int Widget::content_height(int) const {
    return 0;
}
int Widget::content_width() const {
    return 0;
}
void Widget::draw_content(Canvas&, Rect) const {}
void Widget::adopt(std::unique_ptr<Widget> child) {
    child->parent_ = this;
    children_.push_back(std::move(child));
}

void Vertical::layout(Rect outer) {
    Widget::layout(outer);
}
int Vertical::content_height(int) const {
    return 0;
}
int Vertical::content_width() const {
    return 0;
}
void Horizontal::layout(Rect outer) {
    Widget::layout(outer);
}
int Horizontal::content_height(int) const {
    return 0;
}
int Horizontal::content_width() const {
    return 0;
}

Static::Static(std::string id, std::vector<std::string> classes)
    : Widget(std::move(id), std::move(classes)) {}
Static::Static(std::vector<Line> lines, std::string id, std::vector<std::string> classes)
    : Widget(std::move(id), std::move(classes)), lines_(std::move(lines)) {}
void Static::set_text(std::string_view, Style) {}
std::string Static::plain_text() const {
    return {};
}
std::vector<Line> Static::laid_out_lines(int) const {
    return lines_;
}
int Static::content_height(int) const {
    return 0;
}
int Static::content_width() const {
    return 0;
}
void Static::draw_content(Canvas&, Rect) const {}

}  // namespace korvanta::tui
