/*
 * Hands functions from other threads to the loop's thread: post queues them, and run_posted takes
 * the whole queue and runs it with the mutex released.
 */
#include "tui/mailbox.hpp"

namespace korvanta::tui {

void EventLoop::post(std::function<void()> fn) {
    mailbox_->post(std::move(fn));
}

bool EventLoop::run_posted() {
    auto fns = mailbox_->take();
    for (auto& fn : fns) {
        fn();
    }
    return !fns.empty();
}

bool EventLoop::wait_for_post(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mailbox_->mutex);
    return mailbox_->changed.wait_until(lock, deadline, [&] { return !mailbox_->queue.empty(); });
}

}  // namespace korvanta::tui
