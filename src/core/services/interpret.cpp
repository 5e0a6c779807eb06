/*
 * Reads already parsed JSON documents into typed records for consumption, metrics, models, keys
 * and budgets. Each parse function walks its document with member and dict, which turn an absent
 * or wrongly typed object into an empty one, and then converts the leaves. Counts and floats go
 * through whole_or and float_or: a blank value takes a default, while an unreadable one throws
 * InterpretError naming the field. Money goes through nano_to_rub, which answers zero instead of
 * throwing, and the optional time and count of a key or budget become absent. The functions share
 * no changing state, so they may be called in any order.
 */
#include "core/services/interpret.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "core/json/json_read.hpp"

namespace korvanta::services {

namespace detail {

namespace {

constexpr std::size_t SHOWN_CHARS = 60;

// At most SHOWN_CHARS characters of `s`, each malformed byte replaced by U+FFFD, and
// whether anything was cut off.
std::pair<std::string, bool> shorten(std::string_view s) {
    // The cut is judged by comparing byte lengths before decoding, since replacing malformed bytes
    // with U+FFFD changes the length of the text.
    const std::string_view head = utf8_prefix(s, SHOWN_CHARS);
    return {encode_utf8(decode_utf8(head)), head.size() < s.size()};
}

// Builds "field: what: value", with the value shortened and escaped by describe. Because it never
// returns, to_whole and to_float can end on it without a return statement.
[[noreturn]] void fail(std::string_view field, std::string_view what, const json& value) {
    throw InterpretError(std::string(field) + ": " + std::string(what) + ": " + describe(value));
}

// Decimal digits with an optional sign directly before them, nothing else.
std::optional<std::int64_t> read_whole_text(std::string_view s, bool& out_of_range) {
    // An empty result has two meanings that the callers report differently: with the flag false
    // the text is no whole number, with it true the number is well formed but does not fit 64
    // bits.
    out_of_range = false;
    const bool sign = !s.empty() && (s.front() == '+' || s.front() == '-');
    const std::string_view digits = sign ? s.substr(1) : s;
    // The digits were taken before this step, so a second sign is still caught: "+-5" leaves "-5"
    // as its digits and is refused, whereas "+5" is read as "5".
    if (sign && s.front() == '+') {
        s.remove_prefix(1);  // from_chars takes a minus only
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // The minus stays in the text for from_chars, so -9223372036854775808 can be read although its
    // magnitude alone exceeds the largest int64.
    std::int64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        out_of_range = true;
        return std::nullopt;
    }
    return v;
}

// A plain decimal number (sign, digits, fraction, exponent); the words nan and inf and
// hexadecimal forms are not numbers here. Too large a magnitude sets `out_of_range`; too
// small a one reads as zero, as the nearest double would be.
std::optional<double> read_float_text(std::string_view s, bool& out_of_range) {
    // The text is scanned by hand first and only then given to from_chars, which by itself would
    // accept "inf" and "nan" and stop quietly at trailing characters. The sign is taken off here
    // and put back on the result at the end.
    out_of_range = false;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::size_t i = 0;
    long long lead = -1;  // position of the first nonzero digit, counted from the point
    long long int_digits = 0, frac_digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++int_digits) {
        if (lead < 0 && s[i] != '0') {
            lead = int_digits;
        }
    }
    // Counts the zeros between the point and the first nonzero digit, and stays 0 when the integer
    // part already had a nonzero digit. It is needed only to place the leading digit of a number
    // such as 0.001.
    long long leading_frac_zeros = 0;
    bool nonzero = lead >= 0;
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++frac_digits) {
            if (!nonzero && s[i] == '0') {
                ++leading_frac_zeros;
            } else {
                nonzero = true;
            }
        }
    }
    // One digit on either side of the point is enough, so "5." and ".5" pass this test while "."
    // and an empty text do not.
    if (int_digits + frac_digits == 0) {
        return std::nullopt;
    }
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            exp_negative = s[i] == '-';
            ++i;
        }
        const std::size_t start = i;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            // Further exponent digits are consumed but no longer added once the value reaches a
            // thousand million. It therefore stays below 10^10 and cannot overflow, and it is
            // still large enough to show the direction in which the number left the range of a
            // double.
            if (exponent < 1'000'000'000) {
                exponent = exponent * 10 + (s[i] - '0');
            }
        }
        // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
        if (i == start) {
            return std::nullopt;
        }
        if (exp_negative) {
            exponent = -exponent;
        }
    }
    // Whatever the scan did not consume makes the text no number: "0x10" stops at the x and "1
    // 000" at the space.
    if (i != s.size()) {
        return std::nullopt;
    }
    double v = 0.0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // The exponent of the leading digit tells an overflow from an underflow.
        const long long adjusted =
            lead >= 0 ? exponent + (int_digits - lead) - 1 : exponent - leading_frac_zeros - 1;
        // The adjusted exponent is the power of ten of the first nonzero digit. For 12e400 it is
        // 400 + (2 - 0) - 1 = 401, an overflow; for 0.001e-400 it is -400 - 2 - 1 = -403, which
        // reads as zero.
        if (adjusted >= 0) {
            out_of_range = true;
            return std::nullopt;
        }
        v = 0.0;
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// Non-finite values are named here, so Decimal::double_text receives finite ones only.
std::string double_text(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v < 0 ? "-inf" : "inf";
    }
    return Decimal::double_text(v);
}

}  // namespace

