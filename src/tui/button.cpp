#include "tui/button.hpp"

namespace korvanta::tui {

Button::Button(std::string label, std::string id, Variant variant, std::vector<std::string> classes)
    : Widget(std::move(id), std::move(classes)), label_(std::move(label)), variant_(variant) {}
void Button::press() {}
bool Button::on_key(const Key&) {
    return false;
}
bool Button::on_mouse(const MouseEvent&) {
    return false;
}
BoxStyle Button::default_style() const {
    return {};
}
int Button::content_width() const {
    return 0;
}
int Button::content_height(int) const {
    return 0;
}
void Button::draw_content(Canvas&, Rect) const {}

}  // namespace korvanta::tui
