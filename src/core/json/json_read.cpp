/*
 * Reads JSON into documents, walks a large answer row by row, and writes values back as compact
 * text. Two event readers do the building: Builder makes a whole document or its start,
 * EnvelopeReader makes one row at a time. read_json feeds Builder from nlohmann's parser;
 * read_json_start and scan_envelope use StreamParser, which asks its reader before each scalar and
 * key whether the content is wanted. A reader stops the parse by returning false, and the entry
 * functions turn failures into ParseError. Whole numbers beyond 64 bits travel as binary values
 * with a private subtype, which the writing and naming functions must test for before the ordinary
 * types.
 */
#include "core/json/json_read.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/errors.hpp"

namespace korvanta {

namespace {

using json = nlohmann::json;

// Subtype of the binary value that stands for a whole number too large for 64 bits.
constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x4249;

// A whole number too large for 64 bits, kept as its digits when exactness is asked for.
std::optional<json> big_integer(const JsonReadOptions& options, const std::string& raw) {
    // With exact_integers set, "18446744073709551616" (one more than 64 unsigned bits hold) is
    // kept as its 20 digits, while "1e30" has an exponent and becomes a double. JSON text has no
    // binary values of its own, so the marked value can't be confused with anything else that was
    // parsed.
    if (options.exact_integers && raw.find_first_of(".eE") == std::string::npos) {
        return json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()), BIG_INTEGER_SUBTYPE);
    }
    return std::nullopt;
}

// How much of the next value a reader wants: nothing (it is passed over, and the reader
// hears of it as null), its kind alone (an empty text, a zero), or all of it.
enum class Keep { No, Kind, Yes };

// Builds the document like the library's own reader, but counts the nesting and can keep
// oversized whole numbers exact.
class Builder : public nlohmann::json_sax<json> {
  public:
    // Without max_bytes the budget is the largest size_t, so the document is kept whole; read_json
    // relies on that default.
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
    // One remembered key is enough for any nesting: place() uses it when the value or container
    // begins, before a key of the inner object can overwrite it.
    bool key(string_t& val) override {
        key_ = std::move(val);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    // Called by nlohmann's parser. Its own English message is dropped and only the position is
    // used. StreamParser doesn't call this; it records the position itself.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        error_ = "некорректный JSON (ошибка около байта " + std::to_string(position) + ")";
        return false;
    }

    // Not const, so that the entry functions can move the document out. It stays null when the
    // budget let nothing in.
    json& result() { return root_; }
    const std::string& error() const { return error_; }
    // Turns false with the first value left out over the budget and never back to true.
    bool complete() const { return complete_; }

    // For StreamParser: whether the next value (and key) is kept at all.
    Keep wants_value() const { return skipping_ > 0 || kept_ >= max_bytes_ ? Keep::No : Keep::Yes; }
    // Inside a container that is left out, keys are checked by the parser but neither decoded nor
    // reported. place() isn't called there, so the stale key_ does no harm.
    bool wants_key() const { return skipping_ == 0; }

  private:
    // Stores the value under the innermost kept container and returns its final address, which
    // open() pushes on stack_. These addresses stay valid because a parent gets no new element
    // while a child is open: an array can reallocate only after the child has been closed and
    // popped.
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
        // A repeated key finds the earlier slot, so the last value wins.
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    // Past the budget a value is left out, a container with all it holds.
    bool keep(const json& value) {
        // complete_ needs no change here: it was cleared when the outermost skipped container went
        // over the budget.
        if (skipping_ > 0) {
            return false;
        }
        // The budget is tested before the value is added, so the value that crosses it is still
        // kept whole. With a budget of 100 and nothing kept yet, a text of 1000 bytes goes in and
        // the next value is the first to be left out.
        if (kept_ >= max_bytes_) {
            complete_ = false;
            return false;
        }
        kept_ +=
            sizeof(json) + (value.is_string() ? value.get_ref<const std::string&>().size() : 0);
        return true;
    }
    // Returns true for a value left out as well, so that the parser goes on and checks the syntax
    // of the rest.
    bool put(json&& value) {
        if (keep(value)) {
            place(std::move(value));
        }
        return true;
    }
    bool open(json&& container) {
        // Skipped containers count too, so the nesting limit doesn't depend on the budget. With
        // max_depth 2, "[[1]]" passes and the third "[" of "[[[1]]]" stops the parse. The text in
        // error_ then tells the entry function that this was no syntax error.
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
    // Containers close in reverse order of opening, and all that opens inside a skipped one is
    // skipped too. So while skipping_ is above zero, the one closing now is a skipped one, and
    // stack_ must not be touched.
    bool close() {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
        } else {
            stack_.pop_back();
        }
        return true;
    }

