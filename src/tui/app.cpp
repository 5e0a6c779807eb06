#include "tui/app.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "tui/cells.hpp"
#include "tui/mailbox.hpp"
#include "tui/ncurses_terminal.hpp"
#include "tui/signal_pipe.hpp"
#include "tui/timer.hpp"

namespace korvanta::tui {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr milliseconds SPINNER_PERIOD{100};

}  // namespace

// --- the application ---

App::App(std::string title, std::shared_ptr<Clock> clock)
    : title_(std::move(title)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      mailbox_(std::make_shared<Mailbox>()) {}

App::~App() {
    stop_and_join_tasks();
}

void App::set_texts(Texts texts) {
    texts_ = std::move(texts);
    header_.set_busy_text(texts_.busy);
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
    // A later binding of the same key replaces the earlier one.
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

// --- what happens on the interface thread ---

bool App::expire_toasts() {
    const auto now = clock_->now();
    return std::erase_if(toasts_, [&](const Toast& t) { return t.expires <= now; }) > 0;
}

bool App::run_pending() {
    bool any = false;
    // Posted functions may post more; a bounded number of rounds keeps a function that
    // always reposts from freezing the caller.
    for (int round = 0; round < 100; ++round) {
        // Each of the three runs in every round, whatever the others found.
        const bool posted = run_posted();
        const bool timed = run_due_timers();
        const bool expired = expire_toasts();
        const bool ran = posted || timed || expired;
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

// Draws onto a blank canvas.
void App::draw_frame(Canvas& canvas) {
    const int w = canvas.width();
    const int h = canvas.height();
    canvas.reset_clip();
    if (w < min_width || h < min_height) {
        const std::string notice =
            texts_.too_small ? texts_.too_small(TermSize{min_width, min_height}, TermSize{w, h})
                             : std::string();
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
    const bool fetched = screen != nullptr && screen->fetched_at() && texts_.freshness;
    footer_.set_note(fetched ? texts_.freshness(*screen->fetched_at(), clock_->wall_now())
                             : std::string());
    footer_.layout(Rect{0, h - 1, w, 1});
    footer_.draw(canvas);

    const Rect body{0, 1, w, h - 2};
    if (screen != nullptr) {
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
    NcursesTerminal terminal(texts_.terminal);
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
