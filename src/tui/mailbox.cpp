/*
 * Fills the mailbox and empties it in batches, running each function outside its lock.
 */
#include "tui/mailbox.hpp"

namespace korvanta::tui {

void App::post(std::function<void()> fn) {
    mailbox_->post(std::move(fn));
}

bool App::run_posted() {
    auto fns = mailbox_->take();
    for (auto& fn : fns) {
        fn();
    }
    return !fns.empty();
}

}  // namespace korvanta::tui