    JsonReadOptions options_;
    std::size_t max_bytes_;
    // An estimate of memory: sizeof(json) per kept value plus the length of a text.
    std::size_t kept_ = 0;
    std::size_t depth_ = 0;
    std::size_t skipping_ = 0;  // open containers that are left out
    bool complete_ = true;
    json root_;
    // Open containers that are kept, outermost first. Between events depth_ equals stack_.size() +
    // skipping_.
    std::vector<json*> stack_;
    std::string key_;
    std::string error_;
};

// Follows the document by its events, building only the row under way (and of it only what
// the shape keeps), so an answer of any shape costs little beyond its own text.
class EnvelopeReader : public nlohmann::json_sax<json> {
  public:
    // Apart from max_rows, the arguments are held by reference and must outlive the reader;
    // scan_envelope keeps them alive for the whole parse.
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
        // The root's key is reduced to one of three cases, which value() and open() consult when
        // the value arrives.
        if (top.kind == Kind::Root) {
            root_key_ = val == "status" ? RootKey::Status
                        : val == "data" ? RootKey::Data
                                        : RootKey::Other;
        } else if (top.kind == Kind::Row) {
            // Null means that the value to come is passed over. The search must end at the match,
            // because val has been moved from by then.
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

    Keep wants_value() const {
        if (frames_.empty()) {
            return Keep::Kind;  // a root that is no object: only that is looked at
        }
        const Frame& top = frames_.back();
        // The answer follows the innermost open container, and for a root or a row also the key
        // just read. StreamParser asks after the key and before it reads a scalar; containers are
        // reported without asking.
        switch (top.kind) {
            // The status is compared; of a "data" or a row that is no container, only its
            // kind is named in a message.
            case Kind::Root:
                return root_key_ == RootKey::Status ? Keep::Yes
                       : root_key_ == RootKey::Data ? Keep::Kind
                                                    : Keep::No;
            case Kind::Data:
                return Keep::Kind;
            case Kind::Row:
                // A member with `text` set arrives with its content. For the others a text arrives
                // empty, which is enough to tell its type.
                return member_ == nullptr ? Keep::No : member_->text ? Keep::Yes : Keep::Kind;
            case Kind::Skip:
                return Keep::No;
        }
        return Keep::No;
    }
    // Root and Row are the frames where a name decides something. Keys inside a Skip frame are
    // checked but not copied.
    bool wants_key() const {
        return !frames_.empty() &&
               (frames_.back().kind == Kind::Root || frames_.back().kind == Kind::Row);
    }

  private:
    // Root is the outermost object and Data its "data" array. Row is an object directly in that
    // array, or an object inside a row for which the shape gives a shape of its own. Skip is a
    // container whose contents are ignored, though its kind may have been recorded when it opened.
    enum class Kind { Root, Data, Row, Skip };
    enum class RootKey { Status, Data, Other };
    // For a nested Row, node points at a slot inside row_. The slot stays put, since the enclosing
    // object gets no new member until the nested one closes.
    struct Frame {
        Kind kind;
        json* node = nullptr;  // Row: the object being built
        const JsonShape* shape = nullptr;
    };

    // Stands in for a container of which just the kind is kept, so that a later type check still
    // sees an object or a list.
    static json empty(json::value_t kind) {
        return kind == json::value_t::object ? json::object() : json::array();
    }

    // The first exception from on_row_ is stored instead of passing through the parser. Later rows
    // are then counted but no longer handed over, and the parse runs on, so a syntax error further
    // down still comes out as ParseError.
    void deliver(json&& row) {
        const std::size_t index = out_.rows++;
        if (out_.row_error) {
            return;
        }
        try {
            on_row_(index, std::move(row));
        } catch (...) {
            out_.row_error = std::current_exception();
        }
    }
    // A new row begins: false (reading stops) when it is one too many.
    bool row_allowed() {
        // Asked when a row begins, while out_.rows counts the rows already delivered. With
        // max_rows_ 2, rows 0 and 1 go out and the start of a third finds the count at 2, sets the
        // flag and stops the parse.
        if (out_.rows >= max_rows_) {
            out_.too_many_rows = true;
            return false;
        }
        return true;
    }
    // The root's "data" member, the first time: true when it is the one that counts.
    bool first_data() {
        // Here the first "data" wins, unlike a repeated key in Builder. A later one is passed over
        // and reported through repeated_data.
        if (seen_data_) {
            out_.repeated_data = true;
            return false;
        }
        seen_data_ = true;
        return true;
    }

    bool value(json&& v) {
        // A scalar as the whole document: no error here, but the caller learns from `object` that
        // the root was no object.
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
                    // "data" that is a scalar; an array takes the other path, in open().
                    out_.other_data = std::move(v);
                }
                return true;
            // An element that is no object is handed over too, so that on_row_ can name its type
            // and index. A text in this place arrives empty.
            case Kind::Data:
                if (!row_allowed()) {
                    return false;
                }
                deliver(std::move(v));
                return true;
            case Kind::Row:
                if (member_ != nullptr) {
                    (*top.node)[member_key_] = std::move(v);
                    // The member is used up. The next key must choose again before another value
                    // is stored.
                    member_ = nullptr;
                }
                return true;
            case Kind::Skip:
                return true;
        }
        return true;
    }

    bool open(json::value_t kind) {
        // Each open container has a frame, ignored ones included, so frames_.size() is the nesting
        // depth.
        if (frames_.size() >= options_.max_depth) {
            error_ = "JSON вложен глубже " + std::to_string(options_.max_depth) + " уровней";
            return false;
        }
        if (frames_.empty()) {
            out_.object = kind == json::value_t::object;
            // A root array gets a Skip frame: its contents are still checked for syntax, but
            // nothing in them is looked at.
            frames_.push_back({out_.object ? Kind::Root : Kind::Skip});
            return true;
        }
        Frame& top = frames_.back();
        Frame next{Kind::Skip};
        switch (top.kind) {
            case Kind::Root:
                if (root_key_ == RootKey::Status) {
                    out_.status = empty(kind);
                } else if (root_key_ == RootKey::Data && first_data()) {
                    // An array opens the Data frame and its elements become rows. An object is
                    // noted in other_data as an empty one and its contents are ignored.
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
                    // The row is built in row_ and delivered when it closes, not now, because its
                    // members are yet to come.
                    row_ = json::object();
                    next = {Kind::Row, &row_, &shape_};
                } else {
                    // An array in place of a row is delivered at once as an empty list. Its frame
                    // stays Skip, so close() doesn't deliver it a second time.
                    deliver(json::array());
                }
                break;
            case Kind::Row:
                if (member_ != nullptr) {
                    // The slot gets an empty container first, so the member's kind is recorded
                    // even if its contents are ignored. Reading goes down into it only when it is
                    // an object and the shape describes its members.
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
        // push_back may move the frames, so `top` must not be used after this line.
        frames_.push_back(next);
        return true;
    }

    bool close() {
        // Copied before pop_back, which ends the life of the frame itself.
        const Frame done = frames_.back();
        frames_.pop_back();
        // A Row directly under Data is a finished row and goes out. A nested Row has nothing to
        // deliver: it was built in place inside row_.
        if (done.kind == Kind::Row && !frames_.empty() && frames_.back().kind == Kind::Data) {
            deliver(std::move(row_));
            row_ = json();
        }
        return true;
    }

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
    // The one row in memory. Row frames point into it, so it may be moved out only after its own
    // frame has been popped.
    json row_;
    std::string error_;
};

// A JSON reader of its own, for answers read as a stream: nlohmann's lexer keeps every
// character since the last scalar (a run of "{},{},…" of the whole answer, say) and every
// text whole, wanted or not, which would double what a large answer costs. This one keeps a
// text or a number only when the reader wants it, and nothing else. It accepts exactly what
// RFC 8259 does (as nlohmann's reader), UTF-8 checked, with the events of nlohmann's SAX.
template <class Sax>
class StreamParser {
  public:
    StreamParser(std::string_view text, Sax& sax) : t_(text), sax_(sax) {}

    // False when the text is not JSON (see error_position) or the reader stopped.
    bool parse() {
        // Inside the switch, `continue` means that a token was taken and the value is still under
        // way; `break` means that a value has just ended, which leads to the check below the
        // switch. For {"a":1} the states are Value, FirstKeyOrEnd, Colon, Value, CommaOrEnd, and
        // the "}" then ends the root. Open containers are on open_, not on the call stack, so
        // nesting here costs no recursion.
        enum class Expect { Value, FirstKeyOrEnd, Key, Colon, FirstValueOrEnd, CommaOrEnd };
        Expect expect = Expect::Value;
        // A byte order mark before the document is passed over, as nlohmann's reader does.
        if (t_.starts_with("\xEF\xBB\xBF")) {
            // The mark still counts in error positions: a bad first character after it is reported
            // at byte 4.
            i_ = 3;
        }
        for (;;) {
            skip_blanks();
            switch (expect) {
                case Expect::Value: {
                    if (at_end()) {
                        return fail();
                    }
                    const char c = t_[i_];
                    if (c == '{') {
                        ++i_;
                        // The size -1 is nlohmann's way of saying that the number of members isn't
                        // known in advance.
                        if (!sax_.start_object(std::size_t(-1))) {
                            return false;
                        }
                        open_.push_back('{');
                        expect = Expect::FirstKeyOrEnd;
                        continue;
                    }
                    if (c == '[') {
                        ++i_;
                        if (!sax_.start_array(std::size_t(-1))) {
                            return false;
                        }
                        open_.push_back('[');
                        expect = Expect::FirstValueOrEnd;
                        continue;
                    }
                    if (!scalar()) {
                        return false;
                    }
                    break;  // after a value
                }
                // Kept apart from Key so that "{}" is accepted while {"a":1,} is refused: after a
                // comma an end bracket is no longer allowed.
                case Expect::FirstKeyOrEnd:
                    if (!at_end() && t_[i_] == '}') {
                        ++i_;
                        if (!close()) {
                            return false;
                        }
                        break;
                    }
                    [[fallthrough]];
                case Expect::Key:
                    // key() may have recorded an error further along in the text already; this
                    // fail() then keeps that position.
                    if (at_end() || t_[i_] != '"' || !key()) {
                        return fail();
                    }
                    expect = Expect::Colon;
                    continue;
                case Expect::Colon:
                    if (at_end() || t_[i_] != ':') {
                        return fail();
                    }
                    ++i_;
                    expect = Expect::Value;
                    continue;
                case Expect::FirstValueOrEnd:
                    if (!at_end() && t_[i_] == ']') {
                        ++i_;
                        if (!close()) {
                            return false;
                        }
                        break;
                    }
                    // Nothing has been consumed: the same character is read again as the start of
                    // the first element.
                    expect = Expect::Value;
                    continue;
                case Expect::CommaOrEnd:
                    if (at_end()) {
                        return fail();
                    }
                    if (t_[i_] == ',') {
                        ++i_;
                        // open_ can't be empty in this state, because the end of the root value
                        // returns from parse() below.
                        expect = open_.back() == '{' ? Expect::Key : Expect::Value;
                        continue;
                    }
                    if (t_[i_] == (open_.back() == '{' ? '}' : ']')) {
                        ++i_;
                        if (!close()) {
                            return false;
                        }
                        break;
                    }
                    return fail();
            }
            // A value has ended.
            if (open_.empty()) {
                // Only blanks may follow the root value. In "{} x" the "x" is refused at byte 4.
                skip_blanks();
                return at_end() || fail();
            }
            expect = Expect::CommaOrEnd;
        }
    }

    bool syntax_error() const { return syntax_error_; }
    // 1-based: the offending byte, or one past the end when the text ended too soon.
    std::size_t error_position() const { return error_at_; }

  private:
    // nlohmann's reader ends the input at a NUL byte: what follows one is never read.
    bool at_end() const { return i_ >= t_.size() || t_[i_] == '\0'; }
    // The first failure fixes the position. Callers further up may call this again on their way
    // out, and the result must still point at the original byte. Returning false lets a check end
    // with `return fail()`.
    bool fail() {
        if (!syntax_error_) {
            syntax_error_ = true;
            error_at_ = i_ + 1;
        }
        return false;
    }
    void skip_blanks() {
        while (i_ < t_.size() &&
               (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
            ++i_;
        }
    }
    // Callers have already matched the bracket against open_.back(), so the kind on the stack
    // decides which event is sent.
    bool close() {
        const char kind = open_.back();
        open_.pop_back();
        return kind == '{' ? sax_.end_object() : sax_.end_array();
    }

    bool key() {
        if (!sax_.wants_key()) {
            return text(nullptr, 0);
        }
        // No name a reader looks for is this long: a longer key is kept cut, matching none.
        std::string name;
        if (!text(&name, 64)) {
            return false;
        }
        return sax_.key(name);
    }

    // Needs t_ at a character that exists; parse() has checked for the end. The reader is asked
    // once, before anything is copied, and an unwanted value is still checked in full.
    bool scalar() {
        const Keep keep = sax_.wants_value();
        const char c = t_[i_];
        if (c == '"') {
            if (keep != Keep::Yes) {
                if (!text(nullptr, 0)) {
                    return false;
                }
                // An unwanted text is reported as null, so the reader gets its event for the value
                // in any case.
                if (keep == Keep::No) {
                    return sax_.null();
                }
                std::string empty;
                return sax_.string(empty);
            }
            // Measured first, so the text is kept in one allocation of its own size.
            const std::size_t start = i_;
            if (!text(nullptr, 0)) {
                return false;
            }
            std::string value;
            value.reserve(i_ - start);
            i_ = start;
            // The result needs no test, since the same bytes passed the check a moment ago.
            text(&value, std::string::npos);
            return sax_.string(value);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            return number(keep);
        }
        for (const auto& [word, kind] :
             {std::pair{std::string_view("true"), 't'}, std::pair{std::string_view("false"), 'f'},
              std::pair{std::string_view("null"), 'n'}}) {
            // The three words start with different letters, so at most one is tried. A mismatch
            // such as "trux" fails at the "x", and letters after a full word are refused by
            // parse(), which expects a comma or an end there.
            if (c == word[0]) {
                for (char w : word) {
                    if (at_end() || t_[i_] != w) {
                        return fail();
                    }
                    ++i_;
                }
                if (keep == Keep::No || kind == 'n') {
                    return sax_.null();
                }
                return sax_.boolean(kind == 't');
            }
        }
        return fail();
    }

    bool digits() {
        const std::size_t start = i_;
        while (!at_end() && t_[i_] >= '0' && t_[i_] <= '9') {
            ++i_;
        }
        // At least one digit is required, so "1." and "1e" fail at the place where the digit
        // should be.
        return i_ > start || fail();
    }
    bool number(Keep keep) {
        const std::size_t start = i_;
        if (t_[i_] == '-') {
            ++i_;
        }
        if (at_end()) {
            return fail();
        }
        // A leading zero stands alone: for "012" this takes the "0", and parse() then refuses the
        // "1" at byte 2.
        if (t_[i_] == '0') {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        bool whole = true;
        if (!at_end() && t_[i_] == '.') {
            whole = false;
            ++i_;
            if (!digits()) {
                return false;
            }
        }
        if (!at_end() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            whole = false;
            ++i_;
            if (!at_end() && (t_[i_] == '+' || t_[i_] == '-')) {
                ++i_;
            }
            if (!digits()) {
                return false;
            }
        }
        const std::string_view raw = t_.substr(start, i_ - start);
        const char* first = raw.data();
        const char* last = raw.data() + raw.size();
        // As nlohmann reads them: a whole number into 64 bits where it fits (unsigned when
        // not negative), anything else as a double, which must be finite, wanted or not.
        if (whole) {
            // An integer out of range isn't refused here: from_chars reports it and control goes
            // on to the double below. So -9223372036854775808 is an integer, and one less goes to
            // number_float with its digits as raw text.
            if (raw[0] == '-') {
                std::int64_t v = 0;
                if (const auto r = std::from_chars(first, last, v); r.ec == std::errc()) {
                    return keep == Keep::No ? sax_.null() : sax_.number_integer(v);
                }
            } else {
                std::uint64_t v = 0;
                if (const auto r = std::from_chars(first, last, v); r.ec == std::errc()) {
                    return keep == Keep::No ? sax_.null() : sax_.number_unsigned(v);
                }
            }
        }
        double d = 0;
        if (std::from_chars(first, last, d).ec != std::errc()) {
            // Out of range: beyond the largest double (no number to nlohmann either), or
            // below the smallest, which strtod takes to zero or a subnormal.
            d = std::strtod(std::string(raw).c_str(), nullptr);
        }
        if (!std::isfinite(d)) {
            // Moves back so that the error points at the first byte of the number, not past its
            // end.
            i_ = start;
            return fail();
        }
        if (keep == Keep::No) {
            return sax_.null();
        }
        // Any number will do when just the kind matters, so the literal isn't copied. Whole
        // numbers that fit 64 bits were already reported above with their real value.
        if (keep == Keep::Kind) {
            return sax_.number_unsigned(0);
        }
        // The reader gets the literal with the double, because big_integer() needs the exact
        // digits that the double has lost.
        std::string literal(raw);
        return sax_.number_float(d, literal);
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }
    // Four hex digits after "\u".
    bool unit(std::uint32_t& out) {
        // "0416" is built up as 0, 4, 65, 1046, which is 0x416. A wrong character leaves i_ on it,
        // so the error names that byte.
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = at_end() ? -1 : hex(t_[i_]);
            if (h < 0) {
                return fail();
            }
            out = out * 16 + std::uint32_t(h);
            ++i_;
        }
        return true;
    }
    // 0x416 takes the two-byte form: 0xC0 | 0x10 gives 0xD0 and 0x80 | 0x16 gives 0x96. Surrogate
    // halves don't get here, since text() joins or refuses them first.
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    // A text at t_[i_] == '"': checked whole, its first `limit` bytes decoded into `out`
    // when given; i_ ends after the closing quote.
    bool text(std::string* out, std::size_t limit) {
        ++i_;
        // Takes what still fits under the limit and drops the rest. With out null the text is just
        // checked.
        const auto add = [&](std::string_view bytes) {
            if (out != nullptr && out->size() < limit) {
                out->append(bytes.substr(0, limit - out->size()));
            }
        };
        for (;;) {
            if (at_end()) {
                return fail();
            }
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // Raw control characters must be escaped in JSON, so a line break inside a text is an
            // error.
            if (c < 0x20) {
                return fail();
            }
            if (c == '\\') {
                ++i_;
                if (at_end()) {
                    return fail();
                }
                const char e = t_[i_++];
                std::uint32_t cp = 0;
                switch (e) {
                    case '"':
                        cp = '"';
                        break;
                    case '\\':
                        cp = '\\';
                        break;
                    case '/':
                        cp = '/';
                        break;
                    case 'b':
                        cp = '\b';
                        break;
                    case 'f':
                        cp = '\f';
                        break;
                    case 'n':
                        cp = '\n';
                        break;
                    case 'r':
                        cp = '\r';
                        break;
                    case 't':
                        cp = '\t';
                        break;
                    case 'u': {
                        if (!unit(cp)) {
                            return false;
                        }
                        // A low half with no high half before it. Stepping back one puts the error
                        // on the last hex digit instead of the character after it.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            --i_;
                            return fail();
                        }
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            std::uint32_t low = 0;
                            if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') {
                                return fail();
                            }
                            i_ += 2;
                            if (!unit(low)) {
                                return false;
                            }
                            if (low < 0xDC00 || low > 0xDFFF) {
                                --i_;
                                return fail();
                            }
                            // Joins ten bits from each half: D83D and DE00 give 0x10000 + 0xF400 +
                            // 0x200 = 0x1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        break;
                    }
                    default:
                        --i_;
                        return fail();
                }
                if (out != nullptr && out->size() < limit) {
                    std::string bytes;
                    put_utf8(bytes, cp);
                    add(bytes);
                }
                continue;
            }
            // A plain run up to the next quote, escape or control, UTF-8 checked.
            const std::size_t start = i_;
            // The run is added in one piece afterwards. The byte that ends it is left for the
            // outer loop, which also reports a text that stops without its closing quote.
            while (!at_end()) {
                const auto b = static_cast<unsigned char>(t_[i_]);
                if (b == '"' || b == '\\' || b < 0x20) {
                    break;
                }
                if (b < 0x80) {
                    ++i_;
                    continue;
                }
                // RFC 3629's well-formed sequences.
                int more = 0;
                // lo and hi bound the next continuation byte. The lead byte narrows them where the
                // general range would let in an overlong form (E0, F0), a surrogate (ED) or a code
                // point above 10FFFF (F4). For example, E0 80 80 is refused at its second byte.
                unsigned char lo = 0x80, hi = 0xBF;
                if (b >= 0xC2 && b <= 0xDF) {
                    more = 1;
                } else if (b == 0xE0) {
                    more = 2, lo = 0xA0;
                } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
                    more = 2;
                } else if (b == 0xED) {
                    more = 2, hi = 0x9F;
                } else if (b == 0xF0) {
                    more = 3, lo = 0x90;
                } else if (b >= 0xF1 && b <= 0xF3) {
                    more = 3;
                } else if (b == 0xF4) {
                    more = 3, hi = 0x8F;
                } else {
                    return fail();
                }
                ++i_;
                // The narrowed range holds for the second byte only; the step of the loop widens
                // it again for those that follow.
                for (int k = 0; k < more; ++k, lo = 0x80, hi = 0xBF) {
                    if (at_end()) {
                        return fail();
                    }
                    const auto n = static_cast<unsigned char>(t_[i_]);
                    if (n < lo || n > hi) {
                        return fail();
                    }
                    ++i_;
                }
            }
            add(t_.substr(start, i_ - start));
        }
    }

    // A view, not a copy: the text must outlive the parser.
    std::string_view t_;
    std::size_t i_ = 0;
    Sax& sax_;
    std::vector<char> open_;  // '{' or '[' per open container
    bool syntax_error_ = false;
    // Set by fail(), and still zero when it was the reader that stopped the parse.
    std::size_t error_at_ = 0;
};