// An absent member counts as blank, which lets callers pass the result of member or pick without a
// null check of their own.
bool is_blank(const json* value) {
    return value == nullptr || is_blank(*value);
}

// Blank means null, false, a numeric zero, or an empty text, array or object. The content of a
// text is not looked at: "0" and " " are not blank and go on to the conversions.
bool is_blank(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return true;
        case json::value_t::boolean:
            return !value.get<bool>();
        case json::value_t::number_integer:
            return value.get<std::int64_t>() == 0;
        case json::value_t::number_unsigned:
            return value.get<std::uint64_t>() == 0;
        case json::value_t::number_float:
            return value.get<double>() == 0.0;
        case json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return value.empty();
        case json::value_t::binary:
            return value.get_binary().empty();
    }
    return false;
}

// The pointer leads into the given object, so it is valid only while that document lives and is
// not changed. Anything but an object has no members here, which spares callers a type check.
const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The order of the names is their priority. Only null or an absent member moves on to the next
// name: {"input_tokens": null, "input": 5} gives 5, but {"input_tokens": 0, "input": 5} gives the
// 0.
const json* pick(const json& object, std::span<const std::string_view> names) {
    for (const std::string_view name : names) {
        const json* v = member(object, name);
        if (v != nullptr && !v->is_null()) {
            return v;
        }
    }
    return nullptr;
}

// Lets lookups be chained through levels that may be missing. The result refers either to the
// argument itself or to one shared empty object, so it must not outlive the document and a
// temporary must not be passed in.
const json& dict(const json* value) {
    static const json empty = json::object();
    return value != nullptr && value->is_object() ? *value : empty;
}

const json& dict(const json& value) {
    return dict(&value);
}

// Every form is brought to decimal text and divided as a Decimal, so whole amounts never pass
// through a double. Nothing is thrown: an absent, unreadable or otherwise typed value, a boolean
// included, is zero roubles.
Decimal nano_to_rub(const json* value) {
    if (value == nullptr) {
        return Decimal();
    }
    try {
        std::string text;
        // Asked before the type checks, so that a number it recognises is taken by its digits and
        // not by the JSON type that carries it.
        if (auto digits = big_integer_literal(*value)) {
            text = std::move(*digits);
        } else if (value->is_string()) {
            text = value->get<std::string>();
        } else if (value->is_number_integer()) {  // signed and unsigned alike
            text = value->dump();
        } else if (value->is_number_float()) {
            text = Decimal::double_text(value->get<double>());
        } else {
            return Decimal();
        }
        return Decimal::parse(text).divided_by(NANO);
    } catch (const std::exception&) {
        return Decimal();
    }
}

