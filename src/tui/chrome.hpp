// What every screen shows around its own elements: the header at the top, the footer at the
// bottom, and toasts (short-lived notifications) above the footer. The application draws
// them; they are widgets so tests can draw them alone.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <chrono>
#include <string>
#include <vector>

#include "tui/event.hpp"
#include "tui/widget.hpp"

namespace korvanta::tui {

// One row: the busy indicator in a fixed cell at the left, "title — subtitle" centred (the
// subtitle left out when empty), the clock at the right.
class Header : public Widget {
  public:
    Header();

    void set_title(std::string title) { title_ = std::move(title); }
    void set_sub_title(std::string sub_title) { sub_title_ = std::move(sub_title); }
    // The clock's text as it should show ("14:05:09").
    void set_clock(std::string text) { clock_ = std::move(text); }
    // What follows the spinner while busy; room for both is kept free also when idle.
    void set_busy_text(std::string text) { busy_text_ = std::move(text); }
    // The busy indicator: off, or on at a frame of its spinner (any number; it cycles).
    void set_busy(bool busy, int frame = 0) {
        busy_ = busy;
        frame_ = frame;
    }

    // HH:MM:SS of a wall time in the local time zone.
    static std::string format_clock(std::chrono::system_clock::time_point t);

  protected:
    BoxStyle default_style() const override;
    void draw_content(Canvas& canvas, Rect content) const override;

  private:
    std::string title_;
    std::string sub_title_;
    std::string clock_;
    std::string busy_text_;
    bool busy_ = false;
    int frame_ = 0;
};

// A key binding shown in the footer (only those marked shown are).
struct FooterItem {
    Key key{};
    std::string label{};
};

// One row: each shown binding as "key label" ("r Обновить  Esc Назад"), the key bold, and a
// dim note at the right end. The note goes first when the row is short: it shows only where it
// fits beside every binding. Of the bindings, what does not fit is cut.
class Footer : public Widget {
  public:
    Footer();
    void set_items(std::vector<FooterItem> items) { items_ = std::move(items); }
    const std::vector<FooterItem>& items() const { return items_; }
    void set_note(std::string note) { note_ = std::move(note); }

  protected:
    BoxStyle default_style() const override;
    void draw_content(Canvas& canvas, Rect content) const override;

  private:
    std::vector<FooterItem> items_;
    std::string note_;
};

enum class Severity { Information, Error };

struct Toast {
    std::string text{};
    Severity severity = Severity::Information;
    std::chrono::steady_clock::time_point expires{};
};

// Draws toasts stacked upwards from the bottom-right corner of an area (the newest lowest),
// each in a frame with its text wrapped to at most `max_text_width` columns; error toasts in
// red. Those that do not fit the area's height are left out (the oldest first).
void draw_toasts(Canvas& canvas, Rect area, const std::vector<Toast>& toasts,
                 int max_text_width = 40);

}  // namespace korvanta::tui
