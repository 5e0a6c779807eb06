#include "tui/terminal.hpp"

namespace korvanta::tui {

HeadlessTerminal::HeadlessTerminal(int width, int height) : size_{width, height} {}
HeadlessTerminal::~HeadlessTerminal() = default;
void HeadlessTerminal::present(const Canvas& canvas) {
    last_ = canvas;
    ++frames_;
}
std::vector<Event> HeadlessTerminal::read_events() {
    std::vector<Event> out(events_.begin(), events_.end());
    events_.clear();
    return out;
}
void HeadlessTerminal::push(Event event) {
    events_.push_back(event);
}
void HeadlessTerminal::set_size(int width, int height) {
    size_ = TermSize{width, height};
}

}  // namespace korvanta::tui
