#include "tui/app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <stdexcept>

#include "tui/ncurses_terminal.hpp"
#include "tui/text.hpp"

namespace korvanta::tui {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// --- clocks ---

steady_clock::time_point SystemClock::now() const {
    return steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::wall_now() const {
    return std::chrono::system_clock::now();
}

FakeClock::FakeClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}

steady_clock::time_point FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void FakeClock::advance(steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// --- the parts ---

struct App::Timer {
    steady_clock::time_point due;
    milliseconds period;  // zero: once
    std::function<void()> fn;
};

// Functions posted to the interface thread. Shared with the task threads, so a thread that
// outlives the application posts into a closed box instead of freed memory.
struct App::Mailbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool closed = false;
    int fd = -1;  // an eventfd the loop polls

    Mailbox() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Mailbox() {
        if (fd >= 0) {
            close(fd);
        }
    }
    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex);
            if (closed) {
                return;
            }
            queue.push_back(std::move(fn));
        }
        changed.notify_all();
        if (fd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = write(fd, &one, sizeof one);
        }
    }
    std::deque<std::function<void()>> take() {
        std::lock_guard lock(mutex);
        if (fd >= 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = read(fd, &count, sizeof count);
        }
        return std::exchange(queue, {});
    }
};

struct App::Task {
    std::string group;
    std::function<void(TaskOutcome)> done;
    std::jthread thread;
    std::atomic<bool> ended{false};  // the work has returned; the thread is about to end
};

namespace {

// The write end of the pipe the signal handlers write to while a loop runs.
std::atomic<int> g_signal_fd{-1};

extern "C" void on_exit_signal(int signo) {
    const int fd = g_signal_fd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] auto n = write(fd, &byte, 1);
    }
}

constexpr int EXIT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr milliseconds SPINNER_PERIOD{100};
// Quitting never waits long for a worker that does not notice its stop in time.
constexpr auto JOIN_GRACE = milliseconds(500);

// Installs the exit-signal handlers for a loop's lifetime and puts the old ones back after.
class SignalPipe {
  public:
    SignalPipe() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        g_signal_fd.store(fds_[1]);
        for (std::size_t i = 0; i < std::size(EXIT_SIGNALS); ++i) {
            struct sigaction sa {};
            sa.sa_handler = on_exit_signal;
            sigemptyset(&sa.sa_mask);
            sigaction(EXIT_SIGNALS[i], &sa, &old_[i]);
        }
    }
    ~SignalPipe() {
        if (fds_[0] < 0) {
            return;
        }
        for (std::size_t i = 0; i < std::size(EXIT_SIGNALS); ++i) {
            sigaction(EXIT_SIGNALS[i], &old_[i], nullptr);
        }
        g_signal_fd.store(-1);
        close(fds_[0]);
        close(fds_[1]);
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    int read_fd() const { return fds_[0]; }
    // The first signal that arrived, or 0.
    int take() const {
        unsigned char byte = 0;
        return fds_[0] >= 0 && read(fds_[0], &byte, 1) == 1 ? byte : 0;
    }

  private:
    int fds_[2] = {-1, -1};
    struct sigaction old_[std::size(EXIT_SIGNALS)]{};
};

}  // namespace

// --- the application ---

