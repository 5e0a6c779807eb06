// The user's alert command: what the child sees and holds (variables, descriptors, signals,
// process group, working directory), what comes back when it fails, the time limit over a
// whole process group, and alert texts that must never run as shell code.
#include "core/services/alert_command.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/tempdir.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using services::Alert;
using services::AlertSeverity;

const Alert BUDGET{.id = "budget:90",
                   .severity = AlertSeverity::warning,
                   .text = "Бюджет израсходован на 90%",
                   .value = "912.40"};

struct AlertCommandTest : ::testing::Test {
    test::TempDir dir;
    MapEnvironment env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/root"}, {"LANG", "C.UTF-8"}};

    AlertCommand command(std::string line) const {
        AlertCommand c;
        c.line = std::move(line);
        c.working_directory = dir.path();
        c.environment = &env;
        c.time_limit = 5s;
        return c;
    }
    std::string file(const std::string& name) const {
        return fs::exists(dir.path() / name) ? test::read_file(dir.path() / name) : "<none>";
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

TEST_F(AlertCommandTest, ChildGetsTheAlertAndNoneOfOurs) {
    // Credentials under any spelling of their names, and a stale alert variable.
    env.set("KORVNTA_TOKEN", "tok-secret-1");
    env.set("korvnta_password", "pass-secret-2");
    env.set("Korvnta_Service_User", "user-secret-3");
    env.set("KORVNTA_PROJECT_ID", "proj-secret-4");
    env.set("KORVNTA_DOMAIN_ID", "dom-secret-5");
    env.set("korvnta_alert_text", "stale");
    env.set("KORVNTA_REGION", "ru-central-1");

    // A descriptor of ours without close-on-exec, a signal ignored and one blocked: none of
    // them may reach the child. The signals are read in a command the shell starts (which has
    // what the shell was given), not in the shell itself, which blocks them for a moment
    // around each fork of its own.
    const fs::path leaked_path = dir.path() / "leaked.txt";
    const int leaked = ::open(leaked_path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leaked, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGUSR1, &ignore, &previous);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    const auto failure =
        run_alert_command(command("/usr/bin/env > env.txt; ls -l /proc/self/fd > fds.txt; "
                                  "{ echo \"pid=$$\"; echo \"cwd=$(pwd -P)\"; "
                                  "echo \"stdin=$(readlink /proc/$$/fd/0)\"; "
                                  "grep -E '^Sig(Blk|Ign):' /proc/self/status; "
                                  "echo \"pgrp=$(cut -d' ' -f5 /proc/$$/stat)\"; } > seen.txt"),
                          BUDGET);

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
    ::close(leaked);
    ASSERT_EQ(failure, std::nullopt) << *failure;

    const std::string seen_env = file("env.txt");
    for (const char* expected :
         {"KORVNTA_ALERT_ID=budget:90\n", "KORVNTA_ALERT_SEVERITY=warning\n",
          "KORVNTA_ALERT_TEXT=Бюджет израсходован на 90%\n", "KORVNTA_ALERT_VALUE=912.40\n",
          "KORVNTA_REGION=ru-central-1\n", "PATH=/usr/bin:/bin\n"}) {
        EXPECT_NE(seen_env.find(expected), std::string::npos) << expected << " in\n" << seen_env;
    }
    for (const char* absent : {"secret", "stale", "=tok", "korvnta_", "Korvnta_"}) {
        EXPECT_EQ(seen_env.find(absent), std::string::npos) << absent << " in\n" << seen_env;
    }

    // ls's own listing of /proc/self/fd is the one descriptor beyond the standard three.
    const std::string fds = file("fds.txt");
    EXPECT_EQ(fds.find("leaked.txt"), std::string::npos) << fds;
    int entries = 0;
    for (const auto& line : lines_of(fds)) {
        if (line.find(" -> ") != std::string::npos) {
            ++entries;
        }
    }
    EXPECT_EQ(entries, 4) << fds;

    const std::string seen = file("seen.txt");
    const auto lines = lines_of(seen);
    ASSERT_EQ(lines.size(), 6U) << seen;
    const std::string pid = lines[0].substr(4);
    EXPECT_EQ(lines[1], "cwd=" + fs::canonical(dir.path()).string());
    EXPECT_EQ(lines[2], "stdin=/dev/null");
    EXPECT_EQ(lines[3], "SigBlk:\t0000000000000000");
    EXPECT_EQ(lines[4], "SigIgn:\t0000000000000000");
    EXPECT_EQ(lines[5], "pgrp=" + pid);  // the leader of a group of its own
    EXPECT_NE(pid, std::to_string(::getpgrp()));
}

TEST_F(AlertCommandTest, HostileAlertTextIsDataNeverCode) {
    const Alert hostile{.id = "key:kv-ab12:100",
                        .severity = AlertSeverity::critical,
                        .text = "ключ $(touch pwned1) `touch pwned2`\n; touch pwned3 \x1b]0;x\a",
                        .value = "100"};
    const auto failure = run_alert_command(
        command("printf '%s|%s' \"$KORVNTA_ALERT_TEXT\" \"$KORVNTA_ALERT_ID\" > text.txt"),
        hostile);
    ASSERT_EQ(failure, std::nullopt) << *failure;
    EXPECT_EQ(file("text.txt"),
              "ключ $(touch pwned1) `touch pwned2`\\x0a; touch pwned3 \\x1b]0;x\\x07|"
              "key:kv-ab12:100");
    for (const char* name : {"pwned1", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    }
}

TEST_F(AlertCommandTest, FailuresSayWhatHappened) {
    // Output and errors share one pipe; the text keeps the first 4 KiB, made visible.
    const auto exited = run_alert_command(
        command("printf 'ошибка\\033[31m\\n'; echo >&2; head -c 10000 /dev/zero | tr '\\0' x; "
                "exit 3"),
        BUDGET);
    ASSERT_TRUE(exited);
    EXPECT_EQ(*exited, "Команда оповещения завершилась с кодом 3: ошибка\\x1b[31m\\x0a\\x0a" +
                           std::string(4096 - 19, 'x') + "…");

    const auto quiet = run_alert_command(command("exit 1"), BUDGET);
    EXPECT_EQ(quiet, "Команда оповещения завершилась с кодом 1");

    const auto missing = run_alert_command(command("no-such-alert-tool --now"), BUDGET);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->starts_with("Команда оповещения не найдена (код 127): ")) << *missing;
    EXPECT_NE(missing->find("no-such-alert-tool"), std::string::npos) << *missing;

    const auto killed = run_alert_command(command("kill -9 $$"), BUDGET);
    EXPECT_EQ(killed, "Команда оповещения прервана сигналом 9 (SIGKILL)");

    // A webhook's URL from the line, and the secrets handed in, never show.
    auto hook = command(
        "echo \"curl: (22) https://hooks.example/T0/tok-123 failed pw-456\"; "
        "exit 22 # https://hooks.example/T0/tok-123");
    hook.secrets = {"pw-456"};
    EXPECT_EQ(run_alert_command(hook, BUDGET),
              "Команда оповещения завершилась с кодом 22: curl: (22) *** failed ***");

    auto gone = command("true");
    gone.working_directory = "/proc/self/no-such-dir";
    const auto not_started = run_alert_command(gone, BUDGET);
    ASSERT_TRUE(not_started);
    EXPECT_TRUE(not_started->starts_with("Команда оповещения не запущена: ")) << *not_started;

    EXPECT_EQ(run_alert_command(command("  "), BUDGET), std::nullopt);
}

bool process_gone(const std::string& pid) {
    // Killed but not yet reaped by whoever adopted it counts as gone.
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string fields;
    if (!std::getline(stat, fields)) {
        return true;
    }
    const auto close = fields.rfind(')');
    return close != std::string::npos && fields.substr(close + 2, 1) == "Z";
}

TEST_F(AlertCommandTest, TimeLimitEndsTheWholeGroup) {
    // The grandchild ignores SIGTERM and holds the output pipe open.
    auto slow = command(
        "sh -c 'trap \"\" TERM; exec sleep 30' & echo $! > grandchild.pid; "
        "sleep 30");
    slow.time_limit = 700ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_alert_command(slow, BUDGET),
              "Команда оповещения не уложилась в 0,7 с и остановлена");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    std::string grandchild = file("grandchild.pid");
    while (!grandchild.empty() && grandchild.back() == '\n') {
        grandchild.pop_back();
    }
    ASSERT_FALSE(grandchild.empty());
    ASSERT_NE(grandchild, "<none>");
    // SIGKILL is delivered at once, but the adopting process reaps in its own time.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!process_gone(grandchild) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(process_gone(grandchild)) << grandchild;

    // A stop request (the program quitting) ends it as well, without waiting for the limit.
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto stopped = command("sleep 30");
    stopped.time_limit = 20s;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(run_alert_command(stopped, BUDGET, stop.get_token()),
              "Команда оповещения остановлена: программа завершается");
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

TEST_F(AlertCommandTest, CommandsRunOneAtATime) {
    // Each holds a directory as a lock for a while: two at once would find it taken.
    const auto line = "mkdir held || exit 9; sleep 0.2; rmdir held";
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::thread a([&] { first = run_alert_command(command(line), BUDGET); });
    std::thread b([&] { second = run_alert_command(command(line), BUDGET); });
    a.join();
    b.join();
    EXPECT_EQ(first, std::nullopt) << *first;
    EXPECT_EQ(second, std::nullopt) << *second;
}

TEST_F(AlertCommandTest, SeverityGoesAsTheWordCommandsRead) {
    const std::pair<AlertSeverity, std::string_view> cases[] = {
        {AlertSeverity::info, "info"},
        {AlertSeverity::warning, "warning"},
        {AlertSeverity::critical, "critical"}};
    for (const auto& [severity, word] : cases) {
        Alert alert = BUDGET;
        alert.severity = severity;
        ASSERT_EQ(
            run_alert_command(command("printf %s \"$KORVNTA_ALERT_SEVERITY\" > s.txt"), alert),
            std::nullopt);
        EXPECT_EQ(file("s.txt"), word);
    }
}

TEST_F(AlertCommandTest, MalformedAlertIsRefusedUnrun) {
    Alert grouped = BUDGET;
    grouped.value = "1 234,50";
    EXPECT_EQ(run_alert_command(command("touch ran"), grouped),
              "Оповещение не отправлено: значение «1 234,50» — не десятичное число с точкой");
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(AlertValue, PlainDecimalsOnly) {
    const std::pair<std::string_view, bool> cases[] = {
        {"912.40", true}, {"90", true},        {"-3.5", true}, {"0.000001", true},
        {"", false},      {"1 234,50", false}, {"1,5", false}, {"1e5", false},
        {".5", false},    {"5.", false},       {"NaN", false}, {"1.2.3", false},
        {"-", false},     {" 5", false},       {"5\n", false}, {"١٢", false},
    };
    for (const auto& [text, plain] : cases) {
        EXPECT_EQ(is_plain_decimal(text), plain) << "'" << text << "'";
    }
}

TEST(AlertCommandMask, FirstWordAndLength) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"curl -fsS --data-urlencode \"text=$KORVNTA_ALERT_TEXT\" https://push.example/abc",
         "curl…(78)"},
        {"notify-send", "notify-send…(11)"},
        {"  /usr/local/bin/уведомить всех", "/usr/local/bin/уведомить…(31)"},
        {"", "(не задан)"},
        {"   ", "(не задан)"},
        // A first word that may itself be the secret.
        {"TOKEN=abc123 curl https://x", "…(27)"},
        {"https://hooks.example/T0/tok", "…(28)"},
        {"user:pw@host", "…(12)"},
        {"evil\x1b]0;x\a run", "evil\\x1b]0;x\\x07…(14)"},
    };
    for (const auto& [line, masked] : cases) {
        EXPECT_EQ(mask_command(line), masked) << line;
    }
}

}  // namespace
}  // namespace korvanta
