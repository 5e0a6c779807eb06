#include "tui/int_input.hpp"

namespace korvanta::tui {

IntInput::IntInput(std::string value, std::string id, std::vector<std::string> classes)
    : Widget(std::move(id), std::move(classes)), value_(std::move(value)) {}
bool IntInput::set_value(std::string value) {
    value_ = std::move(value);
    return true;
}
bool IntInput::admissible(std::string_view) {
    return true;
}
bool IntInput::on_key(const Key&) {
    return false;
}
bool IntInput::on_mouse(const MouseEvent&) {
    return false;
}
BoxStyle IntInput::default_style() const {
    return {};
}
int IntInput::content_height(int) const {
    return 0;
}
int IntInput::content_width() const {
    return 0;
}
void IntInput::draw_content(Canvas&, Rect) const {}
void IntInput::draw(Canvas&) const {}

}  // namespace korvanta::tui
