/*
 * Reads JSON through the events of the library's SAX parser, and writes values back as bounded
 * text. One handler builds a document tree under a nesting limit and an optional size budget; the
 * other follows an object with `status` and `data` members and hands over the elements of a `data`
 * array one by one. In both, an event that returns false stops the parser, and the entry points
 * turn that into ParseError, except when the row limit was the cause. Whole numbers beyond 64 bits
 * travel as binary values with their own subtype, so code that prints or names a value has to test
 * for them before its type.
 */
#include "json_read.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "errors.hpp"

namespace korvanta {

namespace {

using json = nlohmann::json;

// Subtype of the binary value that stands for a whole number too large for 64 bits.
constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x4249;

// A whole number too large for 64 bits, kept as its digits when exactness is asked for.
std::optional<json> big_integer(const JsonReadOptions& options, const std::string& raw) {
    // The raw text 18446744073709551616 (2^64) passes this test and is kept as its 20 digits; 1e30
    // and 2.5 hold one of the characters searched for and stay doubles.
    if (options.exact_integers && raw.find_first_of(".eE") == std::string::npos) {
        return json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()), BIG_INTEGER_SUBTYPE);
    }
    return std::nullopt;
}

// Builds the document like the library's own reader, but counts the nesting and can keep
// oversized whole numbers exact.
class Builder : public nlohmann::json_sax<json> {
  public:
    explicit Builder(const JsonReadOptions& options,
                     std::size_t max_bytes = std::numeric_limits<std::size_t>::max())
        : options_(options), max_bytes_(max_bytes) {}

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool val) override { return put(json(val)); }
    bool number_integer(number_integer_t val) override { return put(json(val)); }
    bool number_unsigned(number_unsigned_t val) override { return put(json(val)); }
    bool number_float(number_float_t val, const string_t& raw) override {
        // The reader hands a whole-number literal over as a double only when it overflows
        // 64 bits; its raw text then has neither fraction nor exponent.
        if (auto big = big_integer(options_, raw)) {
            return put(std::move(*big));
        }
        return put(json(val));
    }
    bool string(string_t& val) override { return put(json(std::move(val))); }
    bool binary(binary_t& val) override { return put(json::binary(std::move(val))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& val) override {
        // The parser reports a member's name before its value, so the name waits here until
        // place() uses it. If keep() then refuses the value, no member is created at all.
        key_ = std::move(val);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        // Returning false ends the parse; the entry point then puts this text after its `what`
        // prefix. The library's own message is not passed on.
        error_ = "некорректный JSON (ошибка около байта " + std::to_string(position) + ")";
        return false;
    }

    json& result() { return root_; }
    const std::string& error() const { return error_; }
    bool complete() const { return complete_; }

  private:
    // Moves a value into the tree and returns its address there, which open() stores as the next
    // parent. Only containers still open are on `stack_`, and a parent array gets no new element
    // while a child of it is open, so growth of the array cannot leave a stale pointer on the
    // stack.
    json* place(json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A repeated name finds the earlier member and overwrites it, so the last value stands.
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    // Past the budget a value is left out, a container with all it holds.
    bool keep(const json& value) {
        // Inside a left-out container `stack_.back()` is not the value's real parent, so nothing
        // there may reach place(), whatever the budget says.
        if (skipping_ > 0) {
            return false;
        }
        // The test comes before the charge, so the value that crosses the budget is still kept.
        // With max_bytes 1 the root is kept, its cost takes `kept_` past 1, and everything inside
        // is left out; with 0 even the root is left out and the result stays null. `kept_` never
        // falls, so nothing is kept again after the first refusal.
        if (kept_ >= max_bytes_) {
            complete_ = false;
            return false;
        }
        // The cost is an estimate: the node itself and, for a string, its bytes. Member names are
        // not counted.
        kept_ +=
            sizeof(json) + (value.is_string() ? value.get_ref<const std::string&>().size() : 0);
        return true;
    }
    bool put(json&& value) {
        if (keep(value)) {
            place(std::move(value));
        }
        // True even when the value was left out: the parser has to go on, so that a syntax error
        // beyond the budget is still found.
        return true;
    }
    bool open(json&& container) {
        // Left-out containers count toward the depth as well. With max_depth 200 the 200th nested
        // container finds `depth_` at 199 and passes; the 201st finds 200 and fails.
        if (depth_ >= options_.max_depth) {
            error_ = "JSON вложен глубже " + std::to_string(options_.max_depth) + " уровней";
            return false;
        }
        ++depth_;
        if (keep(container)) {
            stack_.push_back(place(std::move(container)));
        } else {
            ++skipping_;
        }
        return true;
    }
    bool close() {
        --depth_;
        // Whatever opens inside a left-out container is left out too, so while `skipping_` is
        // above zero the container now closing was never pushed. Two nested left-out arrays raise
        // it to 2, their ends bring it back to 0, and the next end pops the stack again.
        if (skipping_ > 0) {
            --skipping_;
        } else {
            stack_.pop_back();
        }
        return true;
    }

    JsonReadOptions options_;
    std::size_t max_bytes_;
    std::size_t kept_ = 0;
    std::size_t depth_ = 0;
    std::size_t skipping_ = 0;  // open containers that are left out
    bool complete_ = true;
    json root_;
    // The kept containers that are still open, outermost first. The pointers lead into `root_`, so
    // the builder must stay where it is during a parse.
    std::vector<json*> stack_;
    std::string key_;
    std::string error_;
};

// Follows the document by its events, building only the row under way (and of it only what
// the shape keeps), so an answer of any shape costs little beyond its own text.
class EnvelopeReader : public nlohmann::json_sax<json> {
  public:
    EnvelopeReader(const JsonReadOptions& options, const JsonShape& shape, std::size_t max_rows,
                   const std::function<void(std::size_t, json&&)>& on_row, EnvelopeScan& out)
        : options_(options), shape_(shape), max_rows_(max_rows), on_row_(on_row), out_(out) {}

    bool null() override { return value(json(nullptr)); }
    bool boolean(bool val) override { return value(json(val)); }
    bool number_integer(number_integer_t val) override { return value(json(val)); }
    bool number_unsigned(number_unsigned_t val) override { return value(json(val)); }
    bool number_float(number_float_t val, const string_t& raw) override {
        if (auto big = big_integer(options_, raw)) {
            return value(std::move(*big));
        }
        return value(json(val));
    }
    bool string(string_t& val) override { return value(json(std::move(val))); }
    bool binary(binary_t& val) override { return value(json::binary(std::move(val))); }
    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& val) override {
        if (frames_.empty()) {
            return true;
        }
        Frame& top = frames_.back();
        // Names are looked at only directly in the root or in a row. Those in skipped containers
        // change neither `root_key_` nor `member_`.
        if (top.kind == Kind::Root) {
            root_key_ = val == "status" ? RootKey::Status
                        : val == "data" ? RootKey::Data
                                        : RootKey::Other;
        } else if (top.kind == Kind::Row) {
            // Cleared first, so that a name the shape does not list leaves no member set and its
            // value is dropped.
            member_ = nullptr;
            for (const JsonShape::Member& m : top.shape->members) {
                if (m.name == val) {
                    member_ = &m;
                    member_key_ = std::move(val);
                    break;
                }
            }
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        error_ = "некорректный JSON (ошибка около байта " + std::to_string(position) + ")";
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    // Decides what happens to the contents of an open container. Row covers the row object and
    // also any nested object that its shape describes; Skip is followed only to find its end.
    enum class Kind { Root, Data, Row, Skip };
    enum class RootKey { Status, Data, Other };
    struct Frame {
        Kind kind;
        json* node = nullptr;  // Row: the object being built
        const JsonShape* shape = nullptr;
    };

    static json empty(json::value_t kind) {
        return kind == json::value_t::object ? json::object() : json::array();
    }

    void deliver(json&& row) {
        // Elements of any type take an index, counted from 0. After a failed callback the rest are
        // still counted but no longer handed over.
        const std::size_t index = out_.rows++;
        if (out_.row_error) {
            return;
        }
        try {
            on_row_(index, std::move(row));
        } catch (...) {
            // Held instead of being thrown through the parser. Reading goes on, so malformed JSON
            // later in the text still ends in ParseError; otherwise the caller finds the exception
            // in the result.
            out_.row_error = std::current_exception();
        }
    }
    // A new row begins: false (reading stops) when it is one too many.
    bool row_allowed() {
        // A row is counted when delivered, which happens before the next one begins. With max_rows
        // 2 the third element finds `rows` at 2 and stops the parse.
        if (out_.rows >= max_rows_) {
            out_.too_many_rows = true;
            return false;
        }
        return true;
    }
    // The root's "data" member, the first time: true when it is the one that counts.
    bool first_data() {
        // A second `data` is only flagged; its contents are skipped and what the first one gave
        // stands.
        if (seen_data_) {
            out_.repeated_data = true;
            return false;
        }
        seen_data_ = true;
        return true;
    }

    bool value(json&& v) {
        // A document that is a single scalar opens no container. It is valid JSON, so this is
        // recorded in the result and is not a parse error.
        if (frames_.empty()) {
            out_.object = false;
            return true;
        }
        Frame& top = frames_.back();
        switch (top.kind) {
            case Kind::Root:
                if (root_key_ == RootKey::Status) {
                    out_.status = std::move(v);
                } else if (root_key_ == RootKey::Data && first_data()) {
                    out_.other_data = std::move(v);
                }
                return true;
            case Kind::Data:
                if (!row_allowed()) {
                    return false;
                }
                deliver(std::move(v));
                return true;
            case Kind::Row:
                if (member_ != nullptr) {
                    // The member stays a string but loses its text, so its type can still be
                    // checked without the cost of holding it.
                    if (v.is_string() && !member_->text) {
                        v = std::string();
                    }
                    (*top.node)[member_key_] = std::move(v);
                    member_ = nullptr;
                }
                return true;
            case Kind::Skip:
                return true;
        }
        return true;
    }

    bool open(json::value_t kind) {
        // Skipped containers get a frame too, so the number of frames is the nesting depth.
        if (frames_.size() >= options_.max_depth) {
            error_ = "JSON вложен глубже " + std::to_string(options_.max_depth) + " уровней";
            return false;
        }
        if (frames_.empty()) {
            out_.object = kind == json::value_t::object;
            frames_.push_back({out_.object ? Kind::Root : Kind::Skip});
            return true;
        }
        // `top` refers into `frames_`, and push_back may move the elements, so the new frame is
        // pushed only after the last use of `top`.
        Frame& top = frames_.back();
        Frame next{Kind::Skip};
        switch (top.kind) {
            case Kind::Root:
                if (root_key_ == RootKey::Status) {
                    // Only the container's type is recorded: `next` stays Skip, which drops the
                    // contents.
                    out_.status = empty(kind);
                } else if (root_key_ == RootKey::Data && first_data()) {
                    if (kind == json::value_t::array) {
                        next.kind = Kind::Data;
                    } else {
                        out_.other_data = empty(kind);
                    }
                }
                break;
            case Kind::Data:
                if (!row_allowed()) {
                    return false;
                }
                if (kind == json::value_t::object) {
                    row_ = json::object();
                    next = {Kind::Row, &row_, &shape_};
                } else {
                    // Delivered at once and empty. Its frame is Skip, so close() does not deliver
                    // it a second time.
                    deliver(json::array());
                }
                break;
            case Kind::Row:
                if (member_ != nullptr) {
                    // The nested frame keeps the address of this slot. It holds because the parent
                    // object gets no further member until the nested one has closed.
                    json& slot = (*top.node)[member_key_];
                    slot = empty(kind);
                    if (kind == json::value_t::object && member_->object != nullptr) {
                        next = {Kind::Row, &slot, member_->object};
                    }
                    member_ = nullptr;
                }
                break;
            case Kind::Skip:
                break;
        }
        frames_.push_back(next);
        return true;
    }

    bool close() {
        const Frame done = frames_.back();
        frames_.pop_back();
        // Only an object directly inside `data` is a finished row. For {"data":[{"a":{"b":1}}]}
        // the end of the inner object finds a Row or, if `a` has no shape of its own, is a Skip
        // itself, and nothing is delivered; the end of the outer one finds Data.
        if (done.kind == Kind::Row && !frames_.empty() && frames_.back().kind == Kind::Data) {
            deliver(std::move(row_));
            row_ = json();
        }
        return true;
    }

    // Held by reference, as are the shape, the callback and the result, so the reader must not
    // outlive the scan_envelope call that made it.
    const JsonReadOptions& options_;
    const JsonShape& shape_;
    std::size_t max_rows_;
    const std::function<void(std::size_t, json&&)>& on_row_;
    EnvelopeScan& out_;
    std::vector<Frame> frames_;
    RootKey root_key_ = RootKey::Other;
    const JsonShape::Member* member_ = nullptr;  // the named member whose value comes next
    std::string member_key_;
    bool seen_data_ = false;
    json row_;
    std::string error_;
};

// Writes compact JSON until `budget` bytes are out; every level writes a byte before it
// descends, so the depth of recursion is bounded by the budget as well as by the document.
// False when it stopped early; nothing is closed then, so the text ends where writing did.
bool write_json(const json& value, std::string& out, std::size_t budget) {
    // The size is checked between values, not within one, so a single long string can take `out`
    // well past the budget.
    if (out.size() >= budget) {
        return false;
    }
    // Has to come before the type tests: the number is stored as binary, which dump() would write
    // as an object listing its bytes.
    if (auto digits = big_integer_literal(value)) {
        out += *digits;
        return true;
    }
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (out.size() >= budget) {
                return false;
            }
            if (!first) {
                out += ',';
            }
            first = false;
            // Dumping the name as a JSON string adds the quotes and escapes. The `replace` handler
            // writes U+FFFD for invalid UTF-8, where the default one would throw.
            out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
            out += ':';
            if (!write_json(it.value(), out, budget)) {
                return false;
            }
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (out.size() >= budget) {
                return false;
            }
            if (!first) {
                out += ',';
            }
            first = false;
            if (!write_json(*it, out, budget)) {
                return false;
            }
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return true;
}

}  // namespace

json read_json(std::string_view text, std::string_view what, JsonReadOptions options) {
    Builder builder(options);
    // The last two arguments make the parser refuse text after the document and treat comments as
    // errors.
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder,
                                    nlohmann::detail::input_format_t::json, true, false);
    if (!ok) {
        throw ParseError(
            std::string(what) + ": " +
            (builder.error().empty() ? std::string("некорректный JSON") : builder.error()));
    }
    // result() returns a reference, so without the move the whole tree would be copied.
    return std::move(builder.result());
}

