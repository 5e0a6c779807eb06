#include "tui/canvas.hpp"

namespace korvanta::tui {

Rect Rect::intersect(const Rect& o) const {
    return o;
}
Rect Rect::inset(int, int, int, int) const {
    return *this;
}
Canvas::Canvas(int width, int height) : width_(width), height_(height) {}
void Canvas::clear() {}
int Canvas::draw_text(int, int, std::string_view, Style, int) {
    return 0;
}
int Canvas::draw_line(int, int, const Line&, int) {
    return 0;
}
void Canvas::fill(const Rect&, Style) {}
void Canvas::restyle(const Rect&, Style) {}
void Canvas::box(const Rect&, Color, bool) {}
void Canvas::set_clip(const Rect& r) {
    clip_ = r;
}
void Canvas::reset_clip() {}
const Cell& Canvas::at(int, int) const {
    static const Cell blank{};
    return blank;
}
std::string Canvas::row_text(int) const {
    return {};
}
std::string Canvas::to_text() const {
    return {};
}
void Canvas::put(int, int, char32_t, int, Style) {}

}  // namespace korvanta::tui
