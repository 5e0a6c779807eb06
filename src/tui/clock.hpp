// The application's clocks: the system's, and one a test moves by hand.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <chrono>
#include <mutex>

namespace korvanta::tui {

// Where the application reads the time: steady time for timers and toasts, wall time for the
// header's clock. Thread-safe.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

class SystemClock : public Clock {
  public:
    std::chrono::steady_clock::time_point now() const override;
    std::chrono::system_clock::time_point wall_now() const override;
};

// A clock that moves only when told to; both times advance together.
class FakeClock : public Clock {
  public:
    explicit FakeClock(std::chrono::system_clock::time_point wall =
                           std::chrono::system_clock::time_point{std::chrono::hours(24 * 365)});
    std::chrono::steady_clock::time_point now() const override;
    std::chrono::system_clock::time_point wall_now() const override;
    void advance(std::chrono::steady_clock::duration d);

  private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point steady_;
    std::chrono::system_clock::time_point wall_;
};

}  // namespace korvanta::tui
