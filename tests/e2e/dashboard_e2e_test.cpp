// The real program in a real terminal (tmux) against the fake cloud's own binary: the screen
// is read back with capture-pane and polled for text until a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/services/refresh_child.hpp"

#include "e2e/tmux_harness.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

// The tests take the dashboard through a normal fill, a lost cloud, a hanging refresh, a resize
// and a SIGTERM. Each starts the fake cloud first, because the terminal session is built from it,
// then waits for known text before it sends a key, a resize or a signal, so that input meets a
// screen already drawn. The exit status is read only after the wait for the program's end has
// succeeded.
int line_count(const std::string& text) {
    int lines = 0;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

TEST(DashboardEndToEnd, FillsThenGoesOfflineWhenTheCloudStops) {
    FakeCloudProcess fake("normal");
    TmuxDashboard tmux(fake, 120, 40);
    ASSERT_TRUE(tmux.shows("Korvanta ML Tokens")) << tmux.screen();
    ASSERT_TRUE(tmux.shows("online · ")) << tmux.screen();
    ASSERT_TRUE(tmux.shows("Доступность: ")) << tmux.screen();
    const std::string filled = tmux.screen();
    EXPECT_NE(filled.find("Сумма: "), std::string::npos) << filled;
    EXPECT_NE(filled.find("По моделям"), std::string::npos) << filled;
    EXPECT_NE(filled.find("TTFT, мс"), std::string::npos) << filled;
    EXPECT_NE(filled.find("r Обновить"), std::string::npos) << filled;

    // The figures arrived before the stop, so the offline screen has cached data to show.
    fake.stop();
    tmux.keys("r");
    ASSERT_TRUE(tmux.shows("offline · ")) << tmux.screen();
    ASSERT_TRUE(tmux.shows("офлайн (данные из кэша)")) << tmux.screen();
    EXPECT_TRUE(tmux.shows("Billing: ")) << tmux.screen();

    tmux.keys("q");
    ASSERT_TRUE(tmux.ended(5s));
    EXPECT_EQ(tmux.status(), 0);
}

// The processes running the dashboard's hidden child command for this test's data directory.
std::vector<std::string> children_of(const fs::path& data_dir) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string args = test::proc_text(entry.path() / "cmdline");
        const std::string vars = test::proc_text(entry.path() / "environ");
        if (args.find(services::CHILD_COMMAND) != std::string::npos &&
            vars.find(data_dir.parent_path().string()) != std::string::npos) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

TEST(DashboardEndToEnd, QuitsAtOnceWhileARefreshHangs) {
    FakeCloudProcess fake("hang");
    TmuxDashboard tmux(fake, 100, 30);
    ASSERT_TRUE(tmux.shows("online · —")) << tmux.screen();
    ASSERT_TRUE(tmux.shows("Нет данных")) << tmux.screen();
    // The hanging requests (the refresh's, the model list's) wait in the dashboard's children,
    // not in the dashboard.
    EXPECT_TRUE(eventually([&] { return !children_of(tmux.data_dir()).empty(); }));

    const auto pressed = e2e::Clock::now();
    tmux.keys("q");
    ASSERT_TRUE(tmux.ended(5s)) << tmux.screen();
    const auto took = e2e::Clock::now() - pressed;
    EXPECT_EQ(tmux.status(), 0);
    EXPECT_LT(took, 1s);
    // Its child went with it.
    EXPECT_TRUE(eventually([&] { return children_of(tmux.data_dir()).empty(); }));
}

// Whether the process waits on its standard input: a child started ahead of its request.
bool waits_on_input(const std::string& pid) {
    std::istringstream call(test::proc_text("/proc/" + pid + "/syscall"));
    std::string number;
    std::string fd;
    call >> number >> fd;
    return number == "0" && fd == "0x0";
}

TEST(DashboardEndToEnd, QuitsAtOnceWhileTheNextRefreshsChildWaits) {
    FakeCloudProcess fake("normal");
    PaneOptions pane;
    pane.env["KORVNTA_REFRESH_INTERVAL"] = "10";
    TmuxDashboard tmux(fake, 100, 30, pane);
    ASSERT_TRUE(tmux.shows("Доступность: ")) << tmux.screen();
    // A little before the next timed refresh, its child is there, waiting for the request.
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> children = children_of(tmux.data_dir());
        return children.size() == 1 && waits_on_input(children.front());
    }));

    tmux.keys("q");
    ASSERT_TRUE(tmux.ended(5s)) << tmux.screen();
    EXPECT_EQ(tmux.status(), 0);
    EXPECT_TRUE(eventually([&] { return children_of(tmux.data_dir()).empty(); }));
}

TEST(DashboardEndToEnd, RedrawsAfterAResizeAndBack) {
    FakeCloudProcess fake("normal");
    TmuxDashboard tmux(fake, 120, 40);
    ASSERT_TRUE(tmux.shows("Доступность: ")) << tmux.screen();

    tmux.resize(80, 24);
    ASSERT_TRUE(eventually([&] {
        const std::string s = tmux.screen();
        return line_count(s) == 24 && s.find("r Обновить") != std::string::npos &&
               s.find("Доступность: ") != std::string::npos;
    })) << tmux.screen();
    // Nothing of the wide frame is left: every row fits the narrow terminal.
    EXPECT_EQ(tmux.format("#{window_width}x#{window_height}"), "80x24");

    tmux.resize(120, 40);
    // The narrow screen held this text too, so the count of 40 rows ties the match to the enlarged
    // pane.
    ASSERT_TRUE(eventually([&] {
        const std::string s = tmux.screen();
        return line_count(s) == 40 && s.find("Доступность: ") != std::string::npos;
    })) << tmux.screen();

    tmux.keys("q");
    ASSERT_TRUE(tmux.ended(5s));
    EXPECT_EQ(tmux.status(), 0);
}

TEST(DashboardEndToEnd, SigtermRestoresTheTerminal) {
    FakeCloudProcess fake("normal");
    TmuxDashboard tmux(fake, 100, 30);
    ASSERT_TRUE(tmux.shows("Доступность: ")) << tmux.screen();
    // Checked before the signal, so that the 0 read afterwards proves a change.
    ASSERT_EQ(tmux.format("#{alternate_on}"), "1");

    const pid_t pid = tmux.pid();
    ASSERT_GT(pid, 1);  // never kill(-1, …) or a process group by mistake
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(tmux.ended(5s)) << tmux.screen();
    // 128 + 15, the shell's convention for a process ended by SIGTERM.
    EXPECT_EQ(tmux.status(), 143);
    ASSERT_TRUE(tmux.shows("PANE-DONE"));
    EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
    EXPECT_EQ(tmux.file("stty.after"), tmux.file("stty.before"));
    // Leaving the alternate screen brings back the earlier contents, so the title must be gone.
    EXPECT_EQ(tmux.screen().find("Korvanta ML Tokens"), std::string::npos) << tmux.screen();
}

}  // namespace
}  // namespace korvanta
