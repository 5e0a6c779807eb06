#include <malloc.h>
#include <pthread.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "tui/event_loop.hpp"
#include "tui/mailbox.hpp"
#include "tui/signal_pipe.hpp"
#include "tui/timer.hpp"

namespace korvanta::tui {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct EventLoop::Task {
    std::string group;
    std::function<void(TaskOutcome)> done;
    std::jthread thread;
    std::atomic<bool> ended{false};  // the work has returned; the thread is about to end
};

namespace {

// Quitting never waits long for a worker that does not notice its stop in time.
constexpr auto JOIN_GRACE = milliseconds(500);

}  // namespace

void EventLoop::run_exclusive(std::string group, std::function<void(std::stop_token)> work,
                              std::function<void(TaskOutcome)> done) {
    if (auto it = current_tasks_.find(group); it != current_tasks_.end()) {
        it->second->thread.request_stop();
        current_tasks_.erase(it);
    }
    auto task = std::make_shared<Task>();
    task->group = group;
    task->done = std::move(done);
    current_tasks_.emplace(group, task);
    all_tasks_.push_back(task);
    if (quit_requested_) {
        // Nothing new starts while quitting.
        task->ended = true;
        return;
    }
    std::weak_ptr<Task> weak = task;
    // The exit signals and the resize go to the loop's thread only: a worker starts with them
    // blocked. One delivered to a worker would not wake the loop's poll (a resize then waits
    // for the next tick), and one delivered to a worker that is ending could be lost.
    sigset_t loop_signals;
    sigset_t previous;
    sigemptyset(&loop_signals);
    for (const int signo : SignalPipe::EXIT_SIGNALS) {
        sigaddset(&loop_signals, signo);
    }
    sigaddset(&loop_signals, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &loop_signals, &previous);
    task->thread = std::jthread([this, weak, mailbox = mailbox_, work = std::move(work),
                                 unknown = unknown_failure_](std::stop_token stop) {
        TaskOutcome outcome;
        try {
            work(stop);
        } catch (const std::exception& e) {
            outcome = TaskOutcome{TaskOutcome::Kind::Failed, e.what()};
        } catch (...) {
            // Cancellation has its own exception type outside std::exception.
            outcome = TaskOutcome{TaskOutcome::Kind::Failed, unknown};
        }
        if (stop.stop_requested()) {
            outcome = TaskOutcome{TaskOutcome::Kind::Cancelled, {}};
        }
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The work's peak (a fill-in's answer and what was read from it) goes back to the
        // system now: freed memory stays mapped in the allocator's arena otherwise, for as long
        // as the dashboard is open. Here, before the loop hears of the end and joins this
        // thread, so that the loop never waits for it. Not in the sanitizers' builds: their
        // allocator stands in for glibc's, whose arena is then never set up before the first
        // trim, and two tasks ending at once raced in that set-up (a crash in the trim).
        malloc_trim(0);
#endif
        mailbox->post([this, weak, outcome] {
            if (auto t = weak.lock()) {
                finish_task(t, outcome);
            }
        });
        {
            // Under the box's lock, so shutdown() waiting for the tasks cannot miss it.
            std::lock_guard lock(mailbox->mutex);
            if (auto t = weak.lock()) {
                t->ended = true;
            }
        }
        mailbox->changed.notify_all();
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void EventLoop::finish_task(const std::shared_ptr<Task>& task, const TaskOutcome& outcome) {
    if (task->thread.joinable()) {
        task->thread.join();
    }
    std::erase(all_tasks_, task);
    if (auto it = current_tasks_.find(task->group);
        it != current_tasks_.end() && it->second == task) {
        current_tasks_.erase(it);
    }
    if (task->done && !quit_requested_) {
        task->done(outcome);
    }
}

bool EventLoop::task_running(std::string_view group) const {
    auto it = current_tasks_.find(group);
    return it != current_tasks_.end() && !it->second->ended;
}

void EventLoop::on_quit(std::function<void()> hook) {
    quit_hooks_.push_back(std::move(hook));
}

void EventLoop::quit(int status) {
    if (quit_requested_) {
        return;
    }
    quit_requested_ = true;
    exit_status_ = status;
    for (auto& t : all_tasks_) {
        t->thread.request_stop();
    }
    for (auto& hook : quit_hooks_) {
        hook();
    }
}

void EventLoop::shutdown() {
    quit(exit_status_);
    stop_tasks();
}

void EventLoop::stop_tasks() {
    quit_requested_ = true;
    for (auto& t : all_tasks_) {
        t->thread.request_stop();
    }
    // Tasks were asked to stop; give them a moment to notice, then leave the stragglers
    // behind: a blocked worker must not keep the program open.
    const auto deadline = steady_clock::now() + JOIN_GRACE;
    {
        std::unique_lock lock(mailbox_->mutex);
        mailbox_->changed.wait_until(lock, deadline, [&] {
            return std::all_of(all_tasks_.begin(), all_tasks_.end(),
                               [](const auto& t) { return t->ended.load(); });
        });
        mailbox_->closed = true;
        mailbox_->queue.clear();
    }
    for (auto& t : all_tasks_) {
        if (!t->thread.joinable()) {
            continue;
        }
        if (t->ended) {
            t->thread.join();
        } else {
            t->thread.detach();
        }
    }
    all_tasks_.clear();
    current_tasks_.clear();
    timers_.clear();
}

}  // namespace korvanta::tui
