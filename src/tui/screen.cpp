#include "tui/screen.hpp"

#include <stdexcept>

namespace korvanta::tui {

bool key_matches(const Key& binding_key, const Key& pressed) {
    return binding_key == pressed;
}
Screen::Screen(std::string id) : id_(std::move(id)), root_(std::make_unique<Vertical>()) {
    root_->screen_ = this;
}
Screen::~Screen() = default;
void Screen::bind(Key key, std::string action, std::string label, bool shown,
                  std::function<void()> handler) {
    bindings_.push_back(
        Binding{key, std::move(action), std::move(label), shown, std::move(handler)});
}
bool Screen::run_action(std::string_view) {
    return false;
}
App& Screen::app() const {
    if (app_ == nullptr) {
        throw std::logic_error("screen is not on an application");
    }
    return *app_;
}
std::vector<Widget*> Screen::focus_chain() {
    return {};
}
void Screen::set_focus(Widget* widget) {
    focused_ = widget;
}
void Screen::focus_next() {}
void Screen::focus_previous() {}
void Screen::layout(Rect, int) {}
void Screen::draw(Canvas&) const {}
Widget* Screen::widget_at(int, int) {
    return nullptr;
}
void Screen::apply_styles(Widget&, const std::vector<Widget*>&) {}

}  // namespace korvanta::tui
