// The exit signals (SIGINT, SIGTERM, SIGHUP) as bytes on a pipe the event loop polls.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <csignal>
#include <iterator>

namespace korvanta::tui {

// Installs the exit-signal handlers for a loop's lifetime and puts the old ones back after.
class SignalPipe {
  public:
    static constexpr int EXIT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

    SignalPipe();
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    int read_fd() const { return fds_[0]; }
    // The first signal that arrived, or 0.
    int take() const;

  private:
    int fds_[2] = {-1, -1};
    struct sigaction old_[std::size(EXIT_SIGNALS)]{};
};

}  // namespace korvanta::tui
