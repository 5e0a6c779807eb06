// A push button.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <string>

#include "tui/widget.hpp"

namespace korvanta::tui {

// Three rows high by default: a padded bar with the label centred, coloured by its variant
// (Primary: the theme's primary accent, Error: red, Default: the surface colour), bold and
// underlined when focused. Enter, Space or a mouse click (on its release) presses it: the screen's
// on_button_pressed(button) is called.
class Button : public Widget {
  public:
    enum class Variant { Default, Primary, Error };

    explicit Button(std::string label, std::string id = {}, Variant variant = Variant::Default);

    const std::string& label() const { return label_; }
    void set_label(std::string label) { label_ = std::move(label); }
    Variant variant() const { return variant_; }
    void set_variant(Variant variant) { variant_ = variant; }

    // Emits the press to the screen, as a key or click does.
    void press();

    bool focusable() const override { return true; }
    bool on_key(const Key& key) override;
    bool on_mouse(const MouseEvent& event) override;

  protected:
    BoxStyle default_style() const override;
    int content_width() const override;
    int content_height(int content_width) const override;
    void draw_content(Canvas& canvas, Rect content) const override;

  private:
    std::string label_;
    Variant variant_;
};

}  // namespace korvanta::tui
