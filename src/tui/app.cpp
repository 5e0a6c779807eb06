#include "tui/app.hpp"

namespace korvanta::tui {

struct App::Timer {};
struct App::Task {};
struct App::Mailbox {};

std::chrono::steady_clock::time_point SystemClock::now() const {
    return std::chrono::steady_clock::now();
}
std::chrono::system_clock::time_point SystemClock::wall_now() const {
    return std::chrono::system_clock::now();
}
FakeClock::FakeClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}
std::chrono::steady_clock::time_point FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}
std::chrono::system_clock::time_point FakeClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}
void FakeClock::advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

App::App(std::string title, std::shared_ptr<Clock> clock)
    : title_(std::move(title)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}
App::~App() = default;
void App::set_busy(bool busy) {
    busy_ = busy;
}
Screen& App::push_screen(std::unique_ptr<Screen> screen) {
    screen->app_ = this;
    screens_.push_back(std::move(screen));
    screens_.back()->on_mount();
    return *screens_.back();
}
void App::pop_screen() {
    if (screens_.size() > 1) {
        screens_.pop_back();
    }
}
Screen* App::top_screen() const {
    return screens_.empty() ? nullptr : screens_.back().get();
}
void App::bind(Key key, std::string action, std::string label, bool shown,
               std::function<void()> handler) {
    bindings_.push_back(
        Binding{key, std::move(action), std::move(label), shown, std::move(handler)});
}
bool App::run_action(std::string_view action) {
    if (action == "quit") {
        quit();
        return true;
    }
    return false;
}
void App::notify(std::string text, Severity severity) {
    toasts_.push_back(Toast{std::move(text), severity, clock_->now() + toast_lifetime});
}
TimerId App::set_interval(std::chrono::milliseconds, std::function<void()>) {
    return next_timer_++;
}
TimerId App::set_timeout(std::chrono::milliseconds, std::function<void()>) {
    return next_timer_++;
}
void App::cancel_timer(TimerId) {}
void App::post(std::function<void()>) {}
void App::run_exclusive(std::string, std::function<void(std::stop_token)>,
                        std::function<void(TaskOutcome)>) {}
bool App::task_running(std::string_view) const {
    return false;
}
void App::on_quit(std::function<void()> hook) {
    quit_hooks_.push_back(std::move(hook));
}
void App::quit(int status) {
    quit_requested_ = true;
    exit_status_ = status;
}
int App::run() {
    return 0;
}
int App::run(Terminal&) {
    return 0;
}
void App::feed(const Key&) {}
void App::feed(const MouseEvent&) {}
bool App::run_pending() {
    return false;
}
void App::advance(std::chrono::milliseconds) {}
bool App::run_until(const std::function<bool()>& pred, std::chrono::milliseconds) {
    return pred();
}
Canvas App::render(int width, int height) {
    return Canvas(width, height);
}

}  // namespace korvanta::tui
