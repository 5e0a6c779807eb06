// Running the built program as a user would: with a chosen environment and captured
// output (run_program), or behind a pseudo-terminal that answers its prompts (PtySession).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::test {

// The child's whole environment: nothing is inherited except the sanitizer option
// variables (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) when the map does not set them.
using Environment = std::map<std::string, std::string>;

struct RunOptions {
    std::filesystem::path cwd;         // empty: the test's own working directory
    std::optional<std::string> input;  // standard input; nullopt: /dev/null
    std::chrono::milliseconds timeout{30000};
};

struct RunResult {
    int exit_code = -1;   // the status from exit(), or -1 when the child was killed by a signal
    int term_signal = 0;  // the signal that ended the child, 0 when it exited
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path, no PATH search) to completion. A child still running at the
// time-out is killed; the result says so.
RunResult run_program(const std::vector<std::string>& argv, const Environment& env,
                      const RunOptions& options = {});

// Empty when this machine lets a test make a private mount namespace with a file system of
// its own (what the read-only and full-disk cases are built on); otherwise why not, for the
// test's skip message. A sandbox or a chroot without a mount of its own at / may refuse one.
std::string mount_namespace_unavailable();

// The program behind a pseudo-terminal: what it prints is collected; expect() waits for a
// text, send() types.
class PtySession {
  public:
    PtySession(const std::vector<std::string>& argv, const Environment& env,
               const std::filesystem::path& cwd = {}, unsigned short rows = 24,
               unsigned short cols = 100);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // Waits until `text` appears in the output after the last matched text; true when it
    // did, and the next expect() then looks only after it.
    bool expect(std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
    // Types the bytes as given ("\r" is Enter, "\x03" Ctrl-C, "\x04" Ctrl-D).
    void send(std::string_view bytes);
    void send_line(std::string_view line) {
        send(line);
        send("\r");
    }
    // Sends `signal` to the program.
    void kill(int signal);
    // Whether the terminal currently echoes what is typed. Throws when the terminal's modes
    // cannot be read, rather than answer "off" for a terminal that is gone.
    bool echo_enabled() const;
    // Waits for the child to end, collecting the rest of its output; returns its exit
    // status, 128 + signal when a signal ended it, or -1 on time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
    // After wait(): the signal that killed the child, 0 when it exited by itself.
    int term_signal() const { return term_signal_; }

    // Everything printed so far (the terminal turns "\n" into "\r\n").
    const std::string& output() const { return output_; }

  private:
    // Reads what is available within `timeout`; false once the terminal has closed.
    bool pump(std::chrono::milliseconds timeout);

    int master_ = -1;
    pid_t pid_ = -1;
    bool closed_ = false;
    std::optional<int> status_;
    int term_signal_ = 0;
    std::string output_;
    std::size_t cursor_ = 0;
};

}  // namespace korvanta::test
