// A command run as a child process that holds nothing of ours: an environment given whole,
// no descriptor but its standard three, default signal dispositions, an empty signal mask,
// a process group of its own and a working directory chosen by the caller. Its standard
// input reads /dev/null, or the caller's input and then its end; its output (and its errors,
// unless dropped) go into one pipe, of which the start is kept and the rest read and dropped,
// so nothing reaches the terminal. Past the time limit, or on a stop request, the whole group
// is ended.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta {

struct ChildOptions {
    std::vector<std::string> argv;         // argv[0] is a path, run as it is (no PATH lookup)
    std::vector<std::string> environment;  // "NAME=value", the child's whole environment
    std::filesystem::path working_directory;
    std::chrono::milliseconds time_limit{10'000};
    // After the time limit the group gets SIGTERM, and SIGKILL this much later.
    std::chrono::milliseconds kill_grace{300};
    std::size_t output_limit = 4096;  // bytes of output kept
    // What its standard input reads before its end; empty: it reads /dev/null. Written as
    // the child takes it, so it may be larger than a pipe holds.
    std::string input;
    // Its standard error goes to /dev/null, so that its output holds only what it writes
    // to its standard output.
    bool drop_errors = false;
    // Given the kept output as it comes, chunk by chunk, in place of ChildResult::output.
    std::function<void(std::string_view)> on_output;
    // For start_child: its standard input stays open, empty, until finish_child gives it
    // what it is to read.
    bool input_later = false;
    // For finish_child: asked when its output ends, whether what came is whole; then its
    // exit is not waited for (nor reaped: that is left to whoever watches it otherwise).
    std::function<bool()> output_whole;
};

struct ChildResult {
    enum class Kind {
        Exited,      // `code` is its exit status
        Signalled,   // `code` is the signal that ended it
        TimedOut,    // the time limit passed; the group was ended
        Stopped,     // a stop was requested; the group was ended
        NotStarted,  // `code` is the errno of the failed start
    };
    Kind kind = Kind::NotStarted;
    int code = 0;
    std::string output;      // the first output_limit bytes of its output and errors
    bool truncated = false;  // more was written than was kept
    // It closed its input before reading any of it (it was gone before it was asked).
    bool input_refused = false;
    // Its output ended whole (output_whole) before it had exited: `kind` says Exited, 0.
    bool exit_not_awaited = false;
};

// A child started ahead of what it is to do: started (exec done) and left to wait on its
// input, which is given to it by finish_child. Ended (its group) and reaped if it is dropped
// unfinished. The thread that starts it is its parent as the parent-death signal counts.
class StartedChild {
  public:
    StartedChild() = default;
    StartedChild(StartedChild&& other) noexcept;
    StartedChild& operator=(StartedChild&& other) noexcept;
    StartedChild(const StartedChild&) = delete;
    StartedChild& operator=(const StartedChild&) = delete;
    ~StartedChild();

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // The errno of a start that failed.
    int error() const { return error_; }
    // It has ended already, on its own (it is not reaped until it is dropped or finished).
    bool exited() const;
    // Its group ended and the child reaped at once.
    void end();
    // Writes the start of what its input reads; false if it could not take it all.
    bool give(std::string_view text);

  private:
    friend StartedChild start_child(const ChildOptions& options);
    friend ChildResult finish_child(StartedChild& child, const ChildOptions& options,
                                    std::stop_token stop);
    void close_all();

    int pid_ = -1;
    int error_ = 0;
    int pidfd_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// Starts the child (exec done, nothing yet sent to it). Blocks for the fork and exec only.
StartedChild start_child(const ChildOptions& options);

// Gives the started child `options.input` and runs it to its end, the time limit (counted
// from here) or a stop request, as run_child does; the limits and on_output are taken from
// `options`, the rest of them were used at the start. The child is reaped.
ChildResult finish_child(StartedChild& child, const ChildOptions& options, std::stop_token stop);

// Runs the child to its end, the time limit, or a stop request. Blocks: never on the event
// loop. Never throws for what the child does; only std::bad_alloc may escape, and whatever
// on_output throws (the child's group is ended first).
ChildResult run_child(const ChildOptions& options, std::stop_token stop = {});

}  // namespace korvanta
