// The interface thread's loop: functions posted from other threads, timers, background tasks,
// quitting, and the poll that sleeps until one of them, the terminal or a signal has something.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tui/clock.hpp"
#include "tui/event.hpp"
#include "tui/terminal.hpp"

namespace korvanta::tui {

// How a background task ended, as its `done` learns it.
struct TaskOutcome {
    enum class Kind {
        Finished,   // the work returned and no stop was requested
        Cancelled,  // a stop was requested (a newer task of the group, or quitting): whatever
                    // the work produced is to be dropped
        Failed,     // the work threw; `message` is the exception's text
    };
    Kind kind = Kind::Finished;
    std::string message{};

    bool finished() const { return kind == Kind::Finished; }
    bool cancelled() const { return kind == Kind::Cancelled; }
    bool failed() const { return kind == Kind::Failed; }
};

using TimerId = std::uint64_t;

// What the loop asks of the application at each wake-up while it runs on a terminal.
struct LoopHooks {
    // The terminal was taken over; the first frame is drawn next.
    std::function<void()> started;
    // Draws the frame (the terminal is written only when the frame changed).
    std::function<void()> draw;
    // The application's own next wake-up besides the timers (max() for none).
    std::function<std::chrono::steady_clock::time_point()> deadline;
    // An event the terminal read.
    std::function<void(const Event&)> dispatch;
    // Runs what became due; returns whether anything ran (the frame is drawn anew then).
    std::function<bool()> run_pending;
};

class EventLoop {
  public:
    explicit EventLoop(std::shared_ptr<Clock> clock);
    // Stops the tasks as stop_tasks() does.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    Clock& clock() const { return *clock_; }

    // A repeating timer on the interface thread; the first tick one period after now.
    TimerId set_interval(std::chrono::milliseconds period, std::function<void()> fn);
    // One tick after `delay`.
    TimerId set_timeout(std::chrono::milliseconds delay, std::function<void()> fn);
    void cancel_timer(TimerId id);

    // Runs fn on the interface thread soon. Callable from any thread, also after the loop has
    // ended (then fn is dropped).
    void post(std::function<void()> fn);

    // Runs work on its own thread in a named exclusive group: a task already running in the
    // group is asked to stop first (its stop_token fires; starting never waits for it). When
    // work returns or throws, done runs on the interface thread with the outcome, also for a
    // cancelled task (Cancelled: its results are to be dropped). A task is cancelled when a
    // stop was requested on it, whatever the work did afterwards. done is not called for
    // tasks still running when the loop ends.
    void run_exclusive(std::string group, std::function<void(std::stop_token)> work,
                       std::function<void(TaskOutcome)> done = {});
    // Whether the group's newest task is still running (false once it is cancelled).
    bool task_running(std::string_view group) const;
    // The outcome's message of a task that threw something other than a std::exception.
    void set_unknown_failure(std::string message) { unknown_failure_ = std::move(message); }

    // Called on the interface thread when quitting, after every task was asked to stop and
    // before they are joined: for what else must wake a blocked worker (a database's
    // interrupt, …).
    void on_quit(std::function<void()> hook);
    // Ends the loop with this exit status (run() returns it). Tasks are asked to stop and the
    // quit hooks run at once.
    void quit(int status = 0);
    // Quits (if not yet), waits a short grace period for the tasks to end, joins them and
    // leaves behind any that do not (they can no longer reach the loop).
    void shutdown();
    // Asks every task to stop, waits the same grace period, joins those that ended and leaves
    // the others behind; no quit hooks (they may use what is already gone).
    void stop_tasks();
    bool quitting() const { return quit_requested_; }
    int exit_status() const { return exit_status_; }

    // Runs the functions posted so far; returns whether there were any.
    bool run_posted();
    // Runs the timers that are due, earliest first; returns whether any was.
    bool run_due_timers();
    // When the earliest timer is due (max() for none).
    std::chrono::steady_clock::time_point next_timer() const;
    // Waits on the post queue (not by sleeping in steps) until something is posted or the
    // deadline passes; returns whether something was.
    bool wait_for_post(std::chrono::steady_clock::time_point deadline);

    // Polls the terminal, the posts and the signals until quit or a signal, then shuts down;
    // the terminal is stopped on every way out. SIGINT, SIGTERM and SIGHUP end with 128 + the
    // signal's number; an exception from a hook is rethrown after the terminal is stopped.
    int run(Terminal& terminal, const LoopHooks& hooks);

  private:
    struct Timer;
    struct Task;
    struct Mailbox;

    void finish_task(const std::shared_ptr<Task>& task, const TaskOutcome& outcome);

    std::shared_ptr<Clock> clock_;
    std::string unknown_failure_;
    std::vector<std::function<void()>> quit_hooks_;
    std::map<TimerId, std::unique_ptr<Timer>> timers_;
    TimerId next_timer_ = 1;
    std::map<std::string, std::shared_ptr<Task>, std::less<>> current_tasks_;
    std::vector<std::shared_ptr<Task>> all_tasks_;
    std::shared_ptr<Mailbox> mailbox_;
    bool quit_requested_ = false;
    int exit_status_ = 0;
};

}  // namespace korvanta::tui
