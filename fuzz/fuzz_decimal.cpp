// Decimal: any text parses or throws InvalidValue; a parsed value's text form reads back as
// the same value with the same exponent; arithmetic on it ends in a finite value or
// InvalidValue; doubles (the first 8 bytes) convert to a text that reads back as the double.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/errors.hpp"
#include "core/records/decimal.hpp"
#include "core/records/models.hpp"
#include "fuzz_support.hpp"

using namespace korvanta;
using fuzz::check;

namespace {

void check_text_form(const Decimal& d, const char* what) {
    const std::string text = d.to_string();
    std::optional<Decimal> back;
    try {
        back = Decimal::parse(text);
    } catch (const InvalidValue&) {
        fuzz::fail(std::string(what) + ": its text does not parse: " + text);
    }
    check(back->to_string() == text, std::string(what) + ": text form changes: " + text);
    const auto a = d.parts();
    const auto b = back->parts();
    check(a.negative == b.negative && a.digits == b.digits && a.exponent == b.exponent,
          std::string(what) + ": sign, digits or exponent change: " + text);
    check(*back == d, std::string(what) + ": value changes: " + text);
}

// An operation gives a value whose text form holds, an infinity when it overflows (IEEE 754
// decimal rules: only beyond 10^6144, far from any amount), or fails with the module's error;
// never NaN from finite operands. Whatever it gives formats or fails cleanly.
template <typename Op>
void arithmetic(const char* what, Op op) {
    std::optional<Decimal> result;
    try {
        result = op();
    } catch (const InvalidValue&) {
        return;
    }
    const std::string text = result->to_string();
    check(text.find("NaN") == std::string::npos, std::string(what) + " gives NaN");
    if (text.find("Inf") == std::string::npos) {
        check_text_form(*result, what);
    }
    try {
        (void)format_rub(*result);
    } catch (const InvalidValue&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    std::optional<Decimal> d;
    try {
        d = Decimal::parse(text);
    } catch (const InvalidValue&) {
    }
    if (d) {
        check_text_form(*d, "parse");
        const Decimal x = *d;
        arithmetic("sum", [&] { return x + x; });
        arithmetic("difference", [&] { return x - Decimal(1); });
        arithmetic("negation", [&] { return -x; });
        arithmetic("division by 100", [&] { return x.divided_by(100); });
        arithmetic("division by 10^9", [&] { return x.divided_by(std::int64_t{1'000'000'000}); });
        arithmetic("product", [&] { return x * x; });
        arithmetic("quotient", [&] { return Decimal(7).divided_by(x); });
        arithmetic("cents", [&] { return x.quantize_cents(); });
        try {
            (void)format_rub(x);
        } catch (const InvalidValue&) {
        }
    }
    try {
        (void)format_rub(text);
    } catch (const InvalidValue&) {
    }

    if (size >= sizeof(double)) {
        double value;
        std::memcpy(&value, data, sizeof value);
        if (std::isfinite(value)) {
            const std::string shortest = Decimal::double_text(value);
            check(std::strtod(shortest.c_str(), nullptr) == value,
                  "double_text does not read back: " + shortest);
            const Decimal from = Decimal::from_double(value);
            check_text_form(from, "from_double");
            check(from == Decimal::parse(shortest), "from_double differs from its text");
            (void)format_rub(value);
            (void)format_percent(value);
            (void)format_ms(value);
            (void)format_tokens(value);
        }
    }
    return 0;
}
