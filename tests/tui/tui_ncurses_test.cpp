// The ncurses backend in a real pseudo-terminal: this test binary runs itself as a tiny
// application (when KORVANTA_TUI_CHILD is set) and the test watches what reaches the terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app_set_up.hpp"
#include "support/pty.hpp"
#include "support/tempdir.hpp"
#include "tui/tui.hpp"

namespace korvanta::tui {
namespace {

class ChildScreen : public Screen {
  public:
    ChildScreen() {
        emplace<Static>("hello").set_text("Привет, терминал: 1 234,50 ₽ \x1b[2J");
        emplace<Button>("Нажми", "press");
        status = &emplace<Static>("status");
        bind(Key::chr(U'r'), "refresh", "Обновить");
    }
    bool run_action(std::string_view) override {
        status->set_text("обновлено");
        return true;
    }
    Static* status;
    void on_button_pressed(Button&) override { app().notify("нажато"); }
};

int child_main() {
#if defined(__SANITIZE_THREAD__)
    // GCC 12's ThreadSanitizer makes a thread's record of pending signals on its first
    // blocking call, which here is the event loop's first poll, just after the first frame. A
    // signal that arrives while the record is made goes into a second one that the first then
    // replaces, so a Ctrl-C typed as soon as the frame showed was dropped for good. A blocking
    // call before any handler is installed makes the record while no signal can be lost to it.
    poll(nullptr, 0, 0);
#endif
    if (const char* pidfile = std::getenv("KORVANTA_TUI_PIDFILE")) {
        std::ofstream(pidfile) << getpid();
    }
    App app("Korvanta ML Tokens");
    set_up(app);
    app.push_screen(std::make_unique<ChildScreen>());
    try {
        return app.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

// Runs before the test runner when this binary is the child. _exit: ncurses keeps some memory
// for the life of the process, which the leak checker would call a leak.
[[maybe_unused]] const bool child_ran = [] {
    if (std::getenv("KORVANTA_TUI_CHILD") != nullptr) {
        const int status = child_main();
        std::fflush(stdout);
        _exit(status);
    }
    return false;
}();

std::string self() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

test::Environment child_env(const std::string& lang, bool no_color, const std::string& pidfile,
                            const std::string& term = "xterm-256color") {
    test::Environment env{{"KORVANTA_TUI_CHILD", "1"},
                          {"TERM", term},
                          {"LANG", lang},
                          {"KORVANTA_TUI_PIDFILE", pidfile}};
    if (no_color) {
        env["NO_COLOR"] = "1";
    }
    return env;
}

pid_t read_pid(const std::filesystem::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// The raw output is searched only for text drawn onto blank cells: ncurses sends just the cells
// that change, so text drawn over other text may arrive in pieces.
TEST(TuiNcurses, DrawsInColourAndRestoresTheTerminalOnSigterm) {
    test::TempDir dir;
    const auto pidfile = dir.path() / "pid";
    test::PtySession pty({self()}, child_env("C.UTF-8", false, pidfile.string()), {}, 24, 100);
    ASSERT_TRUE(pty.expect("Привет, терминал: 1 234,50 ₽ ^[[2J")) << pty.output();
    ASSERT_TRUE(pty.expect("Обновить")) << pty.output();  // the footer
    EXPECT_FALSE(pty.echo_enabled());
    pty.send("к");  // r on the Russian layout
    EXPECT_TRUE(pty.expect("обновлено"));
    pty.send("\x1b[<0;50;4M\x1b[<0;50;4m");  // a click (SGR mouse report) on the button
    EXPECT_TRUE(pty.expect("нажато")) << pty.output();

    const pid_t pid = read_pid(pidfile);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(pty.wait(), 128 + SIGTERM);
    const std::string& out = pty.output();
    EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);      // the alternate screen was used
    EXPECT_NE(out.rfind("\x1b[?1049l"), std::string::npos);     // and left
    EXPECT_GT(out.rfind("\x1b[?25h"), out.rfind("\x1b[?25l"));  // the cursor shows again
    EXPECT_TRUE(std::regex_search(out, std::regex("\x1b\\[38;5;32m")));  // the primary accent
    EXPECT_TRUE(pty.echo_enabled());
}

TEST(TuiNcurses, NoColorAndANonUtf8LocaleStillDrawCyrillic) {
    test::TempDir dir;
    const auto pidfile = dir.path() / "pid";
    test::PtySession pty({self()}, child_env("C", true, pidfile.string()), {}, 24, 100);
    ASSERT_TRUE(pty.expect("Привет, терминал: 1 234,50 ₽")) << pty.output();
    pty.send("\t");  // focus the button, then press it with Space
    pty.send(" ");
    EXPECT_TRUE(pty.expect("нажато"));
    pty.send("q");
    EXPECT_EQ(pty.wait(), 0);
    const std::string& out = pty.output();
    // Attributes only: no colour sequences at all.
    EXPECT_FALSE(std::regex_search(out, std::regex("\x1b\\[[0-9;]*(3|4)[0-9](;[0-9]+)*m")));
    EXPECT_FALSE(std::regex_search(out, std::regex("\x1b\\[[0-9;]*[34]8;5;")));
    EXPECT_TRUE(pty.echo_enabled());
}

TEST(TuiNcurses, EightColourTerminalAndCtrlC) {
    test::TempDir dir;
    const auto pidfile = dir.path() / "pid";
    test::PtySession pty({self()}, child_env("C.UTF-8", false, pidfile.string(), "xterm"), {}, 24,
                         100);
    ASSERT_TRUE(pty.expect("Обновить")) << pty.output();
    pty.send("\x03");  // Ctrl-C: SIGINT from the terminal
    EXPECT_EQ(pty.wait(), 128 + SIGINT);
    const std::string& out = pty.output();
    EXPECT_NE(out.find("\x1b[34m"), std::string::npos);  // the primary accent as plain blue
    EXPECT_EQ(out.find("38;5;"), std::string::npos);
    EXPECT_TRUE(pty.echo_enabled());
}

// A terminal without cursor addressing got the first frame as a stream of text; it is refused
// before anything is drawn, in the words used for a terminal type that does not exist.
TEST(TuiNcurses, TerminalsThatCannotPlaceTheCursorAreRefused) {
    for (const char* term : {"dumb", "no-such-terminal"}) {
        SCOPED_TRACE(term);
        test::TempDir dir;
        test::PtySession pty({self()},
                             child_env("C.UTF-8", false, (dir.path() / "pid").string(), term), {},
                             24, 100);
        EXPECT_TRUE(pty.expect("Такой терминал не годится")) << pty.output();
        EXPECT_EQ(pty.wait(), 1);
        EXPECT_EQ(pty.output().find("Привет"), std::string::npos) << pty.output();
        EXPECT_TRUE(pty.echo_enabled());
    }
}

TEST(TuiNcurses, TooSmallTerminalShowsTheNotice) {
    test::TempDir dir;
    const auto pidfile = dir.path() / "pid";
    test::PtySession pty({self()}, child_env("C.UTF-8", false, pidfile.string()), {}, 20, 70);
    EXPECT_TRUE(pty.expect("надо 80×24, есть 70×20")) << pty.output();
    pty.send("q");
    EXPECT_EQ(pty.wait(), 0);
}

}  // namespace
}  // namespace korvanta::tui
