// Driving the application without a terminal, as the tests do.
#include <stdexcept>

#include "tui/app.hpp"
#include "tui/mailbox.hpp"

namespace korvanta::tui {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

void App::feed(const Key& key) {
    handle_key(key);
    run_pending();
}

void App::feed(const MouseEvent& event) {
    handle_mouse(event);
    run_pending();
}

void App::advance(milliseconds d) {
    auto* fake = dynamic_cast<FakeClock*>(clock_.get());
    if (fake == nullptr) {
        throw std::logic_error("advance() needs an application made with a FakeClock");
    }
    fake->advance(d);
    run_pending();
}

bool App::run_until(const std::function<bool()>& pred, milliseconds timeout) {
    // Measured in real time, not by the application's clock: a FakeClock stands still during the
    // wait and would never reach the deadline.
    const auto deadline = steady_clock::now() + timeout;
    while (true) {
        run_pending();
        if (pred()) {
            return true;
        }
        std::unique_lock lock(mailbox_->mutex);
        // The queue is tested under the lock, so a message that arrived after run_pending ends the
        // wait at once.
        if (!mailbox_->changed.wait_until(lock, deadline,
                                          [&] { return !mailbox_->queue.empty(); })) {
            // The timeout still gets one last round, so work finished just before the deadline
            // counts.
            lock.unlock();
            run_pending();
            return pred();
        }
    }
}

}  // namespace korvanta::tui
