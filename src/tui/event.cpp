#include "tui/event.hpp"

namespace korvanta::tui {

std::string Key::label() const {
    return {};
}
char32_t latin_of_russian_layout(char32_t c) {
    return c;
}

}  // namespace korvanta::tui
