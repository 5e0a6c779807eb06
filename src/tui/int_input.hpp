// A one-line text field for a whole number.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <string>
#include <string_view>

#include "tui/widget.hpp"

namespace korvanta::tui {

// Admits only text that can still become a whole number: an optional leading '+' or '-', then
// ASCII digits (so "", "-", "+15", "-5" pass; "1-", "a", "1.5", " 1" do not). A key that would
// make the text fail is refused. While focused it takes every printable key for itself, so
// application bindings such as `q` do not fire; Left/Right/Home/End move the cursor,
// Backspace and Delete erase. Drawn as a framed field three rows high; the frame is in the
// primary colour when focused.
class IntInput : public Widget {
  public:
    explicit IntInput(std::string value = {}, std::string id = {});

    const std::string& value() const { return value_; }
    // Replaces the text when it passes the filter (the cursor goes to its end); returns false
    // and keeps the old text otherwise.
    bool set_value(std::string value);
    // The cursor's position in characters from the left (0..size of the text).
    int cursor() const { return cursor_; }

    // Whether a text passes the filter.
    static bool admissible(std::string_view text);

    bool focusable() const override { return true; }
    bool on_key(const Key& key) override;
    bool on_mouse(const MouseEvent& event) override;

  protected:
    BoxStyle default_style() const override;
    int content_height(int content_width) const override;
    int content_width() const override;
    void draw_content(Canvas& canvas, Rect content) const override;

  private:
    std::string value_;  // ASCII only, by the filter
    int cursor_ = 0;
    mutable int offset_ = 0;  // the first character shown when the text is wider than the field
};

}  // namespace korvanta::tui
