// A timer of the loop, run on the interface thread.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <chrono>
#include <functional>

#include "tui/event_loop.hpp"

namespace korvanta::tui {

struct EventLoop::Timer {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds period;  // zero: once
    std::function<void()> fn;
};

}  // namespace korvanta::tui
