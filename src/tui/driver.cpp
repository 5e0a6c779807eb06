/*
 * Feeds input and time to the application by hand and runs its pending work after each step,
 * before control returns to the caller.
 */
#include "tui/driver.hpp"

#include <stdexcept>

#include "tui/app.hpp"

namespace korvanta::tui {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

void Driver::feed(const Key& key) {
    app_.handle_key(key);
    app_.run_pending();
}

void Driver::feed(const MouseEvent& event) {
    app_.handle_mouse(event);
    app_.run_pending();
}

void Driver::advance(milliseconds d) {
    auto* fake = dynamic_cast<FakeClock*>(&app_.clock());
    if (fake == nullptr) {
        throw std::logic_error("advance() needs an application made with a FakeClock");
    }
    fake->advance(d);
    app_.run_pending();
}

bool Driver::run_until(const std::function<bool()>& pred, milliseconds timeout) {
    // The deadline is on the real clock, so it passes even while a FakeClock stands still.
    const auto deadline = steady_clock::now() + timeout;
    while (true) {
        app_.run_pending();
        if (pred()) {
            return true;
        }
        if (!app_.loop_.wait_for_post(deadline)) {
            // One last run, so that pred sees what came due by the deadline.
            app_.run_pending();
            return pred();
        }
    }
}

}  // namespace korvanta::tui
