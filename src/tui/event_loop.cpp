#include "tui/event_loop.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "tui/mailbox.hpp"
#include "tui/signal_pipe.hpp"
#include "tui/timer.hpp"

namespace korvanta::tui {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

EventLoop::EventLoop(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      mailbox_(std::make_shared<Mailbox>()) {}

EventLoop::~EventLoop() {
    stop_tasks();
}

int EventLoop::run(Terminal& terminal, const LoopHooks& hooks) {
    SignalPipe signals;
    int signal_status = 0;
    try {
        terminal.start();
        hooks.started();
        bool dirty = true;
        while (!quit_requested_) {
            if (dirty) {
                hooks.draw();
                dirty = false;
            }
            // Sleep until input, a post, a signal or the next deadline; nothing else wakes us.
            const auto deadline = std::min(next_timer(), hooks.deadline());
            int timeout = -1;
            if (deadline != steady_clock::time_point::max()) {
                const auto left = std::chrono::ceil<milliseconds>(deadline - clock_->now());
                timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
            }
            pollfd fds[3] = {{terminal.input_fd(), POLLIN, 0},
                             {mailbox_->fd, POLLIN, 0},
                             {signals.read_fd(), POLLIN, 0}};
            const int ready = poll(fds, 3, timeout);
            if (ready < 0 && errno != EINTR) {
                throw std::runtime_error("poll failed");
            }
            if (ready > 0 && (fds[2].revents & POLLIN) != 0) {
                if (const int signo = signals.take(); signo != 0) {
                    signal_status = 128 + signo;
                    quit(signal_status);
                    break;
                }
            }
            // A terminal that hung up (its window closed, the tmux server killed) without its
            // SIGHUP reaching us would wake every poll at once: it ends the program as the
            // signal does, instead of spinning on a descriptor that never reads again.
            if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                signal_status = 128 + SIGHUP;
                quit(signal_status);
                break;
            }
            // The terminal is drained after every wake-up: a resize arrives as EINTR, and
            // ncurses may hold keys read ahead while the descriptor is quiet.
            for (const auto& event : terminal.read_events()) {
                hooks.dispatch(event);
                dirty = true;
            }
            if (hooks.run_pending()) {
                dirty = true;
            }
            if (ready == 0 || timeout == 0) {
                dirty = true;  // a deadline passed: the clock's second, the spinner, a timer
            }
        }
        terminal.stop();
    } catch (...) {
        terminal.stop();
        shutdown();
        throw;
    }
    shutdown();
    return signal_status != 0 ? signal_status : exit_status_;
}

}  // namespace korvanta::tui
