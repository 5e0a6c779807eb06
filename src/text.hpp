// Small UTF-8 helpers for text that reaches the terminal: lengths and padding counted in
// characters (code points), and a form of any text that is safe to print.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utf8.hpp"

namespace korvanta {

// The text followed by blanks up to `width` characters; longer text is left as it is.
std::string pad_right(std::string_view text, std::size_t width);

// The text with everything a terminal would act on made visible: C0 controls and DEL as
// \xNN, C1 controls as \u00NN, the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) as \uNNNN, and each byte of malformed UTF-8 as U+FFFD.
// Everything else, Cyrillic and other printable Unicode included, is kept as it is.
std::string visible(std::string_view text);

// Text from elsewhere (a server's answer, a system's error) with every secret in it replaced
// by "***", then cut to its first `limit` characters; masking comes first, so a cut never
// leaves the start of a secret behind. A secret is found as it is and as a JSON or quoted
// literal would write it, up to three levels deep (\" \\ \/ \uXXXX \n \' \xNN, in any mix).
// A secret of four characters or more is masked wherever it occurs; a shorter one only where
// it stands as a whole word (no letter or digit right before or after it), so that a
// one-letter password neither leaks nor turns every word into stars. `complete` false says
// the text is the start of a longer one: a possible secret cut off at its end is masked.
std::string mask_secrets(std::string_view text, std::span<const std::string> secrets,
                         std::size_t limit = static_cast<std::size_t>(-1), bool complete = true);

// ASCII letters in lower case, every other byte as it is (names, schemes, charsets).
std::string ascii_lower(std::string_view text);

// A JSON string literal: quotes, backslashes and control characters escaped, everything
// else (non-ASCII included) written as itself.
std::string json_string(std::string_view text);

std::string_view trim(std::string_view s);

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view value);

// The text as a quoted literal: single quotes, or double quotes when it holds a single
// quote and no double quote; backslash, the quote and control characters escaped.
std::string quoted_literal(std::string_view text);

// A NUL byte in a server's text is shown as the dashboard shows it; everything else a
// terminal would act on is left to the escaping of each format.
std::string nul_shown(std::string_view text);

// A JSON string literal of text from a server: exact for every well-formed character but
// NUL (^@, as on the screen), U+FFFD for each byte of malformed UTF-8.
std::string json_text(std::string_view raw);

}  // namespace korvanta
