#include "tui/terminal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace korvanta::tui {

HeadlessTerminal::HeadlessTerminal(int width, int height)
    : size_{width, height}, fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HeadlessTerminal::~HeadlessTerminal() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Terminal::queue_bytes(std::string bytes) {
    queued_.append(bytes);
}

std::string Terminal::take_queued_bytes() {
    return std::exchange(queued_, std::string{});
}

void HeadlessTerminal::present(const Canvas& canvas) {
    last_ = canvas;
    ++frames_;
    output_.append("<frame ").append(std::to_string(frames_)).append(">\n");
    output_.append(take_queued_bytes());
}

std::vector<Event> HeadlessTerminal::read_events() {
    std::uint64_t count = 0;
    if (fd_ >= 0) {
        // One read resets the eventfd's counter to zero, however many pushes it had counted, so
        // the descriptor stops being readable. With nothing pushed the read fails at once instead
        // of blocking.
        [[maybe_unused]] auto n = read(fd_, &count, sizeof count);
    }
    std::vector<Event> out(events_.begin(), events_.end());
    events_.clear();
    return out;
}

void HeadlessTerminal::push(Event event) {
    if (const auto* r = std::get_if<ResizeEvent>(&event)) {
        size_ = TermSize{r->width, r->height};
    }
    events_.push_back(event);
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
    }
}

void HeadlessTerminal::set_size(int width, int height) {
    size_ = TermSize{width, height};
}

}  // namespace korvanta::tui
