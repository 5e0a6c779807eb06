#include "tui/button.hpp"

#include <algorithm>

#include "tui/cells.hpp"
#include "tui/screen.hpp"

namespace korvanta::tui {

Button::Button(std::string label, std::string id, Variant variant)
    : Widget(std::move(id)), label_(std::move(label)), variant_(variant) {}

void Button::press() {
    if (Screen* s = screen()) {
        s->on_button_pressed(*this);
    }
}

bool Button::on_key(const Key& key) {
    if (key.code == Key::Code::Enter || (key.printable() && key.ch == U' ')) {
        press();
        return true;
    }
    return false;
}

// A click acts on the release: ncurses may report a quick click as the release alone.
bool Button::on_mouse(const MouseEvent& event) {
    if (event.kind == MouseEvent::Kind::Release) {
        press();
        return true;
    }
    return false;
}

// A frame in the variant's colour (it shows without colours too); the focused button's label
// is in reverse video.
BoxStyle Button::default_style() const {
    Color color = Color::Muted;
    if (variant_ == Variant::Primary) {
        color = Color::Primary;
    } else if (variant_ == Variant::Error) {
        color = Color::Red;
    }
    return BoxStyle{.height = cells(3), .border = rounded_border(color)};
}

int Button::content_width() const {
    return display_width(label_) + 2;
}

int Button::content_height(int) const {
    return 1;
}

void Button::draw_content(Canvas& canvas, Rect content) const {
    Style style = computed().text;
    if (variant_ == Variant::Primary) {
        style = combine(style, Style{.bold = true});
    } else if (variant_ == Variant::Error) {
        style = combine(style, Style{.fg = Color::Red});
    }
    if (has_focus()) {
        style = combine(style, Style{.bold = true, .reverse = true});
    }
    const std::string text = clip_to_width(label_, content.w);
    const int tw = display_width(text);
    const int x = content.x + std::max(0, (content.w - tw) / 2);
    const int y = content.y + std::max(0, (content.h - 1) / 2);
    canvas.draw_text(x, y, text, style, tw);
}

}  // namespace korvanta::tui
