#include "tui/chrome.hpp"

namespace korvanta::tui {

Header::Header() : Widget("header") {}
std::string Header::format_clock(std::chrono::system_clock::time_point) {
    return {};
}
BoxStyle Header::default_style() const {
    return {};
}
void Header::draw_content(Canvas&, Rect) const {}
Footer::Footer() : Widget("footer") {}
BoxStyle Footer::default_style() const {
    return {};
}
void Footer::draw_content(Canvas&, Rect) const {}
void draw_toasts(Canvas&, Rect, const std::vector<Toast>&, int) {}

}  // namespace korvanta::tui
