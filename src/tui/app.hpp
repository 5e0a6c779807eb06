// The application: the screen stack, global bindings, notifications, timers, background tasks
// and the event loop; plus a driver for tests that runs the same code without a terminal.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tui/canvas.hpp"
#include "tui/chrome.hpp"
#include "tui/clock.hpp"
#include "tui/event.hpp"
#include "tui/ncurses_terminal.hpp"
#include "tui/screen.hpp"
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

// The words the layer shows or reports but does not choose: the application hands them in.
// Each is empty until it does (the notice then draws nothing).
struct Texts {
    // After the header's spinner while busy.
    std::string busy{};
    // Drawn instead of the screen while the terminal is smaller than `need`.
    std::function<std::string(TermSize need, TermSize have)> too_small{};
    // The footer's note of when the top screen's figures were fetched, given that moment and
    // the wall clock's now (Screen::set_fetched_at).
    std::function<std::string(std::chrono::system_clock::time_point fetched,
                              std::chrono::system_clock::time_point now)>
        freshness{};
    // The outcome's message of a task that threw something other than a std::exception.
    std::string unknown_failure{};
    // What run() throws when the terminal cannot be taken over.
    TerminalTexts terminal{};
};

class App {
  public:
    explicit App(std::string title = {}, std::shared_ptr<Clock> clock = nullptr);
    virtual ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const std::string& title() const { return title_; }
    void set_title(std::string title) { title_ = std::move(title); }
    const std::string& sub_title() const { return sub_title_; }
    void set_sub_title(std::string text) { sub_title_ = std::move(text); }
    void set_texts(Texts texts);
    const Texts& texts() const { return texts_; }
    // The header's busy indicator (a spinner in a fixed cell).
    void set_busy(bool busy);
    bool busy() const { return busy_; }
    Clock& clock() const { return *clock_; }
    // The size of the last frame drawn (the terminal's, while run() runs).
    TermSize size() const { return size_; }

    // The screen stack. push_screen shows the screen on top (on_mount runs now, and the first
    // focusable element takes the focus); pop_screen removes the top one (never the last) and
    // the one below resumes (on_resume). Both are safe to call from the screens' own handlers
    // (a popped screen is destroyed once the current event is handled).
    Screen& push_screen(std::unique_ptr<Screen> screen);
    void pop_screen();
    Screen* top_screen() const;
    std::size_t screen_count() const { return screens_.size(); }
    // The screen at a place on the stack, 0 the lowest (nullptr past the top).
    Screen* screen_at(std::size_t index) const {
        return index < screens_.size() ? screens_[index].get() : nullptr;
    }

    // Bindings valid on every screen, tried after the top screen's. Such a binding with no
    // handler calls run_action(action) of the application.
    void bind(Key key, std::string action, std::string label, bool shown = false,
              std::function<void()> handler = {});
    const std::vector<Binding>& bindings() const { return bindings_; }
    // "quit" is known here (no key is bound to it); derived applications add their own.
    virtual bool run_action(std::string_view action);

    // A toast in the bottom-right corner for about five seconds of the app's clock.
    void notify(std::string text, Severity severity = Severity::Information);
    const std::vector<Toast>& toasts() const { return toasts_; }
    static constexpr std::chrono::seconds toast_lifetime{5};
    // Bytes for the terminal itself (tui/notify.hpp), written by the backend after the next
    // frame while run() runs; on the interface thread.
    void notify_terminal(std::string bytes);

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
    // tasks still running when the application ends.
    void run_exclusive(std::string group, std::function<void(std::stop_token)> work,
                       std::function<void(TaskOutcome)> done = {});
    // Whether the group's newest task is still running (false once it is cancelled).
    bool task_running(std::string_view group) const;

    // Called on the interface thread when quitting, after every task was asked to stop and
    // before they are joined: for what else must wake a blocked worker (a database's
    // interrupt, …).
    void on_quit(std::function<void()> hook);

    // Ends the loop with this exit status (run() returns it). Tasks are asked to stop and the
    // quit hooks run at once.
    void quit(int status = 0);
    // Quits (if not yet), waits a short grace period for the tasks to end, joins them and
    // leaves behind any that do not (they can no longer reach the application). run() calls
    // it. The destructor only asks the tasks to stop and waits the same way, without the quit
    // hooks (which may use members of a derived application that are already gone): an
    // application whose tasks or hooks use its own members calls shutdown() from its
    // destructor, or runs run() to its end.
    void shutdown();
    bool quitting() const { return quit_requested_; }
    int exit_status() const { return exit_status_; }

    // Runs on the real terminal (ncurses) until quit or a signal; the terminal is restored on
    // every way out. SIGINT, SIGTERM and SIGHUP end with 128 + the signal's number; an
    // exception from a handler is rethrown after the terminal is restored.
    int run();
    // The same loop on a given backend.
    int run(Terminal& terminal);

    // --- Driving without a terminal (tests) ---
    // A key or mouse event handled as the loop would; posted functions and due timers run
    // after it.
    void feed(const Key& key);
    void feed(const MouseEvent& event);
    // Runs the posted functions, the due timers and the toast expiry; returns whether
    // anything ran.
    bool run_pending();
    // Moves a FakeClock (the app must have been given one) and runs what became due.
    void advance(std::chrono::milliseconds d);
    // Waits (on the post queue, not by sleeping in steps) and runs posted functions until pred
    // holds or the timeout passes; returns pred().
    bool run_until(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The current frame at a size: header, top screen, footer, toasts (or the too-small
    // notice). The size also becomes the app's size for layout and mouse hits.
    Canvas render(int width, int height);

    // The smallest size the screens are drawn at; below it a notice replaces the screen.
    static constexpr int min_width = 80;
    static constexpr int min_height = 24;

  protected:
    // Called when run() starts, before the first frame (push the first screen here if it
    // was not pushed before).
    virtual void on_start() {}

  private:
    struct Timer;
    struct Task;
    struct Mailbox;

    void dispatch(const Event& event);
    void handle_key(const Key& key);
    void handle_mouse(const MouseEvent& event);
    bool run_binding(const std::vector<Binding>& bindings, const Key& key, Screen* screen);
    bool run_due_timers();
    bool expire_toasts();
    bool run_posted();
    std::chrono::steady_clock::time_point next_deadline() const;
    void draw_frame(Canvas& canvas);
    void finish_task(const std::shared_ptr<Task>& task, const TaskOutcome& outcome);
    void stop_and_join_tasks();

    std::string title_;
    std::string sub_title_;
    Texts texts_;
    bool busy_ = false;
    std::shared_ptr<Clock> clock_;
    std::vector<std::unique_ptr<Screen>> screens_;
    std::vector<std::unique_ptr<Screen>> retired_;  // popped during the current event
    std::vector<Binding> bindings_;
    std::vector<Toast> toasts_;
    std::string terminal_bytes_;
    std::vector<std::function<void()>> quit_hooks_;
    std::map<TimerId, std::unique_ptr<Timer>> timers_;
    TimerId next_timer_ = 1;
    std::map<std::string, std::shared_ptr<Task>, std::less<>> current_tasks_;
    std::vector<std::shared_ptr<Task>> all_tasks_;
    std::shared_ptr<Mailbox> mailbox_;
    Header header_;
    Footer footer_;
    TermSize size_{min_width, min_height};
    bool quit_requested_ = false;
    int exit_status_ = 0;
};

}  // namespace korvanta::tui
