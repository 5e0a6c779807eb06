#include "core/files/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <utility>

namespace korvanta {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// Above the standard three, so that the child's dup2 onto 1 and 2 always makes a fresh copy
// (a dup2 onto itself would keep close-on-exec, and the child would start without output).
int above_standard(int fd) {
    if (fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// The kernel's own sigaction: glibc's refuses its two internal real-time signals, which a
// child must get back at their defaults too (posix_spawn leaves them ignored).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

void reset_signals_in_child() {
    const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
        }
    }
    const unsigned long none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
}

// Between fork and exec: only calls that are safe in the child of a threaded process.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, const char* directory, int input,
                             int output, bool drop_errors, int report) {
    const auto fail = [report]() {
        const int error = errno;
        [[maybe_unused]] const auto n = ::write(report, &error, sizeof error);
        ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::chdir(directory) != 0) {
        fail();
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(input >= 0 ? input : null, STDIN_FILENO) < 0 ||
        ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(drop_errors ? null : output, STDERR_FILENO) < 0) {
        fail();
    }
    // Whatever else is open here (a socket, the database, a descriptor a library opened
    // without close-on-exec) stays ours; the report pipe closes with the exec.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        if (report > STDERR_FILENO + 1) {
            ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1, 0);
        }
        ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    }
    // Last before the exec: a sanitizer's wrappers of the calls above may block signals
    // around themselves again.
    reset_signals_in_child();
    ::execve(argv[0], argv, envp);
    fail();
    ::_exit(127);
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Whether the child has ended, without reaping it: while it is unreaped its pid, and with it
// the number of its process group, cannot be given to anyone else, so a signal to the group
// never reaches a stranger.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;
    }
    return info.si_pid == pid;
}

// SIGTERM to the group, a grace period for the child to go, then SIGKILL to whatever of the
// group is left (a grandchild that ignores SIGTERM, or was started in the background).
void end_group(pid_t pid, int pidfd, milliseconds grace) {
    ::kill(-pid, SIGTERM);
    const auto until = steady_clock::now() + grace;
    while (!has_exited(pid)) {
        const auto left = std::chrono::ceil<milliseconds>(until - steady_clock::now()).count();
        if (left <= 0) {
            break;
        }
        if (pidfd >= 0) {
            pollfd fd{pidfd, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left));
        } else {
            ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 10)));
        }
    }
    ::kill(-pid, SIGKILL);
}

}  // namespace

StartedChild::StartedChild(StartedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      error_(other.error_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)) {}

StartedChild& StartedChild::operator=(StartedChild&& other) noexcept {
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
        error_ = other.error_;
        pidfd_ = std::exchange(other.pidfd_, -1);
        input_ = std::exchange(other.input_, -1);
        output_ = std::exchange(other.output_, -1);
    }
    return *this;
}

StartedChild::~StartedChild() {
    end();
}

bool StartedChild::exited() const {
    return pid_ > 0 && has_exited(pid_);
}

void StartedChild::end() {
    if (pid_ > 0) {
        end_group(pid_, pidfd_, milliseconds(0));
        wait_for(pid_);
        pid_ = -1;
    }
    close_all();
}

