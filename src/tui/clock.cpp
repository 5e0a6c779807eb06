/*
 * Supplies time from two sources behind one interface: the standard clocks, or stored values that
 * move only through advance. A mutex guards both stored values, so threads may read while another
 * advances.
 */
#include "tui/clock.hpp"

namespace korvanta::tui {

using std::chrono::steady_clock;

steady_clock::time_point SystemClock::now() const {
    return steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::wall_now() const {
    return std::chrono::system_clock::now();
}

FakeClock::FakeClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}

steady_clock::time_point FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void FakeClock::advance(steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    steady_ += d;
    // Converted to the wall clock's tick; any finer remainder is dropped.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace korvanta::tui
