// The application driven without a terminal: key dispatch, focus, screens, timers on a fake
// clock, posts from other threads, exclusive background tasks, and the loop on a headless
// terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "app_set_up.hpp"
#include "tui/tui.hpp"

namespace korvanta::tui {
namespace {

using namespace std::chrono_literals;

// A form that logs what reaches it, so tests can compare the log with the keys and clicks they fed
// in. Button presses are stored with the prefix "pressed ", which keeps them apart from actions
// started by a key binding.
class FormScreen : public Screen {
  public:
    FormScreen() {
        // The order of creation is the Tab order the tests rely on: input, save, clear. The
        // buttons sit one level deeper, inside the row, and focus still has to reach them.
        input = &emplace<IntInput>("60", "interval-input");
        auto& row = emplace<Horizontal>("actions");
        save = &row.emplace<Button>("Сохранить", "save", Button::Variant::Primary);
        clear = &row.emplace<Button>("Очистить", "clear");
        // Escape carries its own callback, while "refresh" has none and so arrives in run_action
        // by name. That is why only refresh leaves an entry in the log.
        bind(Key::named(Key::Code::Escape), "back", "Назад", true, [this] { app().pop_screen(); });
        bind(Key::chr(U'r'), "refresh", "Обновить");
    }
    bool run_action(std::string_view action) override {
        actions.emplace_back(action);
        return true;
    }
    void on_resume() override { ++resumed; }
    void on_button_pressed(Button& b) override { actions.push_back("pressed " + b.id()); }

