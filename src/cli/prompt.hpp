// Questions at the terminal: one answer a line, secrets typed without echo, and Ctrl-C,
// SIGTERM or SIGHUP ending the questions with the terminal as it was.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

#include <signal.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace korvanta::cli {

// The user ended the input or pressed Ctrl-C at a prompt, or a signal that ends the program
// (SIGTERM, SIGHUP) arrived there; `signal` is that signal, 0 for the others.
struct Aborted {
    int signal = 0;
};

// The signals that end the wizard at a prompt.
inline constexpr int PROMPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// While prompts are open, Ctrl-C, SIGTERM and SIGHUP interrupt the wait for input instead of
// killing the process, so the terminal's echo is restored and the command ends like any other
// abort.
class PromptSignals {
  public:
    PromptSignals();
    ~PromptSignals();
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;

  private:
    struct sigaction previous_[std::size(PROMPT_SIGNALS)]{};
    bool installed_[std::size(PROMPT_SIGNALS)] = {};
    sigset_t saved_mask_{};
};

// Ends the wizard when a prompt signal has arrived. Ctrl-C ends it like the end of input.
void check_prompt_signal();

// Asks for one value on the prompt's own line. An empty answer keeps `current`; any other
// answer is taken exactly as typed. Hidden input is not echoed and its current value is
// shown masked. A value that is not UTF-8 text could never be saved: the prompt says so and
// asks again.
std::string prompt_str(std::string_view label, const std::string& current, bool hide_input = false,
                       std::string_view default_note = "(Enter — оставить)");

}  // namespace korvanta::cli