Decimal nano_to_rub(const json& value) {
    return nano_to_rub(&value);
}

// Converts strictly by type. A JSON number loses its fraction towards zero, so 2.9 gives 2 and
// -2.9 gives -2, but a text must hold a whole number once trimmed: "2.5" fails. Null, arrays and
// objects fail as well.
std::int64_t to_whole(const json& value, std::string_view field) {
    constexpr double LIMIT = 9223372036854775808.0;  // 2^63
    if (big_integer_literal(value)) {
        fail(field, "число вне допустимого диапазона", value);
    }
    switch (value.type()) {
        case json::value_t::number_integer:
            return value.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                fail(field, "число вне допустимого диапазона", value);
            }
            return static_cast<std::int64_t>(u);
        }
        case json::value_t::number_float: {
            const double d = std::trunc(value.get<double>());
            // The upper bound is excluded and the lower one included because 2^63 does not fit
            // int64 while -2^63 does. The test must come before the cast, which is undefined for
            // values outside the range; isfinite also catches NaN.
            if (!std::isfinite(d) || d < -LIMIT || d >= LIMIT) {
                fail(field, "число вне допустимого диапазона", value);
            }
            return static_cast<std::int64_t>(d);
        }
        case json::value_t::boolean:
            // True is 1, but false leaves the switch and fails. Calls through whole_or never get
            // that far with false, since is_blank has already given them the fallback.
            if (value.get<bool>()) {
                return 1;
            }
            break;
        case json::value_t::string: {
            bool out_of_range = false;
            if (auto v = read_whole_text(trim(value.get_ref<const std::string&>()), out_of_range)) {
                return *v;
            }
            // A well-formed number that is too large gets the range message; other text falls
            // through to the "not a whole number" one.
            if (out_of_range) {
                fail(field, "число вне допустимого диапазона", value);
            }
            break;
        }
        default:
            break;
    }
    fail(field, "не целое число", value);
}