App::App(std::string title, std::shared_ptr<Clock> clock)
    : title_(std::move(title)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      mailbox_(std::make_shared<Mailbox>()) {
    bind(Key::chr(U'q'), "quit", "Выход", false);
}

App::~App() {
    stop_and_join_tasks();
}

void App::set_busy(bool busy) {
    busy_ = busy;
}

Screen& App::push_screen(std::unique_ptr<Screen> screen) {
    if (!screen) {
        throw std::invalid_argument("push_screen: no screen");
    }
    screen->app_ = this;
    screens_.push_back(std::move(screen));
    Screen& top = *screens_.back();
    if (!top.mounted_) {
        top.mounted_ = true;
        top.on_mount();
    }
    if (top.focused() == nullptr) {
        const auto chain = top.focus_chain();
        if (!chain.empty()) {
            top.set_focus(chain.front());
        }
    }
    return top;
}

void App::pop_screen() {
    if (screens_.size() <= 1) {
        return;
    }
    // The screen may be running the handler that popped it: it is destroyed later.
    retired_.push_back(std::move(screens_.back()));
    screens_.pop_back();
    screens_.back()->on_resume();
}

Screen* App::top_screen() const {
    return screens_.empty() ? nullptr : screens_.back().get();
}

void App::bind(Key key, std::string action, std::string label, bool shown,
               std::function<void()> handler) {
    // A later binding of the same key replaces the earlier one (so an application can take
    // over the default `q`).
    std::erase_if(bindings_, [&](const Binding& b) { return b.key == key; });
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

TimerId App::set_interval(milliseconds period, std::function<void()> fn) {
    period = std::max(period, milliseconds(1));
    const TimerId id = next_timer_++;
    timers_.emplace(id,
                    std::make_unique<Timer>(Timer{clock_->now() + period, period, std::move(fn)}));
    return id;
}

TimerId App::set_timeout(milliseconds delay, std::function<void()> fn) {
    const TimerId id = next_timer_++;
    timers_.emplace(id,
                    std::make_unique<Timer>(Timer{clock_->now() + std::max(delay, milliseconds(0)),
                                                  milliseconds(0), std::move(fn)}));
    return id;
}

void App::cancel_timer(TimerId id) {
    timers_.erase(id);
}

void App::post(std::function<void()> fn) {
    mailbox_->post(std::move(fn));
}

void App::run_exclusive(std::string group, std::function<void(std::stop_token)> work,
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
    task->thread = std::jthread(
        [this, weak, mailbox = mailbox_, work = std::move(work)](std::stop_token stop) {
            TaskOutcome outcome;
            try {
                work(stop);
            } catch (const std::exception& e) {
                outcome = TaskOutcome{TaskOutcome::Kind::Failed, e.what()};
            } catch (...) {
                // Cancellation has its own exception type outside std::exception.
                outcome = TaskOutcome{TaskOutcome::Kind::Failed, "неизвестная ошибка"};
            }
            if (stop.stop_requested()) {
                outcome = TaskOutcome{TaskOutcome::Kind::Cancelled, {}};
            }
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
}

void App::finish_task(const std::shared_ptr<Task>& task, const TaskOutcome& outcome) {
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

bool App::task_running(std::string_view group) const {
    auto it = current_tasks_.find(group);
    return it != current_tasks_.end() && !it->second->ended;
}

void App::on_quit(std::function<void()> hook) {
    quit_hooks_.push_back(std::move(hook));
}

void App::quit(int status) {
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

void App::shutdown() {
    quit(exit_status_);
    stop_and_join_tasks();
}

void App::stop_and_join_tasks() {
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

// --- what happens on the interface thread ---

bool App::run_posted() {
    auto fns = mailbox_->take();
    for (auto& fn : fns) {
        fn();
    }
    return !fns.empty();
}

bool App::run_due_timers() {
    const auto now = clock_->now();
    std::vector<std::pair<steady_clock::time_point, TimerId>> due;
    for (const auto& [id, t] : timers_) {
        if (t->due <= now) {
            due.emplace_back(t->due, id);
        }
    }
    std::sort(due.begin(), due.end());
    for (const auto& [when, id] : due) {
        auto it = timers_.find(id);
        if (it == timers_.end()) {
            continue;  // cancelled by an earlier tick
        }
        auto fn = it->second->fn;  // the tick may cancel its own timer
        if (it->second->period.count() > 0) {
            // Ticks missed while the loop was busy are not made up: one tick, then the next
            // period after now.
            auto& next = it->second->due;
            next += it->second->period;
            if (next <= now) {
                next = now + it->second->period;
            }
        } else {
            timers_.erase(it);
        }
        fn();
    }
    return !due.empty();
}

bool App::expire_toasts() {
    const auto now = clock_->now();
    return std::erase_if(toasts_, [&](const Toast& t) { return t.expires <= now; }) > 0;
}

bool App::run_pending() {
    bool any = false;
    // Posted functions may post more; a bounded number of rounds keeps a function that
    // always reposts from freezing the caller.
    for (int round = 0; round < 100; ++round) {
        const bool ran = run_posted() | run_due_timers() | expire_toasts();
        any = any || ran;
        if (!ran) {
            break;
        }
    }
    retired_.clear();
    return any;
}

steady_clock::time_point App::next_deadline() const {
    auto next = steady_clock::time_point::max();
    for (const auto& [id, t] : timers_) {
        next = std::min(next, t->due);
    }
    for (const auto& t : toasts_) {
        next = std::min(next, t.expires);
    }
    const auto now = clock_->now();
    if (!screens_.empty()) {
        // The header's clock shows seconds: wake at the next whole second of wall time.
        const auto wall = clock_->wall_now().time_since_epoch();
        const auto into = wall - std::chrono::floor<std::chrono::seconds>(wall);
        next = std::min(next, now + std::chrono::duration_cast<steady_clock::duration>(
                                        std::chrono::seconds(1) - into));
    }
    if (busy_) {
        next = std::min(next, now + SPINNER_PERIOD);
    }
    return next;
}

void App::handle_key(const Key& key) {
    Screen* screen = top_screen();
    if (screen != nullptr) {
        if (Widget* w = screen->focused(); w != nullptr && w->on_key(key)) {
            return;
        }
        if (key.code == Key::Code::Tab && !key.ctrl && !key.alt) {
            screen->focus_next();
            return;
        }
        if (key.code == Key::Code::BackTab) {
            screen->focus_previous();
            return;
        }
        if (run_binding(screen->bindings(), key, screen)) {
            return;
        }
    }
    run_binding(bindings_, key, nullptr);
}

bool App::run_binding(const std::vector<Binding>& bindings, const Key& key, Screen* screen) {
    for (const auto& b : bindings) {
        if (!key_matches(b.key, key)) {
            continue;
        }
        if (b.handler) {
            auto handler = b.handler;  // the handler may pop its own screen
            handler();
            return true;
        }
        const std::string action = b.action;
        return screen != nullptr ? screen->run_action(action) : run_action(action);
    }
    return false;
}

void App::handle_mouse(const MouseEvent& event) {
    Screen* screen = top_screen();
    if (screen == nullptr || size_.width < min_width || size_.height < min_height) {
        return;
    }
    Widget* w = screen->widget_at(event.x, event.y);
    if (w != nullptr &&
        (event.kind == MouseEvent::Kind::Press || event.kind == MouseEvent::Kind::Release)) {
        for (Widget* f = w; f != nullptr; f = f->parent()) {
            if (f->focusable()) {
                screen->set_focus(f);
                break;
            }
        }
    }
    for (; w != nullptr; w = w->parent()) {
        if (w->on_mouse(event)) {
            return;
        }
    }
}

void App::dispatch(const Event& event) {
    if (const auto* key = std::get_if<Key>(&event)) {
        handle_key(*key);
    } else if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
        handle_mouse(*mouse);
    } else if (const auto* resize = std::get_if<ResizeEvent>(&event)) {
        size_ = TermSize{resize->width, resize->height};
    }
}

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
    const auto deadline = steady_clock::now() + timeout;
    while (true) {
        run_pending();
        if (pred()) {
            return true;
        }
        std::unique_lock lock(mailbox_->mutex);
        if (!mailbox_->changed.wait_until(lock, deadline,
                                          [&] { return !mailbox_->queue.empty(); })) {
            lock.unlock();
            run_pending();
            return pred();
        }
    }
}

// Draws onto a blank canvas.
void App::draw_frame(Canvas& canvas) {
    const int w = canvas.width();
    const int h = canvas.height();
    canvas.reset_clip();
    if (w < min_width || h < min_height) {
        const std::string notice = "Окно слишком маленькое: нужно не менее " +
                                   std::to_string(min_width) + "×" + std::to_string(min_height) +
                                   ", сейчас " + std::to_string(w) + "×" + std::to_string(h);
        const auto lines = wrap(line(notice), std::max(1, w - 2));
        const int top = std::max(0, (h - static_cast<int>(lines.size())) / 2);
        for (int i = 0; i < static_cast<int>(lines.size()) && top + i < h; ++i) {
            const auto& l = lines[static_cast<std::size_t>(i)];
            const int lw = display_width(l);
            canvas.draw_line(std::max(0, (w - lw) / 2), top + i, l, w);
        }
        return;
    }
    Screen* screen = top_screen();
    header_.set_title(title_);
    header_.set_sub_title(sub_title_);
    header_.set_clock(Header::format_clock(clock_->wall_now()));
    header_.set_busy(busy_, static_cast<int>(clock_->now().time_since_epoch() / SPINNER_PERIOD));
    header_.layout(Rect{0, 0, w, 1});
    header_.draw(canvas);

    std::vector<FooterItem> items;
    if (screen != nullptr) {
        for (const auto& b : screen->bindings()) {
            if (b.shown) {
                items.push_back(FooterItem{b.key, b.label});
            }
        }
    }
    for (const auto& b : bindings_) {
        if (b.shown) {
            items.push_back(FooterItem{b.key, b.label});
        }
    }
    footer_.set_items(std::move(items));
    footer_.layout(Rect{0, h - 1, w, 1});
    footer_.draw(canvas);

    const Rect body{0, 1, w, h - 2};
    if (screen != nullptr) {
        screen->on_layout(w, h);
        screen->layout(body, h);
        canvas.set_clip(body);
        screen->draw(canvas);
        canvas.reset_clip();
    }
    draw_toasts(canvas, body, toasts_);
}

Canvas App::render(int width, int height) {
    size_ = TermSize{std::max(0, width), std::max(0, height)};
    Canvas canvas(size_.width, size_.height);
    draw_frame(canvas);
    return canvas;
}

int App::run() {
    choose_ctype_locale();
    NcursesTerminal terminal;
    return run(terminal);
}

int App::run(Terminal& terminal) {
    SignalPipe signals;
    int signal_status = 0;
    try {
        terminal.start();
        on_start();
        size_ = terminal.size();
        Canvas shown;
        bool dirty = true;
        while (!quit_requested_) {
            if (dirty) {
                const auto ts = terminal.size();
                Canvas frame = render(ts.width, ts.height);
                if (!(frame == shown)) {
                    terminal.present(frame);
                    shown = std::move(frame);
                }
                dirty = false;
            }
            // Sleep until input, a post, a signal or the next deadline; nothing else wakes us.
            const auto deadline = next_deadline();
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
            // The terminal is drained after every wake-up: a resize arrives as EINTR, and
            // ncurses may hold keys read ahead while the descriptor is quiet.
            for (const auto& event : terminal.read_events()) {
                dispatch(event);
                dirty = true;
            }
            if (run_pending()) {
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
