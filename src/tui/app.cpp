/*
 * Connects the event loop to the screens and draws the frame. run() gives the loop its hooks:
 * dispatch routes input to the top screen's widgets and then to key bindings, run_pending works
 * off posts, timers and toast expiry, and the draw hook renders a whole new canvas, presenting it
 * only if it differs from the one shown or bytes are queued. Handlers change state such as busy_
 * and toasts_, and the next frame picks it up. render also records the size that handle_mouse
 * checks.
 */
#include "tui/app.hpp"

#include <algorithm>
#include <utility>

#include "tui/cells.hpp"
#include "tui/ncurses_terminal.hpp"

namespace korvanta::tui {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Serves both as the wake-up interval in next_deadline and as the divisor for the spinner's frame
// number in draw_frame, so each wake-up lands on a new frame.
constexpr milliseconds SPINNER_PERIOD{100};

}  // namespace

// --- the application ---

App::App(std::string title, std::shared_ptr<Clock> clock)
    : loop_(std::move(clock)), title_(std::move(title)) {}

App::~App() {
    // Before the screens go: a task still running may be using one of them.
    loop_.stop_tasks();
}

// The busy and unknown-failure words are handed on here, while too_small and freshness are looked
// up at each frame. The terminal words are read once in run(), so they must be set before it.
void App::set_texts(Texts texts) {
    texts_ = std::move(texts);
    header_.set_busy_text(texts_.busy);
    loop_.set_unknown_failure(texts_.unknown_failure);
}

void App::set_busy(bool busy) {
    busy_ = busy;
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
    toasts_.push_back(Toast{std::move(text), severity, clock().now() + toast_lifetime});
}

// --- what happens on the interface thread ---

bool App::expire_toasts() {
    const auto now = clock().now();
    // A toast goes at the very instant it expires. next_deadline wakes the loop for exactly that
    // time, and a strict comparison would leave the toast in place and the deadline already due.
    return std::erase_if(toasts_, [&](const Toast& t) { return t.expires <= now; }) > 0;
}

bool App::run_pending() {
    bool any = false;
    // Posted functions may post more; a bounded number of rounds keeps a function that
    // always reposts from freezing the caller.
    for (int round = 0; round < 100; ++round) {
        // Each of the three runs in every round, whatever the others found.
        const bool posted = loop_.run_posted();
        const bool timed = loop_.run_due_timers();
        const bool expired = expire_toasts();
        const bool ran = posted || timed || expired;
        any = any || ran;
        if (!ran) {
            break;
        }
    }
    // Popped screens are released only after the rounds, so a function run in any of them can
    // still use the screen it popped.
    screens_.clear_retired();
    return any;
}

// Gives the earliest moment the picture changes without input, or time_point::max() if there is
// none. The loop's own timers are not counted here.
steady_clock::time_point App::next_deadline() const {
    auto next = steady_clock::time_point::max();
    for (const auto& t : toasts_) {
        next = std::min(next, t.expires);
    }
    const auto now = clock().now();
    if (!screens_.empty()) {
        // The header's clock shows seconds: wake at the next whole second of wall time.
        const auto wall = clock().wall_now().time_since_epoch();
        const auto into = wall - std::chrono::floor<std::chrono::seconds>(wall);
        // The remainder of the wall-clock second is added to the steady clock's now, because
        // deadlines are steady times. At 12:00:07.300 `into` is 300 ms, so the wake-up is 700 ms
        // away; exactly on a second it is a full second away.
        next = std::min(next, now + std::chrono::duration_cast<steady_clock::duration>(
                                        std::chrono::seconds(1) - into));
    }
    if (busy_) {
        next = std::min(next, now + SPINNER_PERIOD);
    }
    return next;
}

// The focused widget comes first, so it can keep even Tab for itself. Then come focus movement,
// the screen's bindings and the application's, each tried only if the one before did not take the
// key.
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

// The first matching binding decides. If it has no handler and run_action does not know its
// action, the result is false without trying later entries, and handle_key goes on from the
// screen's list to the application's.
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
        // Copied because the action may rebind keys and so destroy the entry that holds the name.
        // For the same reason `b` is not touched after either call.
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
        // Focus moves to the nearest focusable widget at or above the one hit, before that widget
        // sees the event. If there is none, the focus stays where it was.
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
        // Centres the notice: 2 lines on 10 rows start at row 4. With more lines than rows it
        // starts at row 0 and the loop drops the rest.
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
    header_.set_clock(Header::format_clock(clock().wall_now()));
    // The frame number comes from the clock, not from a count of draws, so extra draws do not
    // speed up the spinner: 12,345 ms gives 123, and 124 follows at 12,400 ms.
    header_.set_busy(busy_, static_cast<int>(clock().now().time_since_epoch() / SPINNER_PERIOD));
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
    // An empty freshness function must not be called, as std::function would throw, so it is
    // tested along with the fetch time.
    const bool fetched = screen != nullptr && screen->fetched_at() && texts_.freshness;
    footer_.set_note(fetched ? texts_.freshness(*screen->fetched_at(), clock().wall_now())
                             : std::string());
    footer_.layout(Rect{0, h - 1, w, 1});
    footer_.draw(canvas);

    // The rows between header and footer: at a height of 24, rows 1 to 22. The clip set below
    // keeps the screen from drawing over either bar, and the toasts come last so that they lie on
    // top.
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

void App::notify_terminal(std::string bytes) {
    terminal_bytes_.append(bytes);
}

int App::run() {
    // ncurses expects the locale to be set before it is initialised, so this comes before the
    // terminal is created.
    choose_ctype_locale();
    NcursesTerminal terminal(texts_.terminal);
    return run(terminal);
}

int App::run(Terminal& terminal) {
    ShownFrame shown;
    LoopHooks hooks;
    hooks.started = [&] {
        on_start();
        size_ = terminal.size();
    };
    hooks.draw = [&] {
        // Whatever queued bytes for the terminal itself did so on this thread, in an event,
        // a post or a timer, each of which draws next: they go out after this frame, which
        // is presented even unchanged so that they never wait for the clock's next second.
        if (!terminal_bytes_.empty()) {
            terminal.queue_bytes(std::exchange(terminal_bytes_, std::string{}));
        }
        const auto ts = terminal.size();
        Canvas frame = render(ts.width, ts.height);
        if (!shown.same(frame) || terminal.has_queued_bytes()) {
            terminal.present(frame);
            shown.keep(frame);
        }
    };
    hooks.deadline = [this] { return next_deadline(); };
    hooks.dispatch = [this](const Event& event) { dispatch(event); };
    hooks.run_pending = [this] { return run_pending(); };
    return loop_.run(terminal, hooks);
}

}  // namespace korvanta::tui