// Follows the same pattern as to_whole but allows fractions and exponents in texts. Whole numbers
// above 2^53 may be rounded to the nearest double.
double to_float(const json& value, std::string_view field) {
    // A whole number too long for 64 bits is still acceptable here as the nearest double; it fails
    // only when its magnitude exceeds the range of a double.
    if (auto digits = big_integer_literal(value)) {
        bool out_of_range = false;
        if (auto v = read_float_text(*digits, out_of_range)) {
            return *v;
        }
        fail(field, "число вне допустимого диапазона", value);
    }
    switch (value.type()) {
        case json::value_t::number_integer:
            return static_cast<double>(value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return static_cast<double>(value.get<std::uint64_t>());
        case json::value_t::number_float:
            return value.get<double>();
        case json::value_t::boolean:
            if (value.get<bool>()) {
                return 1.0;
            }
            break;
        case json::value_t::string: {
            bool out_of_range = false;
            if (auto v = read_float_text(trim(value.get_ref<const std::string&>()), out_of_range)) {
                return *v;
            }
            if (out_of_range) {
                fail(field, "число вне допустимого диапазона", value);
            }
            break;
        }
        default:
            break;
    }
    fail(field, "не число", value);
}

// Texts come back unchanged and without quotes, so the result alone does not tell the text "5"
// from the number 5.
std::string to_text(const json& value) {
    if (auto digits = big_integer_literal(value)) {
        return *digits;
    }
    switch (value.type()) {
        case json::value_t::string:
            return value.get<std::string>();
        case json::value_t::number_float:
            return double_text(value.get<double>());
        case json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        default:
            // Whole numbers as their digits; null, arrays and objects as compact JSON, with
            // malformed UTF-8 replaced rather than refused and long whole numbers as digits.
            return json_text(value, std::numeric_limits<std::size_t>::max() / 8);
    }
}

std::string describe(const json& value) {
    // Shortening comes before quoting and escaping, so a cut never splits an escape sequence; the
    // shown form may thus be longer than SHOWN_CHARS. The ellipsis is added last and stands
    // outside the quoted text.
    if (value.is_string()) {
        auto [shown, cut] = shorten(value.get_ref<const std::string&>());
        return quoted_literal(shown) + (cut ? "…" : "");
    }
    // A JSON dump escapes the C0 controls inside its texts but not DEL or the C1 controls.
    auto [shown, cut] = shorten(to_text(value));
    return escape_controls(shown) + (cut ? "…" : "");
}

// The fallback replaces blank values only. A value that is present but unreadable still throws: ""
// gives the fallback, while " " is trimmed to nothing and fails.
std::int64_t whole_or(const json* value, std::int64_t fallback, std::string_view field) {
    return is_blank(value) ? fallback : to_whole(*value, field);
}

double float_or(const json* value, double fallback, std::string_view field) {
    return is_blank(value) ? fallback : to_float(*value, field);
}

// Blank covers more than missing texts here: a numeric 0 or false also gives an empty text, not
// "0" or "false".
std::string text_or_empty(const json* value) {
    return is_blank(value) ? std::string() : to_text(*value);
}

// Finds each counter under any of several spellings, first in the object itself and then in its
// nested "tokens" object; a counter found in neither is 0.
TokenUsageFields token_fields(const json& object) {
    struct Counter {
        std::string_view field;
        std::vector<std::string_view> top;
        std::vector<std::string_view> nested;
    };
    // The rows must keep the order of the TokenUsageFields members, because the values are
    // returned by position. The field name serves error messages only, and the order of the
    // spellings decides which one wins.
    static const Counter counters[] = {
        {"input_tokens",
         {"input_tokens", "input", "inputTokens", "tokens_in"},
         {"input", "input_tokens"}},
        {"output_tokens",
         {"output_tokens", "output", "outputTokens", "tokens_out"},
         {"output", "output_tokens"}},
        {"cache_read_tokens",
         {"cache_read_tokens", "cacheReadTokens", "cache_read"},
         {"cached_input", "cache_read_tokens", "cache_read"}},
        {"cache_write_tokens",
         {"cache_write_tokens", "cacheWriteTokens", "cache_write"},
         {"cache_write", "cache_write_tokens"}},
    };
    const json& source = dict(object);
    const json& nested = dict(member(source, "tokens"));
    std::int64_t values[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const json* v = pick(source, counters[i].top);
        // The test is for blank, not just absent, so a zero at the top gives way to the nested
        // object: {"input": 0, "tokens": {"input": 7}} gives 7.
        if (is_blank(v)) {
            v = pick(nested, counters[i].nested);
        }
        values[i] = whole_or(v, 0, counters[i].field);
    }
    return {values[0], values[1], values[2], values[3]};
}

// Never negative: a limit of 100 with 130 spent leaves 0. A limit of 0 therefore leaves 0 too.
Decimal remaining(const Decimal& limit, const Decimal& spend) {
    Decimal difference = limit - spend;
    return difference.is_negative() ? Decimal() : difference.unsigned_zero();
}

}  // namespace detail

using detail::dict;
using detail::float_or;
using detail::member;
using detail::nano_to_rub;
using detail::text_or_empty;
using detail::whole_or;
using nlohmann::json;

