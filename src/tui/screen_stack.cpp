#include "tui/screen_stack.hpp"

#include <stdexcept>

namespace korvanta::tui {

Screen& ScreenStack::push(std::unique_ptr<Screen> screen) {
    if (!screen) {
        throw std::invalid_argument("push_screen: no screen");
    }
    screen->app_ = &app_;
    screens_.push_back(std::move(screen));
    Screen& top = *screens_.back();
    if (!top.mounted_) {
        top.mounted_ = true;
        top.on_mount();
    }
    if (top.focused() == nullptr) {
        const auto chain = top.focus_chain();
        if (!chain.empty()) {
            top.set_focus(chain.front());
        }
    }
    return top;
}

void ScreenStack::pop() {
    if (screens_.size() <= 1) {
        return;
    }
    retired_.push_back(std::move(screens_.back()));
    screens_.pop_back();
    screens_.back()->on_resume();
}

}  // namespace korvanta::tui
