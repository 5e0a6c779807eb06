/*
 * Starts a program with an exact argument list and environment and collects what it prints, either
 * through pipes or through a pseudo-terminal. Both ways build an ExecArgs before the fork, and the
 * child goes straight to exec_child. run_program is one blocking call that feeds the input and
 * drains both outputs in a single poll loop, then reaps the child. A PtySession lives on between
 * calls: pump() reads the terminal and appends to output_, expect() moves cursor_ through that
 * text, and wait() reaps the child and stores the status that the destructor consults.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace korvanta::test {

namespace {

using Clock = std::chrono::steady_clock;

// argv and envp built before fork, so that the child only calls async-signal-safe functions.
struct ExecArgs {
    // argv and envp point into these strings, so the storage must not change once the pointers are
    // taken, and a copied ExecArgs would still point into the original.
    std::vector<std::string> storage_argv;
    std::vector<std::string> storage_env;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ExecArgs(const std::vector<std::string>& args, const Environment& env) : storage_argv(args) {
        Environment full = env;
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name); value != nullptr && !full.count(name)) {
                full.emplace(name, value);
            }
        }
        for (const auto& [name, value] : full) {
            storage_env.push_back(name + "=" + value);
        }
        for (auto& arg : storage_argv) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // Pointers are taken after storage_env is complete: a later push_back could reallocate it
        // and move short strings, whose characters live inside the string object. execve needs the
        // closing null pointer in both arrays.
        for (auto& item : storage_env) {
            envp.push_back(item.data());
        }
        envp.push_back(nullptr);
    }
};

// Leaves with _exit, not exit, so that the parent's atexit handlers and buffered stdio do not run
// a second time in the child. The parent sees 126 when the directory cannot be entered and 127
// when execve fails.
[[noreturn]] void exec_child(const ExecArgs& exec, const std::filesystem::path& cwd) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        ::_exit(126);
    }
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
}

// Maps a waitpid status to one number, as a shell does: exit(3) gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137. In the second case result gets term_signal 9 and its exit_code stays -1.
int decode_status(int status, RunResult* result = nullptr) {
    if (WIFEXITED(status)) {
        if (result != nullptr) {
            result->exit_code = WEXITSTATUS(status);
        }
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        if (result != nullptr) {
            result->term_signal = WTERMSIG(status);
        }
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Clamped at 0 because poll() takes a negative time-out as "wait for ever"; a passed deadline must
// make it return at once.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const Environment& env,
                      const RunOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not kill the test
    const ExecArgs exec(argv, env);
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec drops the child's spare pipe ends at execve, while the dup2 copies on 0, 1 and
    // 2 stay open. Otherwise the child would hold the write end of its own standard input and
    // never read end-of-file.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        if (options.input) {
            ::dup2(in_pipe[0], STDIN_FILENO);
        } else {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
        }
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        exec_child(exec, options.cwd);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    RunResult result;
    const std::string input = options.input.value_or("");
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // Nothing to send: closing now gives a child with an empty input its end-of-file.
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0];
    int err_fd = err_pipe[0];
    const auto deadline = Clock::now() + options.timeout;
    while (out_fd >= 0 || err_fd >= 0) {
        // poll() skips entries whose descriptor is -1, so a stream that is finished simply drops
        // out while the array keeps its fixed positions.
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        const int ready = ::poll(fds, 3, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_fd : err_fd;
            // A hang-up can arrive with data still in the pipe, so it leads to a read as well; the
            // stream ends when read() returns 0.
            if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    ::close(fd);
                    fd = -1;
                }
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t put = ::write(in_fd, input.data() + written, input.size() - written);
            if (put > 0) {
                written += static_cast<size_t>(put);
            }
            // A write error such as EPIPE means the child no longer reads. The rest of the input
            // is dropped, but its output is still collected.
            if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    decode_status(status, &result);
    return result;
}

// The probe mounts inside the namespace that unshare creates, so the real /mnt is not covered. Its
// standard error becomes the reason given.
std::string mount_namespace_unavailable() {
    const RunResult probe =
        run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs tmpfs /mnt"}, {});
    return probe.exit_code == 0 ? "" : "no private mount namespace here: " + probe.err;
}

PtySession::PtySession(const std::vector<std::string>& argv, const Environment& env,
                       const std::filesystem::path& cwd, unsigned short rows, unsigned short cols) {
    const ExecArgs exec(argv, env);
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    // forkpty makes the new terminal the child's controlling terminal and its standard input,
    // output and error, so standard error ends up in output_ too.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) {
        throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        exec_child(exec, cwd);
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
    // A set status_ means wait() has already reaped the child; its pid may belong to another
    // process by now and must not be signalled.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) {
        ::close(master_);
    }
}

// True means "not closed yet", not "something was read": a time-out and an interrupted call return
// true as well, so callers loop and check their own deadline.
bool PtySession::pump(std::chrono::milliseconds timeout) {
    if (closed_) {
        return false;
    }
    pollfd fd{master_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) {
        return true;
    }
    char buffer[4096];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got > 0) {
        output_.append(buffer, static_cast<size_t>(got));
        return true;
    }
    if (got < 0 && errno == EINTR) {
        return true;
    }
    closed_ = true;  // EIO: every slave side is closed, the child is gone
    return false;
}

// The search runs before the deadline check, so text already collected matches even with a zero
// time-out. With "ab> cd> " in output_, expecting "> " twice moves cursor_ to 4, then to 8. A
// failed call leaves cursor_ where it was.
bool PtySession::expect(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto found = output_.find(text, cursor_);
        if (found != std::string::npos) {
            cursor_ = found + text.size();
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        if (!pump(std::chrono::milliseconds(remaining_ms(deadline)))) {
            // Closed: nothing more can arrive; one last look happens above.
            if (output_.find(text, cursor_) == std::string::npos) {
                return false;
            }
        }
    }
}

void PtySession::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(master_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("write to pty: ") + std::strerror(errno));
        }
        // A write may take just part of the bytes; the loop goes on with the remainder.
        bytes.remove_prefix(static_cast<size_t>(put));
    }
}

void PtySession::kill(int signal) {
    if (::kill(pid_, signal) != 0) {
        throw std::runtime_error(std::string("kill: ") + std::strerror(errno));
    }
}

bool PtySession::echo_enabled() const {
    termios modes{};
    if (::tcgetattr(master_, &modes) != 0) {
        throw std::runtime_error(std::string("tcgetattr on the pty: ") + std::strerror(errno));
    }
    return (modes.c_lflag & ECHO) != 0;
}

int PtySession::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped once, so later calls answer from the stored status.
    if (status_) {
        return *status_;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Collect what is still buffered in the terminal.
            pollfd fd{master_, POLLIN, 0};
            while (!closed_ && ::poll(&fd, 1, 0) > 0) {
                pump(std::chrono::milliseconds(0));
            }
            RunResult decoded;
            status_ = decode_status(status, &decoded);
            term_signal_ = decoded.term_signal;
            return *status_;
        }
        // status_ stays unset here, so wait() can be called again after a time-out.
        if (Clock::now() >= deadline) {
            return -1;
        }
        // Short steps bring the loop back to waitpid at least every 50 ms or so. Pumping in
        // between keeps the child from blocking on a full terminal buffer.
        const auto step = std::chrono::milliseconds(std::min(remaining_ms(deadline), 50));
        // On a closed terminal pump() returns immediately, so an empty poll does the sleeping and
        // the loop does not spin.
        if (closed_) {
            ::poll(nullptr, 0, static_cast<int>(step.count()));
        } else {
            pump(step);
        }
    }
}

}  // namespace korvanta::test