// Writes compact JSON until `budget` bytes are out; every level writes a byte before it
// descends, so the depth of recursion is bounded by the budget as well as by the document.
// False when it stopped early; nothing is closed then, so the text ends where writing did.
bool write_json(const json& value, std::string& out, std::size_t budget) {
    // The budget is tested between pieces, and a piece once begun is written whole, so the result
    // can be longer. With budget 8, [1,2,3,4,5] stops as "[1,2,3,4", while [1,2,3,4] is finished
    // with its bracket at 9 bytes and counts as complete.
    if (out.size() >= budget) {
        return false;
    }
    // Must come first: dump() would write the binary value as an object listing its bytes, not as
    // a number.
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
            // Going through json gives the key its quotes and escapes. The replace handler turns
            // invalid UTF-8 into the replacement character, where the default one would throw.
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

// The same words as in parse_error of the two readers, so the message reads alike whichever parser
// found the error; change them together.
std::string syntax_error_text(std::size_t position) {
    return "некорректный JSON (ошибка около байта " + std::to_string(position) + ")";
}

}  // namespace

json read_json(std::string_view text, std::string_view what, JsonReadOptions options) {
    Builder builder(options);
    // The last two arguments make the parser refuse anything after the document and treat comments
    // as errors.
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder,
                                    nlohmann::detail::input_format_t::json, true, false);
    if (!ok) {
        throw ParseError(
            std::string(what) + ": " +
            (builder.error().empty() ? std::string("некорректный JSON") : builder.error()));
    }
    // result() returns a reference, so the move is needed to avoid copying the whole document.
    return std::move(builder.result());
}

