#include "cli/prompt.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/files/console.hpp"
#include "core/files/syserror.hpp"

namespace korvanta::cli {

namespace {

volatile std::sig_atomic_t caught_signal = 0;

extern "C" void on_prompt_signal(int signal) {
    caught_signal = signal;
}

// While a PromptSignals is alive, the mask to wait for input with: the prompt signals are
// blocked everywhere else and let through only inside ppoll, so one that arrives between two
// reads is never lost. Null otherwise.
const sigset_t* prompt_wait_mask = nullptr;

}  // namespace

PromptSignals::PromptSignals() {
    caught_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_prompt_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigset_t block;
    sigemptyset(&block);
    for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i) {
        installed_[i] = sigaction(PROMPT_SIGNALS[i], &action, &previous_[i]) == 0;
        sigaddset(&block, PROMPT_SIGNALS[i]);
    }
    if (sigprocmask(SIG_BLOCK, &block, &saved_mask_) == 0) {
        prompt_wait_mask = &saved_mask_;
    }
}

PromptSignals::~PromptSignals() {
    // Unblocked while our handler is still in place: a signal that came after the last
    // read is caught here and seen by check_prompt_signal(), instead of killing the process.
    if (prompt_wait_mask != nullptr) {
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
        prompt_wait_mask = nullptr;
    }
    for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i) {
        if (installed_[i]) {
            sigaction(PROMPT_SIGNALS[i], &previous_[i], nullptr);
        }
    }
}

void check_prompt_signal() {
    const int signal = caught_signal;
    if (signal != 0) {
        throw Aborted{signal == SIGINT ? 0 : signal};
    }
}

namespace {

// Waits until standard input can be read, or a prompt signal arrives.
void wait_for_input() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        check_prompt_signal();
        const int ready = prompt_wait_mask != nullptr
                              ? ::ppoll(&input, 1, nullptr, prompt_wait_mask)
                              : ::poll(&input, 1, -1);
        if (ready > 0) {
            return;
        }
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("Не удалось прочитать ввод: ") +
                                     std::strerror(errno));
        }
    }
}

// Turns the terminal's echo off for the lifetime of the object, when `fd` is a terminal.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::isatty(fd_) == 0 || ::tcgetattr(fd_, &saved_) != 0) {
            return;
        }
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Input typed ahead was echoed already; dropping it keeps it out of the answer.
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) {
            ::tcsetattr(fd_, TCSANOW, &saved_);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return active_; }

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One line from standard input without its line end; Aborted at end of input or on a prompt
// signal. Reads byte by byte so that nothing beyond the line is taken from a shared input.
std::string read_answer() {
    std::string line;
    for (;;) {
        wait_for_input();
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            check_prompt_signal();  // a hang-up ends the terminal and the read together
            throw std::runtime_error("Не удалось прочитать ввод: " + system_error_text(errno));
        }
        if (got == 0) {
            check_prompt_signal();
            if (line.empty()) {
                throw Aborted{};
            }
            break;
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace

std::string prompt_str(std::string_view label, const std::string& current, bool hide_input,
                       std::string_view default_note) {
    const std::string shown = current.empty() ? "пусто"
                              : hide_input    ? mask_secret(current)
                                              : current;
    for (;;) {
        std::string answer;
        {
            std::optional<EchoOff> echo_off;
            if (hide_input) {
                echo_off.emplace(STDIN_FILENO);
            }
            print(std::string(label) + " [" + visible(shown) + "] " + std::string(default_note) +
                  ": ");
            std::fflush(stdout);
            answer = read_answer();
            if (echo_off && echo_off->active()) {
                // The user's Enter was not echoed either.
                print("\n");
            }
        }
        std::string value = std::move(answer);
        if (value.empty()) {
            value = current;
        }
        if (is_valid_utf8(value)) {
            return value;
        }
        println("Ошибка: значение должно быть текстом в UTF-8");
    }
}

}  // namespace korvanta::cli
