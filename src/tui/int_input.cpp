/*
 * Edits a single line of text that may hold only an optional sign and ASCII digits. Typed and
 * assigned values pass the same check before they replace the old one, and deletions cannot break
 * that form. Because the text is ASCII, one index serves as byte position, cursor position and
 * screen column; drawing adjusts a sideways offset that mouse clicks then use.
 */
#include "tui/int_input.hpp"

#include <algorithm>

namespace korvanta::tui {

IntInput::IntInput(std::string value, std::string id) : Widget(std::move(id)) {
    set_value(std::move(value));
}

// Accepts unfinished input as well: an empty text or a lone "-" passes, since the user must get
// through these while typing. No range is checked, so a caller converting the value must handle
// both these and overflow.
bool IntInput::admissible(std::string_view text) {
    std::size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        i = 1;
    }
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool IntInput::set_value(std::string value) {
    // A refused value leaves the old text and the cursor as they were.
    if (!admissible(value)) {
        return false;
    }
    value_ = std::move(value);
    cursor_ = static_cast<int>(value_.size());
    return true;
}

bool IntInput::on_key(const Key& key) {
    const int size = static_cast<int>(value_.size());
    switch (key.code) {
        case Key::Code::Char: {
            if (key.ctrl || key.alt) {
                return false;
            }
            // Every printable key is the field's while it has the focus; what does not fit
            // the filter is refused.
            if (key.ch < 0x80) {
                // The insertion is tried on a copy because validity depends on position: a 3 typed
                // before "-5" would give "3-5", which is refused.
                std::string next = value_;
                next.insert(next.begin() + cursor_, static_cast<char>(key.ch));
                if (admissible(next)) {
                    value_ = std::move(next);
                    ++cursor_;
                }
            }
            return true;
        }
        case Key::Code::Backspace:
            if (cursor_ > 0) {
                value_.erase(static_cast<std::size_t>(cursor_ - 1), 1);
                --cursor_;
            }
            return true;
        case Key::Code::Delete:
            if (cursor_ < size) {
                value_.erase(static_cast<std::size_t>(cursor_), 1);
            }
            return true;
        case Key::Code::Left:
            cursor_ = std::max(0, cursor_ - 1);
            return true;
        case Key::Code::Right:
            cursor_ = std::min(size, cursor_ + 1);
            return true;
        case Key::Code::Home:
            cursor_ = 0;
            return true;
        case Key::Code::End:
            cursor_ = size;
            return true;
        default:
            return false;
    }
}

bool IntInput::on_mouse(const MouseEvent& event) {
    if (event.kind != MouseEvent::Kind::Press) {
        return false;
    }
    const Rect content = content_rect();
    // The offset is the one from the last drawing, so the click matches what is on screen: with
    // content at column 10 and offset 4, a click at 13 puts the cursor at 7. Clicks past the text
    // go to its end.
    cursor_ = std::clamp(event.x - content.x + offset_, 0, static_cast<int>(value_.size()));
    return true;
}

BoxStyle IntInput::default_style() const {
    // One row of text plus the top and bottom border.
    return BoxStyle{.height = cells(3),
                    .padding = Edges{.right = 1, .left = 1},
                    .border = rounded_border(has_focus() ? Color::Primary : Color::Muted)};
}

int IntInput::content_height(int) const {
    return 1;
}

int IntInput::content_width() const {
    // The extra cell is for the cursor standing after the last character.
    return static_cast<int>(value_.size()) + 1;
}

void IntInput::draw_content(Canvas& canvas, Rect content) const {
    if (content.w <= 0 || content.h <= 0) {
        return;
    }
    // Keep the cursor in view: the text scrolls sideways when it is wider than the field.
    offset_ = std::clamp(offset_, std::max(0, cursor_ - content.w + 1), cursor_);
    const std::string shown = value_.substr(static_cast<std::size_t>(offset_));
    const Style base = computed().text;
    canvas.draw_text(content.x, content.y, shown, base, content.w);
    if (has_focus()) {
        const int cx = content.x + cursor_ - offset_;
        if (cx < content.right()) {
            // Past the last character there is nothing to reverse, so a blank stands in as the
            // cursor.
            const char under = cursor_ < static_cast<int>(value_.size())
                                   ? value_[static_cast<std::size_t>(cursor_)]
                                   : ' ';
            canvas.draw_text(cx, content.y, std::string(1, under),
                             combine(base, Style{.reverse = true}), 1);
        }
    }
}

}  // namespace korvanta::tui
