// Text as the program writes it out: padding, trimming, and the escaped forms text takes on a
// terminal, in JSON and TOML, in messages and in file names. Malformed UTF-8 is read as
// utf8.hpp reads it. Only the standard library is used here, as in utf8.hpp.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(BASE);

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace korvanta {

// The text followed by blanks up to `width` characters; longer text is left as it is.
std::string pad_right(std::string_view text, std::size_t width);

// The text without the `blanks` it starts or ends with.
std::string_view trim(std::string_view text, std::string_view blanks = " \t\n\r\f\v");

// ASCII letters in lower (upper) case, every other byte as it is (names, schemes, charsets).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// ---------------------------------------------------------------- escaped forms

// How NUL is shown: escaped as the other controls are, or as "^@", the way the dashboard
// draws it, where a user may compare the text with the screen.
enum class NulAs { escape, caret };

// The text with everything a terminal would act on, or would show as nothing, made visible:
// C0 controls and DEL as \xNN, C1 controls as \u00NN, the format characters and separators
// of is_hidden_format (bidi controls, zero-width space, byte order mark, tags ...) as \uNNNN
// or, beyond U+FFFF, \UNNNNNNNN, and each byte of malformed UTF-8 as U+FFFD. Everything else,
// Cyrillic, other printable Unicode and emoji joined by a zero-width joiner included, is kept
// as it is.
std::string visible(std::string_view text, NulAs nul = NulAs::escape);

// A JSON string literal: quotes, backslashes and control characters escaped, everything
// else (non-ASCII included) written as itself.
std::string json_string(std::string_view text);

// A JSON string literal of text from elsewhere that may be printed as it is: what a terminal
// acts on or shows as nothing (controls, DEL, C1 controls, the format characters and
// separators of is_hidden_format) as \u escapes, which every reader turns back into the same
// text, and \ufffd for each byte of malformed UTF-8.
std::string safe_json_string(std::string_view text, NulAs nul = NulAs::escape);

// A TOML basic string: quotes, backslashes, control characters and DEL escaped.
std::string toml_string(std::string_view text);

// The text as a quoted literal: single quotes, or double quotes when it holds a single
// quote and no double quote; backslash, the quote and control characters escaped.
std::string quoted_literal(std::string_view text);

// The text with C0 controls, DEL and C1 controls as \xNN, everything else as it is.
std::string escape_controls(std::string_view text);

// A file name as messages show it: made visible.
std::string path_text(const std::filesystem::path& path);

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

}  // namespace korvanta
