// Text in terminal cells: the width of each character, what the canvas draws for text (controls
// and hidden characters made visible), and fitting or wrapping styled lines to a width. Nothing
// here parses markup.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include <string>
#include <string_view>
#include <vector>

#include "tui/style.hpp"

namespace korvanta::tui {

// Cells a code point takes: 0 for combining marks and zero-width characters, 2 for East Asian
// wide and fullwidth characters, 1 otherwise (Cyrillic and the rouble sign among them).
// Controls are not asked about here: displayed_chars() replaces them before they are
// measured.
int char_width(char32_t c);

// What the canvas draws in place of characters that must never reach the terminal:
// - C0 controls (U+0000-U+001F, ESC and TAB among them) and DEL: caret notation, "^[" for ESC,
//   "^I" for TAB, "^?" for DEL (two visible ASCII cells each);
// - C1 controls (U+0080-U+009F), the format characters and separators of is_hidden_format
//   (bidi controls, zero-width space, byte order mark, soft hyphen, tags ...: every code
//   point of General Category Cf, and U+2028, U+2029), and malformed UTF-8 (each bad byte):
//   U+FFFD.
// Everything else passes unchanged, a zero-width joiner between two emoji among it.
std::u32string displayed_chars(std::string_view utf8);

// Cells the text takes as drawn (displayed_chars).
int display_width(std::string_view utf8);

// The longest prefix of the text (as drawn) that fits in `width` cells, as UTF-8.
std::string clip_to_width(std::string_view utf8, int width);

// Cells taken by a whole styled line.
int display_width(const Line& line);

// Word wrap at blanks to lines of at most `width` cells: a word longer than the width is
// broken hard; blanks at a break are dropped; every span keeps its style. A blank inside a
// figure (between digit groups, before a currency or percent sign) is not a break. An empty line
// stays one empty line. A width below 1 is treated as 1.
std::vector<Line> wrap(const Line& line, int width);

// Breaks a line every `width` cells, at blanks or not, keeping every character: for values
// such as identifiers, where a word boundary means nothing and the start of the value should
// stay beside its label. A width below 1 is treated as 1.
std::vector<Line> break_at_width(const Line& line, int width);

// Splits a text at '\n' into lines of one span each, all in `style`.
std::vector<Line> split_lines(std::string_view text, Style style = {});

}  // namespace korvanta::tui
