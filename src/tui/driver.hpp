// Driving the application without a terminal, as the tests do: the same handlers, timers,
// posts and tasks as the loop on a terminal runs.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <chrono>
#include <functional>

#include "tui/event.hpp"

namespace korvanta::tui {

class App;

class Driver {
  public:
    explicit Driver(App& app) : app_(app) {}

    // A key or mouse event handled as the loop would; posted functions and due timers run
    // after it.
    void feed(const Key& key);
    void feed(const MouseEvent& event);
    // Moves a FakeClock (the app must have been given one) and runs what became due.
    void advance(std::chrono::milliseconds d);
    // Waits (on the post queue, not by sleeping in steps) and runs posted functions until pred
    // holds or the timeout passes; returns pred().
    bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  private:
    App& app_;
};

}  // namespace korvanta::tui
