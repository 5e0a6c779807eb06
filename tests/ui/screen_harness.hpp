// Drives one screen of the interface without a terminal: an application on a fake clock with a
// plain screen underneath (where the dashboard would be), frames rendered as text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/canvas_text.hpp"
#include "tui/tui.hpp"
#include "ui/texts.hpp"

namespace korvanta::test {

struct Harness {
    std::shared_ptr<tui::FakeClock> clock = std::make_shared<tui::FakeClock>();
    tui::App app{"Korvanta ML Tokens", clock};

    Harness() {
        ui::set_up(app);
        app.push_screen(std::make_unique<tui::Screen>("below"));
    }

    template <class S>
    S& open(std::unique_ptr<S> screen) {
        return static_cast<S&>(app.push_screen(std::move(screen)));
    }

    tui::Canvas frame(int width = 120, int height = 40) { return app.render(width, height); }

    void key(const tui::Key& key) { app.feed(key); }
    void key(tui::Key::Code code) { app.feed(tui::Key::named(code)); }
    void type(std::u32string_view text) {
        for (char32_t c : text) {
            app.feed(tui::Key::chr(c));
        }
    }
    // A click in the middle of a widget as the last frame placed it.
    void click(const tui::Widget& widget) {
        const tui::Rect r = widget.rect();
        for (auto kind : {tui::MouseEvent::Kind::Press, tui::MouseEvent::Kind::Release}) {
            app.feed(tui::MouseEvent{r.x + r.w / 2, r.y + r.h / 2, kind});
        }
    }

    // The notifications shown, oldest first, errors marked "E: ".
    std::vector<std::string> toasts() const {
        std::vector<std::string> out;
        for (const auto& toast : app.toasts()) {
            out.push_back((toast.severity == tui::Severity::Error ? "E: " : "") + toast.text);
        }
        return out;
    }
};

}  // namespace korvanta::test
