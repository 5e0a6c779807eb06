// Reading JSON from servers: a nesting limit (a deep document must not exhaust the stack of
// the code that later copies or prints it), whole numbers kept exact when asked, and a
// bounded text form for messages.
#pragma once

#include "layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta {

struct JsonReadOptions {
    // A whole-number literal beyond 64 bits is kept as its digits (see big_integer_literal)
    // instead of being rounded to a double.
    bool exact_integers = false;
    std::size_t max_depth = 200;
};

// Parses JSON text. Text that is not JSON, or nests deeper than max_depth, throws
// korvanta::ParseError with "{what}: " and the reason.
nlohmann::json read_json(std::string_view text, std::string_view what,
                         JsonReadOptions options = {});

// The digits (with sign) of a whole-number literal too large for 64 bits that read_json kept
// with exact_integers; nothing for any other value.
std::optional<std::string> big_integer_literal(const nlohmann::json& value);

// Compact JSON text of a value (strings with their quotes). A large value is written only
// until at least `limit` characters are out (the text is not cut to exactly that many); then
// `complete`, when given, is set to false and the text ends where writing stopped.
std::string json_text(const nlohmann::json& value, std::size_t limit, bool* complete = nullptr);

// Short Russian name of a value's JSON type, for messages: "строка", "число", "null", ...
std::string json_type_name(const nlohmann::json& value);

}  // namespace korvanta
