/*
 * Turns exit signals into bytes that a polling loop can read. The constructor opens the pipe,
 * publishes its write end and then installs the handlers; the destructor goes in reverse, so no
 * handler writes to a closed descriptor. The write end is one process-wide variable, so instances
 * must not overlap.
 */
#include "tui/signal_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace korvanta::tui {

namespace {

// The write end of the pipe the signal handlers write to while a loop runs.
std::atomic<int> g_signal_fd{-1};

extern "C" void on_exit_signal(int signo) {
    const int fd = g_signal_fd.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signo);
        [[maybe_unused]] auto n = write(fd, &byte, 1);
    }
}

}  // namespace

SignalPipe::SignalPipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    g_signal_fd.store(fds_[1]);
    for (std::size_t i = 0; i < std::size(EXIT_SIGNALS); ++i) {
        struct sigaction sa {};
        sa.sa_handler = on_exit_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(EXIT_SIGNALS[i], &sa, &old_[i]);
    }
}

SignalPipe::~SignalPipe() {
    if (fds_[0] < 0) {
        return;
    }
    for (std::size_t i = 0; i < std::size(EXIT_SIGNALS); ++i) {
        sigaction(EXIT_SIGNALS[i], &old_[i], nullptr);
    }
    g_signal_fd.store(-1);
    close(fds_[0]);
    close(fds_[1]);
}

int SignalPipe::take() const {
    unsigned char byte = 0;
    // Each call consumes one byte; the read end does not block, so an empty pipe gives 0.
    return fds_[0] >= 0 && read(fds_[0], &byte, 1) == 1 ? byte : 0;
}

}  // namespace korvanta::tui