json read_json_start(std::string_view text, std::string_view what, JsonReadOptions options,
                     std::size_t max_bytes, bool& complete) {
    Builder builder(options, max_bytes);
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder,
                                    nlohmann::detail::input_format_t::json, true, false);
    if (!ok) {
        throw ParseError(
            std::string(what) + ": " +
            (builder.error().empty() ? std::string("некорректный JSON") : builder.error()));
    }
    // Set only after a successful parse; when ParseError is thrown the caller's flag keeps its old
    // value.
    complete = builder.complete();
    return std::move(builder.result());
}

EnvelopeScan scan_envelope(std::string_view text, std::string_view what, JsonReadOptions options,
                           const JsonShape& row_shape, std::size_t max_rows,
                           const std::function<void(std::size_t, json&&)>& on_row) {
    EnvelopeScan out;
    EnvelopeReader reader(options, row_shape, max_rows, on_row, out);
    const bool ok = json::sax_parse(text.begin(), text.end(), &reader,
                                    nlohmann::detail::input_format_t::json, true, false);
    // Reaching the row limit also makes the parse return false, but it is a result and not an
    // error: the caller gets the rows counted so far and the flag. The text after that point has
    // not been checked.
    if (!ok && !out.too_many_rows) {
        throw ParseError(
            std::string(what) + ": " +
            (reader.error().empty() ? std::string("некорректный JSON") : reader.error()));
    }
    return out;
}

std::optional<std::string> big_integer_literal(const json& value) {
    if (!value.is_binary()) {
        return std::nullopt;
    }
    const auto& bin = value.get_binary();
    if (!bin.has_subtype() || bin.subtype() != BIG_INTEGER_SUBTYPE) {
        return std::nullopt;
    }
    return std::string(bin.begin(), bin.end());
}

std::string json_text(const json& value, std::size_t limit, bool* complete) {
    // A limit of 10 gives a budget of 44 bytes, which is 11 characters even if each takes four.
    std::string out;
    // A character is at most four bytes, so this many bytes hold at least `limit` of them.
    const bool whole = write_json(value, out, limit * 4 + 4);
    if (complete != nullptr) {
        *complete = whole;
    }
    return out;
}

std::string json_type_name(const json& value) {
    // Tested first because the stored type is binary, which would otherwise fall to the default
    // branch.
    if (big_integer_literal(value)) {
        return "число";
    }
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "логическое значение";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "число";
        case json::value_t::string:
            return "строка";
        case json::value_t::array:
            return "список";
        case json::value_t::object:
            return "объект";
        default:
            return "значение другого типа";
    }
}

}  // namespace korvanta
