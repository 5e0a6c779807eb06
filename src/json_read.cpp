#include "json_read.hpp"

#include <cstdint>
#include <vector>

#include "errors.hpp"

namespace korvanta {

namespace {

using json = nlohmann::json;

// Subtype of the binary value that stands for a whole number too large for 64 bits.
constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x4249;

// Builds the document like the library's own reader, but counts the nesting and can keep
// oversized whole numbers exact.
class Builder : public nlohmann::json_sax<json> {
  public:
    explicit Builder(const JsonReadOptions& options) : options_(options) {}

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool val) override { return put(json(val)); }
    bool number_integer(number_integer_t val) override { return put(json(val)); }
    bool number_unsigned(number_unsigned_t val) override { return put(json(val)); }
    bool number_float(number_float_t val, const string_t& raw) override {
        // The reader hands a whole-number literal over as a double only when it overflows
        // 64 bits; its raw text then has neither fraction nor exponent.
        if (options_.exact_integers && raw.find_first_of(".eE") == string_t::npos) {
            return put(json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end()),
                                    BIG_INTEGER_SUBTYPE));
        }
        return put(json(val));
    }
    bool string(string_t& val) override { return put(json(std::move(val))); }
    bool binary(binary_t& val) override { return put(json::binary(std::move(val))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& val) override {
        key_ = std::move(val);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception&) override {
        error_ = "некорректный JSON (ошибка около байта " + std::to_string(position) + ")";
        return false;
    }

    json& result() { return root_; }
    const std::string& error() const { return error_; }

  private:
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
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(json&& value) {
        place(std::move(value));
        return true;
    }
    bool open(json&& container) {
        if (stack_.size() >= options_.max_depth) {
            error_ = "JSON вложен глубже " + std::to_string(options_.max_depth) + " уровней";
            return false;
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }

    JsonReadOptions options_;
    json root_;
    std::vector<json*> stack_;
    std::string key_;
    std::string error_;
};

// Writes compact JSON until `budget` bytes are out; every level writes a byte before it
// descends, so the depth of recursion is bounded by the budget as well as by the document.
// False when it stopped early; nothing is closed then, so the text ends where writing did.
bool write_json(const json& value, std::string& out, std::size_t budget) {
    if (out.size() >= budget) {
        return false;
    }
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
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder,
                                    nlohmann::detail::input_format_t::json, true, false);
    if (!ok) {
        throw ParseError(
            std::string(what) + ": " +
            (builder.error().empty() ? std::string("некорректный JSON") : builder.error()));
    }
    return std::move(builder.result());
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
    std::string out;
    // A character is at most four bytes, so this many bytes hold at least `limit` of them.
    const bool whole = write_json(value, out, limit * 4 + 4);
    if (complete != nullptr) {
        *complete = whole;
    }
    return out;
}

std::string json_type_name(const json& value) {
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