bool StartedChild::give(std::string_view text) {
    while (input_ >= 0 && !text.empty()) {
        const ssize_t n = ::send(input_, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text.empty();
}

void StartedChild::close_all() {
    for (int* fd : {&pidfd_, &input_, &output_}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

StartedChild start_child(const ChildOptions& options) {
    StartedChild child;
    if (options.argv.empty()) {
        child.error_ = EINVAL;
        return child;
    }
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        child.error_ = errno;
        return child;
    }
    Fd read_end(above_standard(ends[0]));
    Fd write_end(above_standard(ends[1]));
    if (read_end.get() < 0 || write_end.get() < 0) {
        child.error_ = errno != 0 ? errno : EMFILE;
        return child;
    }

    int report_ends[2] = {-1, -1};
    if (::pipe2(report_ends, O_CLOEXEC) != 0) {
        child.error_ = errno;
        return child;
    }
    Fd report_read(report_ends[0]);
    Fd report_write(report_ends[1]);

    // A socket rather than a pipe, so that a child that leaves before reading all of it costs
    // a failed send (MSG_NOSIGNAL), never a SIGPIPE to this process.
    Fd input_child;
    Fd input_ours;
    if (!options.input.empty() || options.input_later) {
        int input_ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_ends) != 0) {
            child.error_ = errno;
            return child;
        }
        input_child.reset(above_standard(input_ends[0]));
        input_ours.reset(input_ends[1]);
        if (input_child.get() < 0) {
            child.error_ = errno != 0 ? errno : EMFILE;
            return child;
        }
        ::shutdown(input_child.get(), SHUT_WR);
    }

    std::vector<std::string> argv = options.argv;
    std::vector<std::string> envp = options.environment;
    std::vector<char*> argv_c = c_strings(argv);
    std::vector<char*> envp_c = c_strings(envp);
    const std::string directory = options.working_directory.string();

    // No handler of ours may run in the child before it has put every signal back.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        exec_child(argv_c.data(), envp_c.data(), directory.c_str(), input_child.get(),
                   write_end.get(), options.drop_errors, report_write.get());
    }
    const int fork_error = errno;
    if (pid > 0) {
        ::setpgid(pid, pid);  // also here, so a signal to the group can never come too early
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    write_end.reset();
    report_write.reset();
    input_child.reset();
    if (pid < 0) {
        child.error_ = fork_error;
        return child;
    }
    // The child's errno when it could not get as far as the command; nothing once exec ran.
    int child_error = 0;
    ssize_t reported = 0;
    do {
        reported = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (reported < 0 && errno == EINTR);
    if (reported == static_cast<ssize_t>(sizeof child_error)) {
        wait_for(pid);
        child.error_ = child_error;
        return child;
    }
    child.pid_ = pid;
    // The raw call: glibc's header declares pidfd_open without C linkage for C++.
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    child.output_ = read_end.release();
    child.input_ = input_ours.release();
    return child;
}

ChildResult finish_child(StartedChild& child, const ChildOptions& options, std::stop_token stop) {
    ChildResult result;
    if (!child.started()) {
        result.code = child.error_ != 0 ? child.error_ : EINVAL;
        return result;
    }
    const pid_t pid = child.pid_;
    Fd pidfd(std::exchange(child.pidfd_, -1));
    Fd read_end(std::exchange(child.output_, -1));
    Fd input_ours(std::exchange(child.input_, -1));
    // From here this call reaps it, on every way out.
    child.pid_ = -1;
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        end_group(pid, pidfd.get(), milliseconds(0));
        wait_for(pid);
        result.code = errno != 0 ? errno : EMFILE;
        return result;
    }
    if (input_ours.get() >= 0 && options.input.empty()) {
        input_ours.reset();  // nothing to give: its input ends
    }
    const int wake_fd = wake.get();
    const std::stop_callback on_stop(stop, [wake_fd] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
    });

    const auto deadline = steady_clock::now() + options.time_limit;
    bool eof = false;
    bool exited = false;
    std::size_t input_sent = 0;
    std::size_t kept = 0;
    std::string buffer(std::size_t{16} * 1024, '\0');
    while (!(eof && exited)) {
        if (stop.stop_requested()) {
            result.kind = ChildResult::Kind::Stopped;
            break;
        }
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) {
            result.kind = ChildResult::Kind::TimedOut;
            break;
        }
        pollfd fds[4] = {{wake_fd, POLLIN, 0},
                         {eof ? -1 : read_end.get(), POLLIN, 0},
                         {exited ? -1 : pidfd.get(), POLLIN, 0},
                         {input_ours.get(), POLLOUT, 0}};
        long long timeout = left;
        if (!exited && pidfd.get() < 0 && eof) {
            timeout = std::min<long long>(timeout, 10);  // no pidfd: look again shortly
        }
        if (::poll(fds, 4, static_cast<int>(std::min<long long>(timeout, 60'000))) < 0 &&
            errno != EINTR) {
            break;
        }
        if (fds[3].revents != 0) {
            const ssize_t n =
                ::send(input_ours.get(), options.input.data() + input_sent,
                       options.input.size() - input_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                input_sent += static_cast<std::size_t>(n);
            }
            // All of it sent, or the child will not read the rest: its input ends here.
            if (input_sent == options.input.size() ||
                (n < 0 && errno != EINTR && errno != EAGAIN)) {
                result.input_refused = input_sent == 0 && n < 0;
                input_ours.reset();
            }
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
            if (n > 0) {
                const std::size_t got = static_cast<std::size_t>(n);
                const std::size_t room = options.output_limit - kept;
                const std::string_view chunk(buffer.data(), std::min(got, room));
                kept += chunk.size();
                result.truncated = result.truncated || got > room;
                if (!options.on_output) {
                    result.output.append(chunk);
                } else if (!chunk.empty()) {
                    try {
                        options.on_output(chunk);
                    } catch (...) {
                        // The caller's failure: the child goes before it reaches the caller.
                        end_group(pid, pidfd.get(), milliseconds(0));
                        wait_for(pid);
                        throw;
                    }
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                eof = true;
            }
        }
        if (!exited && (pidfd.get() < 0 || (fds[2].revents & POLLIN) != 0)) {
            exited = has_exited(pid);
        }
        if (eof && !exited && options.output_whole && options.output_whole()) {
            result.kind = ChildResult::Kind::Exited;
            result.exit_not_awaited = true;
            return result;
        }
    }

    if (!(eof && exited)) {
        if (result.kind == ChildResult::Kind::NotStarted) {
            result.kind = ChildResult::Kind::TimedOut;  // poll itself failed: give up on it
        }
        end_group(pid, pidfd.get(), options.kill_grace);
        wait_for(pid);
        result.code = 0;
        return result;
    }
    const int status = wait_for(pid);
    if (WIFSIGNALED(status)) {
        result.kind = ChildResult::Kind::Signalled;
        result.code = WTERMSIG(status);
    } else {
        result.kind = ChildResult::Kind::Exited;
        result.code = WEXITSTATUS(status);
    }
    return result;
}

ChildResult run_child(const ChildOptions& options, std::stop_token stop) {
    StartedChild child = start_child(options);
    if (!child.started()) {
        ChildResult result;
        result.code = child.error();
        return result;
    }
    return finish_child(child, options, std::move(stop));
}

}  // namespace korvanta