    IntInput* input;
    Button* save;
    Button* clear;
    std::vector<std::string> actions;
    int resumed = 0;
};

// Member order matters here: app is initialized from clock, so clock must be declared first. The
// constructor body runs after both exist and adds the words and the q binding. Tests move time by
// hand through app.advance.
struct AppFixture : ::testing::Test {
    AppFixture() { set_up(app); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    App app{"Korvanta ML Tokens", clock};
};

// While the number field has focus it consumes characters it refuses, so q, й and r neither quit
// nor refresh, and only the 5 changes "60" to "605". Once Tab moves focus to a button, the same
// keys reach the bindings, and й quits because it shares a key with q.
TEST_F(AppFixture, FocusedFieldKeepsItsCharactersThenBindingsAnswer) {
    auto& form = static_cast<FormScreen&>(app.push_screen(std::make_unique<FormScreen>()));
    EXPECT_EQ(form.focused(), form.input);  // the first focusable element

    app.feed(Key::chr(U'q'));  // refused by the field, and taken: no quit
    app.feed(Key::chr(U'й'));
    app.feed(Key::chr(U'r'));
    app.feed(Key::chr(U'5'));
    EXPECT_FALSE(app.quitting());
    EXPECT_EQ(form.input->value(), "605");
    EXPECT_TRUE(form.actions.empty());

    app.feed(Key::named(Key::Code::Tab));
    EXPECT_EQ(form.focused(), form.save);
    app.feed(Key::chr(U'к'));  // r on the Russian layout
    app.feed(Key::chr(U'r'));
    EXPECT_EQ(form.actions, (std::vector<std::string>{"refresh", "refresh"}));
    app.feed(Key::chr(U'й'));  // q on the Russian layout
    EXPECT_TRUE(app.quitting());
    EXPECT_EQ(app.exit_status(), 0);
}

TEST_F(AppFixture, TabOrderWrapsBothWays) {
    auto& form = static_cast<FormScreen&>(app.push_screen(std::make_unique<FormScreen>()));
    // Starting from the input, Tab visits save, clear, wraps to input and ends on save. Two steps
    // back then go to input and, wrapping the other way, to clear, which Enter presses.
    const std::vector<Widget*> forward{form.save, form.clear, form.input, form.save};
    for (Widget* expected : forward) {
        app.feed(Key::named(Key::Code::Tab));
        EXPECT_EQ(form.focused(), expected);
    }
    app.feed(Key::named(Key::Code::BackTab));
    app.feed(Key::named(Key::Code::BackTab));
    EXPECT_EQ(form.focused(), form.clear);
    app.feed(Key::named(Key::Code::Enter));
    EXPECT_EQ(form.actions, (std::vector<std::string>{"pressed clear"}));
}

TEST_F(AppFixture, ClickFocusesAndPresses) {
    auto& form = static_cast<FormScreen&>(app.push_screen(std::make_unique<FormScreen>()));
    // The form needs a layout before rect() says where the button is, so the render has to come
    // first. One cell in from the corner lies within the button.
    app.render(80, 24);
    const Rect r = form.clear->rect();
    app.feed(MouseEvent{r.x + 1, r.y + 1, MouseEvent::Kind::Press});
    EXPECT_EQ(form.focused(), form.clear);
    // The press only moves the focus; the action waits for the release over the same button.
    EXPECT_TRUE(form.actions.empty());
    app.feed(MouseEvent{r.x + 1, r.y + 1, MouseEvent::Kind::Release});
    EXPECT_EQ(form.actions, (std::vector<std::string>{"pressed clear"}));
}

TEST_F(AppFixture, ScreenStackFooterAndEscape) {
    // The reference stays usable while the second form lies on top, because the app keeps the
    // covered screen. Its resumed count is 1 at the end, so only the return to the top counts as
    // resuming, not the first push.
    auto& bottom = static_cast<FormScreen&>(app.push_screen(std::make_unique<FormScreen>()));
    app.push_screen(std::make_unique<FormScreen>());
    EXPECT_EQ(app.screen_count(), 2u);
    const Canvas c = app.render(80, 24);
    EXPECT_EQ(c.row_text(23), " Esc Назад  r Обновить");  // q is not listed
    app.feed(Key::named(Key::Code::Escape));              // pops itself from its own handler
    EXPECT_EQ(app.screen_count(), 1u);
    EXPECT_EQ(bottom.resumed, 1);
    app.pop_screen();  // never the last one
    EXPECT_EQ(app.screen_count(), 1u);
}

// At 24 rows the header is row 0, the body starts at row 1 and the footer is row 23. The single
// toast takes the three rows above the footer: border on 20, text on 21, border on 22.
TEST_F(AppFixture, FrameHasHeaderBodyFooterAndToasts) {
    app.set_sub_title("online · —");
    auto s = std::make_unique<Screen>();
    s->emplace<Static>("hello").set_text("Привет");
    app.push_screen(std::move(s));
    app.notify("Ошибка обновления: нет связи", Severity::Error);
    const Canvas c = app.render(80, 24);
    EXPECT_NE(c.row_text(0).find("Korvanta ML Tokens — online · —"), std::string::npos);
    // The clock is plain ASCII, so its eight characters are the last eight bytes of the row even
    // though the title before it is not ASCII.
    EXPECT_EQ(c.row_text(0).substr(c.row_text(0).size() - 8), "00:00:00");
    EXPECT_EQ(c.row_text(1), "Привет");
    EXPECT_NE(c.row_text(21).find("│ Ошибка обновления: нет связи │"), std::string::npos)
        << c.to_text();
    EXPECT_TRUE(c.row_text(22).ends_with("─╯")) << c.row_text(22);  // above the footer
}

// Drawn unchanged, a zero-width character would make this key name look like "prodkey". Each one
// has to occupy a visible cell as U+FFFD instead.
TEST_F(AppFixture, InvisibleCharactersInAToastShow) {
    app.push_screen(std::make_unique<Screen>());
    app.notify("Ключ prod\u200Bkey\uFEFF отозван", Severity::Error);
    const Canvas c = app.render(80, 24);
    EXPECT_NE(c.to_text().find("Ключ prod\uFFFDkey\uFFFD отозван"), std::string::npos)
        << c.to_text();
}

TEST_F(AppFixture, TooSmallNoticeReplacesTheScreen) {
    app.push_screen(std::make_unique<FormScreen>());
    const Canvas c = app.render(70, 20);
    EXPECT_NE(c.to_text().find("Тесно: надо 80×24, есть 70×20"), std::string::npos) << c.to_text();
    EXPECT_EQ(c.to_text().find("Сохранить"), std::string::npos);
    // The sizes cover the degenerate 1×1 and 0×0 and then miss the 80×24 minimum by one column and
    // by one row. The canvas must still have the width asked for, even when the notice cannot fit.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{0, 0}, std::pair{79, 24}, std::pair{80, 23}}) {
        const Canvas tiny = app.render(w, h);
        EXPECT_EQ(tiny.width(), w);
        EXPECT_EQ(tiny.to_text().find("Сохранить"), std::string::npos);
    }
    // The same app shows the form again at full size, so the notice does not outlast the small
    // terminal.
    EXPECT_NE(app.render(80, 24).to_text().find("Сохранить"), std::string::npos);
}

// In fake time, the interval is silent at 59 s and fires at 60 s and 120 s. The jump to 420 s
// spans five periods yet adds a single tick. The timeout fires once, within the first step, and
// never again.
TEST_F(AppFixture, IntervalTimersOnTheFakeClock) {
    int ticks = 0;
    int once = 0;
    const TimerId id = app.set_interval(60s, [&] { ++ticks; });
    app.set_timeout(10s, [&] { ++once; });
    app.advance(59s);
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(once, 1);
    app.advance(1s);
    EXPECT_EQ(ticks, 1);
    app.advance(60s);
    EXPECT_EQ(ticks, 2);
    app.advance(300s);  // missed ticks are not made up
    EXPECT_EQ(ticks, 3);
    app.cancel_timer(id);
    app.advance(600s);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(once, 1);
}

// The first toast is due at 5 s and the second, raised at 4 s, at 9 s. The steps land exactly on
// those times, so a toast must be gone at its deadline and not just after it.
TEST_F(AppFixture, ToastsExpireAfterFiveSeconds) {
    app.notify("Настройки сохранены");
    app.advance(4s);
    app.notify("Кэш очищен: удалено записей: 0");
    EXPECT_EQ(app.toasts().size(), 2u);
    app.advance(1s);
    ASSERT_EQ(app.toasts().size(), 1u);
    EXPECT_EQ(app.toasts()[0].text, "Кэш очищен: удалено записей: 0");
    app.advance(4s);
    EXPECT_TRUE(app.toasts().empty());
}

TEST_F(AppFixture, PostFromAnotherThreadRunsOnTheInterfaceThread) {
    // run_until runs posted work on the calling thread, so this thread plays the interface thread.
    // A default-constructed id stands for no thread, which makes it usable as the "not run yet"
    // value.
    const auto ui = std::this_thread::get_id();
    std::thread::id ran_on;
    std::thread worker([&] { app.post([&] { ran_on = std::this_thread::get_id(); }); });
    EXPECT_TRUE(app.run_until([&] { return ran_on != std::thread::id{}; }));
    worker.join();
    EXPECT_EQ(ran_on, ui);
}

// Work that blocks until its stop is requested or it is released.
struct Gate {
    std::mutex m;
    std::condition_variable_any cv;
    bool open = false;
    // condition_variable_any is needed because its wait accepts a stop_token and wakes on a stop
    // request without a notify. The result is false whenever a stop was requested, even if the
    // gate is open as well.
    bool wait(std::stop_token st) {
        std::unique_lock lock(m);
        cv.wait(lock, st, [&] { return open; });
        return !st.stop_requested();
    }
    void release() {
        {
            // Setting the flag under the mutex prevents a lost wake-up: a waiter cannot check it,
            // see false and miss the notification before it goes to sleep. The inner scope unlocks
            // before notify_all, so the woken thread need not wait for the lock.
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

TEST_F(AppFixture, ExclusiveGroupCancelsTheOlderTaskAndDropsItsResult) {
    Gate first_gate;
    Gate second_gate;
    std::vector<std::string> log;
    std::string shown;

    auto start = [&](Gate& gate, std::string result) {
        // The worker and the completion callback share ownership of the result, so it outlives
        // whichever of them ends first. The gate is captured by reference and must outlive the
        // task.
        auto out = std::make_shared<std::string>();
        app.run_exclusive(
            "refresh",
            [&gate, out, result](std::stop_token st) {
                gate.wait(st);
                *out = result;  // produced even when cancelled: the app must drop it
            },
            [&, out, result](TaskOutcome o) {
                log.push_back(result + (o.finished()    ? " finished"
                                        : o.cancelled() ? " cancelled"
                                                        : " failed"));
                if (o.finished()) {
                    shown = *out;
                }
            });
    };
    // Nobody releases the first gate, so the first task can end only through the stop request that
    // the second start makes. The second gate is still closed at that point, which guarantees that
    // the first log entry belongs to the first task.
    start(first_gate, "first");
    EXPECT_TRUE(app.task_running("refresh"));
    start(second_gate, "second");  // requests stop on the first, does not wait for it
    EXPECT_TRUE(app.task_running("refresh"));
    ASSERT_TRUE(app.run_until([&] { return log.size() == 1; }));
    EXPECT_EQ(log[0], "first cancelled");
    EXPECT_TRUE(app.task_running("refresh"));  // the second still runs
    EXPECT_EQ(shown, "");

    second_gate.release();
    ASSERT_TRUE(app.run_until([&] { return log.size() == 2; }));
    EXPECT_EQ(log[1], "second finished");
    EXPECT_EQ(shown, "second");
    EXPECT_FALSE(app.task_running("refresh"));
}

struct CancelledError {};  // like the program's cancellation: not a std::exception

TEST_F(AppFixture, TaskFailuresAndCancellationExceptions) {
    std::vector<TaskOutcome> outcomes;
    // Groups "a" and "b" are independent, so starting b does not cancel a. Task b blocks until
    // something stops it, and therefore the first outcome to arrive has to be a's failure.
    app.run_exclusive(
        "a", [](std::stop_token) { throw std::runtime_error("Сервис недоступен"); },
        [&](TaskOutcome o) { outcomes.push_back(o); });
    app.run_exclusive(
        "b",
        [](std::stop_token st) {
            // The gate is local and nobody can open it, so the wait returns only on a stop
            // request. The exception that follows must then count as a cancellation, not as a
            // failure.
            Gate g;
            g.wait(st);
            throw CancelledError{};
        },
        [&](TaskOutcome o) { outcomes.push_back(o); });
    ASSERT_TRUE(app.run_until([&] { return outcomes.size() == 1; }));
    EXPECT_TRUE(outcomes[0].failed());
    EXPECT_EQ(outcomes[0].message, "Сервис недоступен");
    app.run_exclusive(
        "b", [](std::stop_token) {}, [&](TaskOutcome o) { outcomes.push_back(o); });
    ASSERT_TRUE(app.run_until([&] { return outcomes.size() == 3; }));
    // The cancelled b and its replacement may report in either order, so the checks ask only that
    // one of the two was cancelled and one finished.
    EXPECT_TRUE(outcomes[1].cancelled() || outcomes[2].cancelled());
    EXPECT_TRUE(outcomes[1].finished() || outcomes[2].finished());
}

// Ctrl-C, SIGTERM, a hang-up and a resize wake the loop's poll only when they reach its thread:
// a task's thread starts with them blocked, and the thread that started it keeps its own mask.
TEST_F(AppFixture, ATasksThreadLeavesTheExitSignalsAndTheResizeToTheLoop) {
    std::vector<int> blocked_in_task;
    bool ended = false;
    app.run_exclusive(
        "signals",
        [&](std::stop_token) {
            sigset_t mask;
            // With a null new set, pthread_sigmask changes nothing and just writes out the calling
            // thread's current mask.
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) {
                if (sigismember(&mask, signo) == 1) {
                    blocked_in_task.push_back(signo);
                }
            }
        },
        [&](TaskOutcome) { ended = true; });
    // The vector is filled on the task's thread and read here only after the completion callback
    // has run, so the two accesses do not overlap.
    ASSERT_TRUE(app.run_until([&] { return ended; }));
    EXPECT_EQ(blocked_in_task, (std::vector<int>{SIGINT, SIGTERM, SIGHUP, SIGWINCH}));
    sigset_t here;
    pthread_sigmask(SIG_BLOCK, nullptr, &here);
    EXPECT_EQ(sigismember(&here, SIGINT), 0);
    EXPECT_EQ(sigismember(&here, SIGWINCH), 0);
}

// Hooks run inside quit() itself, as the check before shutdown() shows. By the time shutdown()
// returns the task has seen its stop request and ended, while its completion callback is dropped.
// The stopped flag is atomic because the task's thread writes it.
TEST_F(AppFixture, QuitStopsTasksAndRunsHooks) {
    std::atomic<bool> stopped{false};
    bool hook_ran = false;
    bool done_called = false;
    app.on_quit([&] { hook_ran = true; });
    app.run_exclusive(
        "refresh",
        [&](std::stop_token st) {
            Gate g;
            g.wait(st);
            stopped = true;
        },
        [&](TaskOutcome) { done_called = true; });
    app.quit(0);
    EXPECT_TRUE(hook_ran);
    app.shutdown();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(done_called);  // the application is ending
}

TEST(TuiAppLoop, RunsOnAHeadlessTerminalUntilQuit) {
    HeadlessTerminal term(80, 24);
    App app("T");
    auto s = std::make_unique<Screen>();
    s->emplace<Static>("x").set_text("ready");
    app.push_screen(std::move(s));
    std::thread worker;
    // Work posted before run() waits in the queue and executes once the loop has started. The
    // worker is assigned inside the loop and joined after run() returns, when its post has already
    // delivered the 7.
    app.post([&] {
        // Runs inside the loop: a key, then a post from another thread that ends it.
        term.push(Key::chr(U'x'));
        worker = std::thread([&] { app.post([&] { app.quit(7); }); });
    });
    EXPECT_EQ(app.run(term), 7);
    worker.join();
    EXPECT_FALSE(term.started());  // restored
    EXPECT_GE(term.frames(), 1);
    EXPECT_EQ(term.last().row_text(1), "ready");
}

// Quits once it has been laid out at a given width.
class QuitAtWidth : public Screen {
  public:
    explicit QuitAtWidth(int w) { emplace<Probe>(w); }

  private:
    struct Probe : Widget {
        explicit Probe(int w) : width(w) {}
        void layout(Rect outer) override {
            // The base layout goes first so the widget has its rectangle even on the pass that
            // asks to quit. At other widths the loop simply carries on.
            Widget::layout(outer);
            if (outer.w == width) {
                app()->quit();
            }
        }
        int width;
    };
};

// The loop starts at 100 columns, and only a layout at 90 quits it, so run() returning at all
// proves that the event led to a new layout. The last frame must have the new size too, although
// quitting was requested during its layout.
TEST(TuiAppLoop, ResizeRedrawsAtTheNewSize) {
    HeadlessTerminal term(100, 30);
    App app("T");
    app.push_screen(std::make_unique<QuitAtWidth>(90));
    app.post([&] { term.push(ResizeEvent{90, 25}); });
    EXPECT_EQ(app.run(term), 0);
    EXPECT_EQ(term.last().width(), 90);
    EXPECT_EQ(term.last().height(), 25);
}

TEST(TuiAppLoop, SignalEndsWithItsStatusAndRestores) {
    HeadlessTerminal term(80, 24);
    App app("T");
    app.push_screen(std::make_unique<Screen>());
    // The signal is raised from inside the loop because run() must have its handling in place by
    // then; the default action of SIGTERM would kill the test binary. The status follows the
    // shell's convention, 128 + 15 = 143.
    app.post([] { std::raise(SIGTERM); });
    EXPECT_EQ(app.run(term), 128 + SIGTERM);
    EXPECT_FALSE(term.started());
}

TEST(TuiAppLoop, ExceptionIsRethrownAfterRestoring) {
    HeadlessTerminal term(80, 24);
    App app("T");
    app.push_screen(std::make_unique<Screen>());
    // The exception starts in posted work and has to pass out of run() with its type intact, but
    // not before the terminal is restored.
    app.post([] { throw std::runtime_error("boom"); });
    EXPECT_THROW(app.run(term), std::runtime_error);
    EXPECT_FALSE(term.started());
}

// Each wake-up with nothing to read moves the fake clock on by a second, so the loop's only
// reason to draw again is the deadline that passed.
class TickingTerminal : public HeadlessTerminal {
  public:
    TickingTerminal(App& app, FakeClock& clock)
        : HeadlessTerminal(80, 24), app_(app), clock_(clock) {}
    std::vector<Event> read_events() override {
        auto events = HeadlessTerminal::read_events();
        // The counter moves only on empty wake-ups, since && skips the increment when there are
        // events. Three of them advance the clock and the fourth quits, which bounds the test.
        if (events.empty() && ++ticks_ == 4) {
            app_.quit();
        } else if (events.empty()) {
            clock_.advance(1s);
        }
        return events;
    }
    void present(const Canvas& canvas) override {
        HeadlessTerminal::present(canvas);
        headers.push_back(canvas.row_text(0));
    }
    std::vector<std::string> headers;

  private:
    App& app_;
    FakeClock& clock_;
    int ticks_ = 0;
};

TEST(TuiAppLoop, HeaderClockRedrawsEverySecondWithoutInput) {
    // Just before a whole second, so that each wait for the next one is a millisecond long.
    const auto start = std::chrono::system_clock::time_point{std::chrono::hours(24 * 365)} + 999ms;
    auto clock = std::make_shared<FakeClock>(start);
    App app("T", clock);
    app.push_screen(std::make_unique<Screen>());
    TickingTerminal term(app, *clock);
    EXPECT_EQ(app.run(term), 0);
    ASSERT_GE(term.headers.size(), 3U);
    // Each advance of one second crosses a whole second, so consecutive frames must show
    // consecutive times. Frame 0 is the first drawing, before the clock has moved.
    for (int s = 0; s < 3; ++s) {
        const std::string shown = Header::format_clock(start + std::chrono::seconds(s));
        EXPECT_NE(term.headers[static_cast<std::size_t>(s)].find(shown), std::string::npos)
            << "frame " << s << ": " << term.headers[static_cast<std::size_t>(s)];
    }
}

// Header and footer leave 22 rows, and 22 / 3 gives 7 toasts with one row spare. Of the ten
// raised, 0 to 2 are therefore left out and 3 to 9 appear.
TEST_F(AppFixture, ToastsThatDoNotFitAreLeftOutOldestFirstAndNeverCoverTheHeader) {
    app.push_screen(std::make_unique<Screen>());
    // Three rows each: seven fit between the header and the footer at 80x24.
    for (int i = 0; i < 10; ++i) {
        app.notify("Сообщение " + std::to_string(i));
    }
    const Canvas c = app.render(80, 24);
    EXPECT_NE(c.row_text(0).find("Korvanta ML Tokens"), std::string::npos) << c.to_text();
    EXPECT_TRUE(c.row_text(0).ends_with("00:00:00")) << c.row_text(0);
    const std::string shown = c.to_text();
    for (int i = 0; i < 10; ++i) {
        const bool fits = i >= 3;
        EXPECT_EQ(shown.find("Сообщение " + std::to_string(i)) != std::string::npos, fits)
            << i << "\n"
            << shown;
    }
}

// A terminal whose descriptor wakes the loop with nothing to read, as ncurses' does when what
// arrived decodes to no key. After the first such wake it wakes the loop once more at once.
class QuietWakeTerminal : public HeadlessTerminal {
  public:
    QuietWakeTerminal(App& app, const int& draws) : app_(app), draws_(draws) {
        // The non-blocking flag lets read_events look for a byte when the pipe is empty: the read
        // fails at once instead of stalling the loop.
        EXPECT_EQ(pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
    }
    ~QuietWakeTerminal() override {
        close(pipe_[0]);
        close(pipe_[1]);
    }
    int input_fd() const override { return pipe_[0]; }
    void wake() { EXPECT_EQ(write(pipe_[1], "x", 1), 1); }
    std::vector<Event> read_events() override {
        char byte = 0;
        if (read(pipe_[0], &byte, 1) == 1) {
            // The draw count is noted before the next wake is arranged, so comparing the two
            // entries shows whether the loop drew anything between the wake-ups.
            draws_at_wake.push_back(draws_);
            if (draws_at_wake.size() == 1) {
                wake();
            } else {
                app_.quit();
            }
        }
        return HeadlessTerminal::read_events();
    }
    std::vector<int> draws_at_wake;

  private:
    App& app_;
    const int& draws_;
    int pipe_[2] = {-1, -1};
};

// A terminal whose other end has gone (the window closed, the tmux server killed): its
// descriptor polls as hung up at every wake. Past a thousand wakes it quits with 0, so a loop
// that spins on it ends the test instead of hanging it.
class HungUpTerminal : public HeadlessTerminal {
  public:
    explicit HungUpTerminal(App& app) : app_(app) {
        EXPECT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
        // With the only write end closed, poll reports a hang-up on the read end every time, with
        // no byte ever arriving.
        close(pipe_[1]);
    }
    ~HungUpTerminal() override { close(pipe_[0]); }
    int input_fd() const override { return pipe_[0]; }
    std::vector<Event> read_events() override {
        if (++wakes == 1000) {
            app_.quit();
        }
        return {};
    }
    int wakes = 0;

  private:
    App& app_;
    int pipe_[2] = {-1, -1};
};

TEST(TuiAppLoop, ATerminalThatHungUpEndsTheProgramAsItsSignalWouldInsteadOfSpinning) {
    App app("T", std::make_shared<FakeClock>());
    app.push_screen(std::make_unique<Screen>());
    HungUpTerminal term(app);
    // The expected 129 also tells the two exits apart, because the emergency quit after a thousand
    // wakes would return 0.
    EXPECT_EQ(app.run(term), 128 + SIGHUP);
    EXPECT_LT(term.wakes, 1000);
    EXPECT_FALSE(term.started());  // the terminal is given back on this way out too
}

// Counts its own drawings in a variable owned by the test. The counter is held by reference, which
// is what lets the const draw_content increment it.
struct CountingStatic : Static {
    explicit CountingStatic(int& draws) : Static("counted"), draws_(draws) { set_text("x"); }
    void draw_content(Canvas& canvas, Rect content) const override {
        ++draws_;
        Static::draw_content(canvas, content);
    }
    int& draws_;
};

TEST(TuiAppLoop, AWakeUpThatBringsNothingDrawsNothing) {
    auto clock = std::make_shared<FakeClock>();  // the clock's next second is a second away
    App app("T", clock);
    int draws = 0;
    auto s = std::make_unique<Screen>();
    s->emplace<CountingStatic>(draws);
    app.push_screen(std::move(s));
    QuietWakeTerminal term(app, draws);
    // This first byte makes the descriptor readable without producing an event, and the terminal
    // writes the second byte itself. Nobody advances the fake clock, so the header gives no reason
    // to redraw, and equal counts mean the empty wake-up caused no drawing.
    app.post([&] { term.wake(); });
    EXPECT_EQ(app.run(term), 0);
    ASSERT_EQ(term.draws_at_wake.size(), 2u);
    EXPECT_GE(term.draws_at_wake[0], 1);
    EXPECT_EQ(term.draws_at_wake[1], term.draws_at_wake[0]);
}

}  // namespace
}  // namespace korvanta::tui
