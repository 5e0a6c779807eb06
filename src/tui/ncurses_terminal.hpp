// The real backend over ncursesw. Every escape sequence the program sends goes through here.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <memory>
#include <string>

#include "tui/terminal.hpp"

namespace korvanta::tui {

// Why the terminal cannot be taken over: the messages start() throws with, in the application's
// words.
struct TerminalTexts {
    std::string not_a_terminal{};  // standard input or output is not a terminal
    std::string unsupported{};     // TERM names no terminal, or one that cannot place the cursor
};

// Alternate screen via newterm on the process's terminal, cbreak, noecho, keypad, Escape after
// 25 ms, mouse presses/releases and the wheel with no click delay, colours by role mapped to
// 256 or 8 colours (none at all when NO_COLOR is set; bold, dim and reverse stay), and one
// doupdate per presented frame. When the locale's character type is not UTF-8 but C.UTF-8
// exists, C.UTF-8 is used for LC_CTYPE so Cyrillic and ₽ still draw.
class NcursesTerminal : public Terminal {
  public:
    explicit NcursesTerminal(TerminalTexts texts = {});
    ~NcursesTerminal() override;

    void start() override;
    void stop() override;
    TermSize size() const override;
    void present(const Canvas& canvas) override;
    int input_fd() const override;
    std::vector<Event> read_events() override;

  private:
    struct State;
    std::unique_ptr<State> state_;
    TerminalTexts texts_;
};

// Chooses LC_CTYPE the way the backend does (the user's locale when its character type is
// UTF-8, otherwise C.UTF-8 when that exists). Returns the name of the locale now in force for
// LC_CTYPE.
const char* choose_ctype_locale();

}  // namespace korvanta::tui
