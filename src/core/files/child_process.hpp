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
};

// Runs the child to its end, the time limit, or a stop request. Blocks: never on the event
// loop. Never throws for what the child does; only std::bad_alloc may escape, and whatever
// on_output throws (the child's group is ended first).
ChildResult run_child(const ChildOptions& options, std::stop_token stop = {});

}  // namespace korvanta
