#include "tui/text.hpp"

namespace korvanta::tui {

int char_width(char32_t) {
    return 1;
}
std::u32string decode_utf8(std::string_view utf8) {
    std::u32string out;
    for (unsigned char c : utf8) {
        out.push_back(c);
    }
    return out;
}
std::u32string sanitise(std::string_view utf8) {
    return decode_utf8(utf8);
}
void append_utf8(std::string& out, char32_t c) {
    out.push_back(static_cast<char>(c));
}
std::string encode_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        append_utf8(out, c);
    }
    return out;
}
int display_width(std::string_view utf8) {
    return static_cast<int>(utf8.size());
}
std::string clip_to_width(std::string_view utf8, int width) {
    return std::string(utf8.substr(0, static_cast<std::size_t>(width < 0 ? 0 : width)));
}
int display_width(const Line& line) {
    int w = 0;
    for (const auto& s : line) {
        w += display_width(s.text);
    }
    return w;
}
std::vector<Line> wrap(const Line& line, int) {
    return {line};
}
std::vector<Line> split_lines(std::string_view text, Style style) {
    return {Line{Span{std::string(text), style}}};
}

}  // namespace korvanta::tui
