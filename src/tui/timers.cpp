#include <algorithm>
#include <utility>
#include <vector>

#include "tui/event_loop.hpp"
#include "tui/timer.hpp"

namespace korvanta::tui {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TimerId EventLoop::set_interval(milliseconds period, std::function<void()> fn) {
    period = std::max(period, milliseconds(1));
    const TimerId id = next_timer_++;
    timers_.emplace(id,
                    std::make_unique<Timer>(Timer{clock_->now() + period, period, std::move(fn)}));
    return id;
}

TimerId EventLoop::set_timeout(milliseconds delay, std::function<void()> fn) {
    const TimerId id = next_timer_++;
    timers_.emplace(id,
                    std::make_unique<Timer>(Timer{clock_->now() + std::max(delay, milliseconds(0)),
                                                  milliseconds(0), std::move(fn)}));
    return id;
}

void EventLoop::cancel_timer(TimerId id) {
    timers_.erase(id);
}

bool EventLoop::run_due_timers() {
    const auto now = clock_->now();
    std::vector<std::pair<steady_clock::time_point, TimerId>> due;
    for (const auto& [id, t] : timers_) {
        if (t->due <= now) {
            due.emplace_back(t->due, id);
        }
    }
    std::sort(due.begin(), due.end());
    for (const auto& [when, id] : due) {
        auto it = timers_.find(id);
        if (it == timers_.end()) {
            continue;  // cancelled by an earlier tick
        }
        auto fn = it->second->fn;  // the tick may cancel its own timer
        if (it->second->period.count() > 0) {
            // Ticks missed while the loop was busy are not made up: one tick, then the next
            // period after now.
            auto& next = it->second->due;
            next += it->second->period;
            if (next <= now) {
                next = now + it->second->period;
            }
        } else {
            timers_.erase(it);
        }
        fn();
    }
    return !due.empty();
}

steady_clock::time_point EventLoop::next_timer() const {
    auto next = steady_clock::time_point::max();
    for (const auto& [id, t] : timers_) {
        next = std::min(next, t->due);
    }
    return next;
}

}  // namespace korvanta::tui
