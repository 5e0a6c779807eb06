#include "tui/ncurses_terminal.hpp"

namespace korvanta::tui {

struct NcursesTerminal::State {};

NcursesTerminal::NcursesTerminal() : state_(std::make_unique<State>()) {}
NcursesTerminal::~NcursesTerminal() = default;
void NcursesTerminal::start() {}
void NcursesTerminal::stop() {}
TermSize NcursesTerminal::size() const {
    return {};
}
void NcursesTerminal::present(const Canvas&) {}
int NcursesTerminal::input_fd() const {
    return -1;
}
std::vector<Event> NcursesTerminal::read_events() {
    return {};
}
const char* choose_ctype_locale() {
    return "C";
}

}  // namespace korvanta::tui
