// UTF-8 decoding and encoding, and lengths counted in characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta {

struct DecodedChar {
    char32_t code_point;
    std::size_t length;  // bytes taken from the input
};

// Decodes the well-formed UTF-8 sequence at `pos`; nullopt for a byte that does not start
// one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Number of characters; each byte of a malformed sequence counts as one character.
std::size_t utf8_length(std::string_view text);

// The first `chars` characters (counted as utf8_length counts them), never a cut sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t chars);

// The invisible marks, embeddings, overrides and isolates that reorder the text around them
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069): printed raw, they make a URL or a
// name read differently from what it is.
bool is_bidi_control(char32_t cp);

// Bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace korvanta
