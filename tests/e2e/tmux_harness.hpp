// The real program in a real terminal (tmux) against the fake cloud's own binary: the screen
// is read back with capture-pane and polled for text until a deadline.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.hpp"
#include "support/tempdir.hpp"

namespace korvanta::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* TMUX = "/usr/bin/tmux";

inline fs::path fake_cloud_binary() {
    return fs::path(KORVANTA_BINARY).parent_path() / "fake-cloud";
}

inline std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Polls `probe` until it holds or the deadline passes; the pause between polls is short and
// only paces the polling.
template <class Probe>
bool eventually(Probe probe, std::chrono::milliseconds limit = 15s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (probe()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// The fake cloud as its own process, stopped (killed) on reset or destruction.
class FakeCloudProcess {
  public:
    explicit FakeCloudProcess(const std::string& scenario) {
        session_.emplace(std::vector<std::string>{fake_cloud_binary().string(), "--port", "0",
                                                  "--scenario", scenario},
                         test::Environment{{"PATH", "/usr/bin:/bin"}});
        if (!session_->expect("identity_url=", 15s) || !session_->expect("\n", 5s)) {
            ADD_FAILURE() << "fake-cloud did not start: " << session_->output();
            return;
        }
        const std::string& out = session_->output();
        const auto field = [&](const std::string& name) {
            const auto from = out.find(name + "=");
            const auto start = from + name.size() + 1;
            const auto end = out.find_first_of(" \r\n", start);
            return from == std::string::npos ? std::string() : out.substr(start, end - start);
        };
        base_url_ = field("base_url");
        identity_url_ = field("identity_url");
    }

    void stop() { session_.reset(); }
    const std::string& base_url() const { return base_url_; }
    const std::string& identity_url() const { return identity_url_; }

  private:
    std::optional<test::PtySession> session_;
    std::string base_url_;
    std::string identity_url_;
};

// How the program is started in the pane, given its data directory: `prepare` runs first
// (to put a cache.db there, say); `wrapper` gives a command (with its arguments, no quotes)
// that execs the program named after it, for a mount namespace or a resource limit of its
// own; `env` is added to the program's environment.
struct PaneOptions {
    std::function<void(const fs::path& data_dir)> prepare{};
    std::function<std::string(const fs::path& data_dir)> wrapper{};
    test::Environment env{};
};

// A tmux server of the test's own (own socket, no configuration) running the program in one
// pane. The pane's shell records the program's pid, its exit status and the terminal modes
// before and after it.
class TmuxDashboard {
  public:
    TmuxDashboard(const FakeCloudProcess& fake, int width, int height,
                  const PaneOptions& pane = {}) {
        socket_ = "korvanta-e2e-" + std::to_string(::getpid());
        env_ = home_.env();
        env_["TMUX_TMPDIR"] = dir_.path().string();
        env_["LANG"] = "C.UTF-8";
        env_["KORVNTA_API_URL"] = fake.base_url();
        env_["KORVNTA_IDENTITY_URL"] = fake.identity_url();
        env_["KORVNTA_TOKEN"] = "demo-token";
        env_["KORVNTA_SERVICE_USER"] = "demo";
        env_["KORVNTA_PASSWORD"] = "demo-password";
        env_["KORVNTA_DOMAIN_ID"] = "demo-domain";
        env_["KORVNTA_PROJECT_ID"] = "demo-project";
        for (const auto& [name, value] : pane.env) {
            env_[name] = value;
        }
        if (pane.prepare) {
            pane.prepare(home_.data_dir());
        }
        const std::string wrapper = pane.wrapper ? pane.wrapper(home_.data_dir()) + " " : "";
        const std::string d = dir_.path().string();
        const std::string script = "stty -g > " + d + "/stty.before; " + "sh -c 'echo $$ > " + d +
                                   "/pid; exec " + wrapper + std::string(KORVANTA_BINARY) +
                                   " run'; echo $? > " + d + "/status.tmp; mv " + d +
                                   "/status.tmp " + d + "/status; stty -g > " + d +
                                   "/stty.after; echo PANE-DONE; " + "exec sleep 600";
        tmux({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), "-c",
              home_.work().string(), "sh -c " + shell_quote(script)});
    }

    ~TmuxDashboard() { tmux({"kill-server"}); }

    test::RunResult tmux(std::vector<std::string> args) const {
        std::vector<std::string> argv{TMUX, "-L", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_program(argv, env_);
    }

    std::string screen() const { return tmux({"capture-pane", "-p"}).out; }
    std::string format(const std::string& fmt) const {
        std::string out = tmux({"display-message", "-p", fmt}).out;
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
    bool shows(const std::string& text, std::chrono::milliseconds limit = 15s) const {
        return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
    }
    void keys(const std::string& keys) const { tmux({"send-keys", keys}); }
    void resize(int width, int height) const {
        tmux({"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)});
    }

    std::optional<int> status() const {
        const fs::path path = dir_.path() / "status";
        if (!fs::exists(path)) {
            return std::nullopt;
        }
        return std::stoi(test::read_file(path));
    }
    bool ended(std::chrono::milliseconds limit) const {
        return eventually([&] { return status().has_value(); }, limit);
    }
    pid_t pid() const {
        std::optional<pid_t> pid;
        eventually([&] {
            const fs::path path = dir_.path() / "pid";
            if (fs::exists(path) && !test::read_file(path).empty()) {
                pid = std::stoi(test::read_file(path));
            }
            return pid.has_value();
        });
        return pid.value_or(-1);
    }
    std::string file(const std::string& name) const { return test::read_file(dir_.path() / name); }
    // The program's data directory (where cache.db lies); it exists once the program started.
    fs::path data_dir() const { return home_.data_dir(); }
    // config.toml of the program's configuration directory, or "" when there is none.
    std::string config_toml() const {
        const fs::path path = home_.config_dir() / "config.toml";
        return fs::exists(path) ? test::read_file(path) : std::string();
    }

  private:
    test::TempHome home_;
    test::TempDir dir_;
    std::string socket_;
    test::Environment env_;
};

}  // namespace korvanta::e2e
