// UTF-8 decoding and encoding, and lengths counted in characters. Only the standard library
// is used here, so the terminal layer, which depends on nothing of the application's, reads
// text exactly as the rest of the program does.
//
// Malformed UTF-8 is read one byte at a time: each byte that starts no well-formed sequence
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, a sequence cut
// short) is a character of its own, counted as one and shown as U+FFFD. Only sanitize_utf8,
// which turns bodies from servers into text, replaces a cut-short sequence as a whole.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(BASE);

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
// one.
std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos);

// The well-formed sequence that ends just before `pos`; nullopt when none does.
std::optional<DecodedChar> decode_utf8_before(std::string_view text, std::size_t pos);

// The code points of the text, U+FFFD for each byte of a malformed sequence.
std::u32string decode_utf8(std::string_view text);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(std::u32string_view text);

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

// The format characters: General Category Cf of Unicode 15.0 (the soft hyphen, the Arabic
// number signs, the zero-width space and joiners, the bidi controls, the word joiner and the
// invisible operators, the byte order mark, the interlinear annotation marks, the tags ...).
// None of them draws anything of its own.
bool is_format_character(char32_t cp);

// Whether the character that starts at `pos` of the text must be shown visibly, wherever the
// text reaches a terminal or a notification: a format character, or the line or paragraph
// separator (U+2028, U+2029). Shown as they are, they hide themselves: "prod\u200bkey" reads
// as "prodkey". The one exception is a zero-width joiner between two emoji (the first perhaps
// followed by a variation selector or a skin tone): it joins them into the one picture the
// user sees. Tags (U+E0020..U+E007F) are shown visibly also after a black flag: a
// subdivision's flag reads as the flag and its tags, and no hidden text rides along.
// Malformed bytes are not asked about here.
bool is_hidden_format(std::string_view text, std::size_t pos);

// Bytes as UTF-8 with each ill-formed stretch replaced by one U+FFFD: a byte that starts no
// sequence, or the start of one as far as it goes (the Unicode practice for decoding).
std::string sanitize_utf8(std::string_view bytes);

}  // namespace korvanta
