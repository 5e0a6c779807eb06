// The application's screens, the top one shown: what push_screen and pop_screen change.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <cstddef>
#include <memory>
#include <vector>

#include "tui/screen.hpp"

namespace korvanta::tui {

class App;

class ScreenStack {
  public:
    explicit ScreenStack(App& app) : app_(app) {}

    // Shows the screen on top: on_mount runs now (once in a screen's life), and the first
    // focusable element takes the focus if none has it.
    Screen& push(std::unique_ptr<Screen> screen);
    // Removes the top screen (never the last) and the one below resumes (on_resume). The
    // popped screen may be running the handler that popped it: it lives on until
    // clear_retired().
    void pop();
    // Destroys the screens popped since the last call; once the current event is handled.
    void clear_retired() { retired_.clear(); }

    Screen* top() const { return screens_.empty() ? nullptr : screens_.back().get(); }
    std::size_t size() const { return screens_.size(); }
    bool empty() const { return screens_.empty(); }
    // The screen at a place on the stack, 0 the lowest (nullptr past the top).
    Screen* at(std::size_t index) const {
        return index < screens_.size() ? screens_[index].get() : nullptr;
    }

  private:
    App& app_;
    std::vector<std::unique_ptr<Screen>> screens_;
    std::vector<std::unique_ptr<Screen>> retired_;
};

}  // namespace korvanta::tui