json read_json_start(std::string_view text, std::string_view what, JsonReadOptions options,
                     std::size_t max_bytes, bool& complete) {
    Builder builder(options, max_bytes);
    StreamParser parser(text, builder);
    // The text is parsed to its end even after the budget is used up, so a syntax error beyond the
    // kept part still throws.
    if (!parser.parse()) {
        throw ParseError(std::string(what) + ": " +
                         (!builder.error().empty() ? builder.error()
                                                   : syntax_error_text(parser.error_position())));
    }
    // Set on success alone; after a ParseError the caller's variable is as it was.
    complete = builder.complete();
    return std::move(builder.result());
}

EnvelopeScan scan_envelope(std::string_view text, std::string_view what, JsonReadOptions options,
                           const JsonShape& row_shape, std::size_t max_rows,
                           const std::function<void(std::size_t, json&&)>& on_row) {
    EnvelopeScan out;
    EnvelopeReader reader(options, row_shape, max_rows, on_row, out);
    StreamParser parser(text, reader);
    // Too many rows also ends the parse with false, but that is a result for the caller and not a
    // syntax error; the text after that point is unchecked. An exception from on_row comes back in
    // row_error and isn't thrown here. When ParseError is thrown, on_row may already have been
    // called for the rows before the error.
    if (!parser.parse() && !out.too_many_rows) {
        throw ParseError(std::string(what) + ": " +
                         (!reader.error().empty() ? reader.error()
                                                  : syntax_error_text(parser.error_position())));
    }
    return out;
}

std::optional<std::string> big_integer_literal(const json& value) {
    if (!value.is_binary()) {
        return std::nullopt;
    }
    const auto& bin = value.get_binary();
    // Any other binary value is not a number, so both the presence and the value of the subtype
    // are tested.
    if (!bin.has_subtype() || bin.subtype() != BIG_INTEGER_SUBTYPE) {
        return std::nullopt;
    }
    return std::string(bin.begin(), bin.end());
}

std::string json_text(const json& value, std::size_t limit, bool* complete) {
    // `limit` counts characters while write_json counts bytes: a limit of 100 gives a budget of
    // 404. The text isn't cut to the limit here, and when `complete` comes back false it lacks its
    // closing brackets and isn't valid JSON.
    std::string out;
    // A character is at most four bytes, so this many bytes hold at least `limit` of them.
    const bool whole = write_json(value, out, limit * 4 + 4);
    if (complete != nullptr) {
        *complete = whole;
    }
    return out;
}

std::string json_type_name(const json& value) {
    // Tested before the switch, where a large whole number would be seen as binary and fall to the
    // default text.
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
