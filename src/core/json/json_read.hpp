// Reading JSON from servers: a nesting limit (a deep document must not exhaust the stack of
// the code that later copies or prints it), whole numbers kept exact when asked, and a
// bounded text form for messages.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A document read only until about `max_bytes` of values are kept: later values are left
// out, and `complete` says whether any was. For the text of a document in a message, where
// only its start is shown, so a large answer is never built whole.
nlohmann::json read_json_start(std::string_view text, std::string_view what,
                               JsonReadOptions options, std::size_t max_bytes, bool& complete);

// What a streaming read keeps of an object. A member not named is passed over unbuilt; a
// named one keeps a number, literal or null as it is, and a text whole unless `text` is
// false (then as an empty text: its kind is all that is checked). A list, and an object that
// `object` does not describe, are kept empty: their kind is all a row's reader looks at.
struct JsonShape {
    struct Member {
        std::string_view name;
        const JsonShape* object = nullptr;
        bool text = true;
    };
    std::vector<Member> members;
};

// What scan_envelope saw of a document {"status": ..., "data": [rows]}.
struct EnvelopeScan {
    bool object = false;                       // the document is a JSON object
    std::optional<nlohmann::json> status;      // its "status" (a list or object kept empty)
    std::optional<nlohmann::json> other_data;  // "data" when it is there and not a list
    bool repeated_data = false;                // "data" twice: which one counts is unclear
    std::size_t rows = 0;                      // rows handed over
    bool too_many_rows = false;                // reading stopped at the row beyond max_rows
    std::exception_ptr row_error;              // the first failure of on_row
};

// Reads the document row by row: each element of the root's "data" list, reduced to
// `row_shape` (an element that is no object as it is, a container empty), goes to `on_row`
// with its index, and is gone once it returns; nothing else of the document is built.
// Text that is not JSON, or nests deeper than max_depth, throws ParseError "{what}: ..." as
// read_json does, also after rows were handed over. A failure of on_row is kept, not thrown,
// and no later row is handed over, so a failure of the document itself comes first.
EnvelopeScan scan_envelope(std::string_view text, std::string_view what, JsonReadOptions options,
                           const JsonShape& row_shape, std::size_t max_rows,
                           const std::function<void(std::size_t, nlohmann::json&&)>& on_row);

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
