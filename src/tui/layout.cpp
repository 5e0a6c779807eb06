#include "tui/layout.hpp"

namespace korvanta::tui {

void BoxStyle::merge(const BoxStyle&) {}
int ComputedStyle::frame_height() const {
    return 0;
}
int ComputedStyle::frame_width() const {
    return 0;
}

}  // namespace korvanta::tui