namespace {

// A member beyond the tables the rest is read by: anything that does not read is unknown, and
// never fails the document it stands in.
std::optional<Timestamp> optional_time(const json* value) {
    // Only a text can be a time; a number, such as a count of seconds, is treated as unknown.
    if (detail::is_blank(value) || !value->is_string()) {
        return std::nullopt;
    }
    try {
        return parse_iso_dt(value->get_ref<const std::string&>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Tests for null instead of blank so that a real 0 stays 0 and can be told from an unknown count.
// Negative counts and everything to_whole refuses become unknown.
std::optional<std::int64_t> optional_count(const json* value) {
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    try {
        const std::int64_t count = detail::to_whole(*value, "requests");
        return count < 0 ? std::nullopt : std::optional(count);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

TokenUsage parse_tokens(const json& object) {
    return TokenUsage(detail::token_fields(object));
}

// Without a "totals" object every figure is 0 and only the caller's period is filled in. An
// unreadable count throws, whereas an unreadable cost reads as zero.
Consumption parse_overview(const json& document, const Timestamp& period) {
    const json& totals = dict(member(document, "totals"));
    // Every value is converted before the record checks its bounds, so an unreadable value
    // is reported ahead of an out-of-bound one.
    const TokenUsageFields counters = detail::token_fields(totals);
    const Decimal amount = nano_to_rub(member(totals, "cost_rub_nano"));
    const std::int64_t requests = whole_or(member(totals, "requests"), 0, "requests");
    // The total is taken from its own nested object and is not summed from the four counters, so
    // the two need not agree.
    const std::int64_t tokens_total =
        whole_or(member(dict(member(totals, "tokens_total")), "total"), 0, "tokens_total");
    return Consumption({
        .input_tokens = counters.input_tokens,
        .output_tokens = counters.output_tokens,
        .cache_read_tokens = counters.cache_read_tokens,
        .cache_write_tokens = counters.cache_write_tokens,
        .period = period,
        .amount_rub = amount,
        .requests = requests,
        .tokens_total = tokens_total,
    });
}

// Absent only when the document is not an object or is empty; any other object yields metrics,
// with defaults for the members it lacks.
std::optional<Metrics> parse_metrics(const json& document) {
    const json& doc = dict(document);
    if (doc.empty()) {
        return std::nullopt;
    }
    const json& global = dict(member(doc, "global"));
    // The figures may stand under "global" or directly in the document; an empty or wrongly typed
    // "global" counts as missing.
    const json& source = global.empty() ? doc : global;
    const TokenUsageFields counters = detail::token_fields(source);
    const double availability =
        float_or(member(source, "success_rate_pct"), 100.0, "availability_pct");
    // The document gives seconds and the record holds milliseconds, so 0.25 becomes 250. Error
    // messages carry the record's field name, not the document's.
    const double ttft = float_or(member(source, "avg_ttft_seconds"), 0.0, "avg_ttft_ms") * 1000;
    const double latency =
        float_or(member(source, "avg_latency_seconds"), 0.0, "avg_latency_ms") * 1000;
    const std::int64_t requests = whole_or(member(source, "requests"), 0, "requests");
    return Metrics({
        .input_tokens = counters.input_tokens,
        .output_tokens = counters.output_tokens,
        .cache_read_tokens = counters.cache_read_tokens,
        .cache_write_tokens = counters.cache_write_tokens,
        .availability_pct = availability,
        .avg_ttft_ms = ttft,
        .avg_latency_ms = latency,
        .requests = requests,
    });
}

// A missing or wrongly typed list gives no models, but one unreadable number in an element throws
// and discards the whole list.
std::vector<ModelMetrics> parse_models(const json& document) {
    std::vector<ModelMetrics> models;
    const json* by_model = member(document, "by_model");
    if (by_model == nullptr || !by_model->is_array()) {
        return models;
    }
    models.reserve(by_model->size());
    for (std::size_t i = 0; i < by_model->size(); ++i) {
        // A non-object element still takes its place in the list, with every default.
        const json& element = dict((*by_model)[i]);
        // Puts the element's index into error messages, as in "by_model[2].requests".
        const std::string at = "by_model[" + std::to_string(i) + "].";
        std::string model = text_or_empty(member(element, "model"));
        const double availability =
            float_or(member(element, "success_rate_pct"), 100.0, at + "availability_pct");
        const double ttft =
            float_or(member(element, "avg_ttft_seconds"), 0.0, at + "avg_ttft_ms") * 1000;
        const double latency =
            float_or(member(element, "avg_latency_seconds"), 0.0, at + "avg_latency_ms") * 1000;
        const std::int64_t requests = whole_or(member(element, "requests"), 0, at + "requests");
        // The document has a single name for a model, which serves as both its identifier and its
        // display name.
        models.emplace_back(ModelMetricsFields{
            .availability_pct = availability,
            .avg_ttft_ms = ttft,
            .avg_latency_ms = latency,
            .requests = requests,
            .model_id = model,
            .model_name = model,
        });
    }
    return models;
}

std::vector<ApiKeyUsage> parse_keys(const json& keys) {
    std::vector<ApiKeyUsage> result;
    // Besides a list, only the gateway's ways of saying "none" are taken: an empty object or
    // an empty text. Null, false or 0 are no list of keys.
    const bool empty_object = keys.is_object() && keys.empty();
    const bool empty_text = keys.is_string() && keys.get_ref<const std::string&>().empty();
    if (empty_object || empty_text) {
        return result;
    }
    if (!keys.is_array()) {
        throw InterpretError("keys: ожидался список ключей, получено " + detail::describe(keys));
    }
    result.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const json& element = keys[i];
        // Stricter than parse_models: an element that is not an object fails the whole list
        // instead of becoming an entry of defaults.
        if (!element.is_object()) {
            throw InterpretError("keys[" + std::to_string(i) + "]: ожидался объект, получено " +
                                 detail::describe(element));
        }
        const json& budget = dict(member(element, "budget"));
        const Decimal limit = nano_to_rub(member(budget, "spend_limit_rub_nano"));
        const json& current = dict(member(budget, "current_usage"));
        // The budget's current usage takes precedence for the spend; the key's own usage is read
        // only when that object is missing or empty.
        const json& usage = current.empty() ? dict(member(element, "usage")) : current;
        const Decimal spend = nano_to_rub(member(usage, "spend_rub_nano"));
        std::string name = text_or_empty(member(element, "name"));
        std::string prefix = text_or_empty(member(element, "prefix"));
        // The request count always comes from the key's own usage, even when the spend was taken
        // from the budget.
        const json& key_usage = dict(member(element, "usage"));
        const json* active = member(element, "is_active");
        // A key without the member is active, but one whose member is null, false or 0 is not,
        // which is why absence is tested apart from is_blank.
        const bool is_active = active == nullptr || !detail::is_blank(active);
        result.emplace_back(ApiKeyUsageFields{
            .name = std::move(name),
            .prefix = std::move(prefix),
            .is_active = is_active,
            .spend_limit_rub = limit,
            .spend_rub = spend,
            .remaining_rub = detail::remaining(limit, spend),
            .requests = optional_count(member(key_usage, "requests")),
            .last_used_at = optional_time(member(element, "last_used_at")),
        });
    }
    return result;
}

// A missing or empty budget is absent, not a budget of zeros. When the object exists but has no
// limit, the limit is 0, which budget_warning takes as no limit.
std::optional<BudgetInfo> parse_budget(const json& document) {
    const json& budget = dict(member(document, "budget"));
    if (budget.empty()) {
        return std::nullopt;
    }
    const Decimal limit = nano_to_rub(member(budget, "spend_limit_rub_nano"));
    const Decimal spend = nano_to_rub(member(budget, "spend_rub_nano"));
    return BudgetInfo({
        .spend_limit_rub = limit,
        .spend_rub = spend,
        .remaining_rub = detail::remaining(limit, spend),
        .window = text_or_empty(member(budget, "window")),
        .resets_at = optional_time(member(budget, "resets_at")),
    });
}

}  // namespace korvanta::services
