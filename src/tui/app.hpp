// The application: its screen stack (screen_stack.hpp), global bindings, notifications and
// frame, over the event loop (event_loop.hpp); tests drive it without a terminal (driver.hpp).
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tui/canvas.hpp"
#include "tui/chrome.hpp"
#include "tui/clock.hpp"
#include "tui/driver.hpp"
#include "tui/event.hpp"
#include "tui/event_loop.hpp"
#include "tui/ncurses_terminal.hpp"
#include "tui/screen.hpp"
#include "tui/screen_stack.hpp"
#include "tui/terminal.hpp"

namespace korvanta::tui {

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
    Clock& clock() const { return loop_.clock(); }
    // The size of the last frame drawn (the terminal's, while run() runs).
    TermSize size() const { return size_; }

    // The screen stack. push_screen shows the screen on top (on_mount runs now, and the first
    // focusable element takes the focus); pop_screen removes the top one (never the last) and
    // the one below resumes (on_resume). Both are safe to call from the screens' own handlers
    // (a popped screen is destroyed once the current event is handled).
    Screen& push_screen(std::unique_ptr<Screen> screen) { return screens_.push(std::move(screen)); }
    void pop_screen() { screens_.pop(); }
    Screen* top_screen() const { return screens_.top(); }
    std::size_t screen_count() const { return screens_.size(); }
    // The screen at a place on the stack, 0 the lowest (nullptr past the top).
    Screen* screen_at(std::size_t index) const { return screens_.at(index); }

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

    // The event loop's timers, posts, tasks and quitting (event_loop.hpp says how each
    // behaves).
    TimerId set_interval(std::chrono::milliseconds period, std::function<void()> fn) {
        return loop_.set_interval(period, std::move(fn));
    }
    TimerId set_timeout(std::chrono::milliseconds delay, std::function<void()> fn) {
        return loop_.set_timeout(delay, std::move(fn));
    }
    void cancel_timer(TimerId id) { loop_.cancel_timer(id); }
    void post(std::function<void()> fn) { loop_.post(std::move(fn)); }
    void run_exclusive(std::string group, std::function<void(std::stop_token)> work,
                       std::function<void(TaskOutcome)> done = {}) {
        loop_.run_exclusive(std::move(group), std::move(work), std::move(done));
    }
    bool task_running(std::string_view group) const { return loop_.task_running(group); }
    void on_quit(std::function<void()> hook) { loop_.on_quit(std::move(hook)); }
    void quit(int status = 0) { loop_.quit(status); }
    // Quits (if not yet), waits a short grace period for the tasks to end, joins them and
    // leaves behind any that do not (they can no longer reach the application). run() calls
    // it. The destructor only asks the tasks to stop and waits the same way, without the quit
    // hooks (which may use members of a derived application that are already gone): an
    // application whose tasks or hooks use its own members calls shutdown() from its
    // destructor, or runs run() to its end.
    void shutdown() { loop_.shutdown(); }
    bool quitting() const { return loop_.quitting(); }
    int exit_status() const { return loop_.exit_status(); }

    // Runs on the real terminal (ncurses) until quit or a signal; the terminal is restored on
    // every way out. SIGINT, SIGTERM and SIGHUP end with 128 + the signal's number; an
    // exception from a handler is rethrown after the terminal is restored.
    int run();
    // The same loop on a given backend.
    int run(Terminal& terminal);

    // --- Driving without a terminal (tests): driver.hpp says how ---
    void feed(const Key& key) { driver_.feed(key); }
    void feed(const MouseEvent& event) { driver_.feed(event); }
    void advance(std::chrono::milliseconds d) { driver_.advance(d); }
    bool run_until(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return driver_.run_until(pred, timeout);
    }
    // Runs the posted functions, the due timers and the toast expiry; returns whether
    // anything ran.
    bool run_pending();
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
    friend class Driver;

    void dispatch(const Event& event);
    void handle_key(const Key& key);
    void handle_mouse(const MouseEvent& event);
    bool run_binding(const std::vector<Binding>& bindings, const Key& key, Screen* screen);
    bool expire_toasts();
    std::chrono::steady_clock::time_point next_deadline() const;
    void draw_frame(Canvas& canvas);

    // The loop first: the screens and their timers go before it does.
    EventLoop loop_;
    ScreenStack screens_{*this};
    Driver driver_{*this};
    std::string title_;
    std::string sub_title_;
    Texts texts_;
    bool busy_ = false;
    std::vector<Binding> bindings_;
    std::vector<Toast> toasts_;
    std::string terminal_bytes_;
    Header header_;
    Footer footer_;
    TermSize size_{min_width, min_height};
};

}  // namespace korvanta::tui
