#include "core/records/models.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/errors.hpp"

namespace korvanta {

namespace {

[[noreturn]] void fail(std::string_view record, std::string_view field, const std::string& what) {
    throw ValidationError(std::string(record) + "." + std::string(field) + ": " + what);
}

std::string show(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

namespace detail {

void at_least_zero(std::int64_t value, std::string_view record, std::string_view field) {
    if (value < 0) {
        fail(record, field, "должно быть >= 0, получено " + std::to_string(value));
    }
}

void at_least_zero(const Decimal& v, std::string_view record, std::string_view field) {
    if (v.is_negative()) {
        fail(record, field, "должно быть >= 0, получено " + v.to_string());
    }
}

void finite_at_least_zero(double v, std::string_view record, std::string_view field) {
    if (!std::isfinite(v) || v < 0) {
        fail(record, field, "должно быть конечным числом >= 0, получено " + show(v));
    }
}

void percentage(double v, std::string_view record, std::string_view field) {
    if (!(v >= 0.0 && v <= 100.0)) {
        fail(record, field, "должно быть от 0 до 100, получено " + show(v));
    }
}

// Leaves the field holding its Timestamp, which is what its getter reads.
void required(DateTimeValue& v, std::string_view record, std::string_view field) {
    if (std::holds_alternative<Timestamp>(v)) {
        return;
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
        try {
            v = parse_iso_dt(*s);
            return;
        } catch (const InvalidValue& e) {
            fail(record, field, e.message());
        }
    }
    fail(record, field, "обязательное поле не задано");
}

}  // namespace detail

std::string group_thousands(std::string_view digits) {
    std::string out;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) {
            out += ' ';
        }
        out += digits[i];
    }
    return out;
}

std::string format_rub(const Decimal& amount) {
    // An amount with no digits below the cents needs no rounding. Quantizing it anyway
    // would fail (NaN) from 1E+32 up, where cents no longer fit in 34 digits; its digits are
    // padded out below instead. With finer digits, the rounded coefficient always fits.
    const Decimal rounded = amount.parts().exponent >= -2 ? amount : amount.quantize_cents();
    const Decimal::Parts p = rounded.parts();
    std::string digits = p.digits;
    int exponent = p.exponent;
    while (exponent > -2) {
        digits += '0';
        --exponent;
    }
    if (digits.size() < 3) {
        digits.insert(0, 3 - digits.size(), '0');
    }
    std::string integer = digits.substr(0, digits.size() - 2);
    // A zero with a positive exponent (0E+3) pads to zeros only.
    integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size() - 1));
    const std::string cents = digits.substr(digits.size() - 2);
    const bool negative = rounded.is_negative();
    return (negative ? "-" : "") + group_thousands(integer) + "," + cents + " ₽";
}

std::string format_rub(std::int64_t amount) {
    return format_rub(Decimal(amount));
}

std::string format_rub(double amount) {
    return format_rub(Decimal::from_double(amount));
}

std::string format_rub(std::string_view amount) {
    return format_rub(Decimal::parse(amount));
}

std::string format_rub_exact(const Decimal& amount) {
    return amount.to_string() + " ₽";
}

std::string format_count_exact(const Decimal& value) {
    return value.to_string();
}

std::string format_ms_exact(double value) {
    return std::isfinite(value) ? Decimal::from_double(value).to_string() : std::string();
}

std::string format_tokens(std::int64_t value) {
    const bool negative = value < 0;
    // Through unsigned so that the smallest int64 has a magnitude too.
    const std::uint64_t magnitude =
        negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    return (negative ? "-" : "") + group_thousands(std::to_string(magnitude));
}

std::string format_tokens(double value) {
    const double t = std::trunc(value);
    if (!std::isfinite(t) || t >= 9.2e18 || t <= -9.2e18) {
        return format_tokens(std::int64_t{0});
    }
    return format_tokens(static_cast<std::int64_t>(t));
}

namespace {

std::string one_fraction_digit(double value) {
    // glibc prints the exact binary value correctly rounded, ties to even.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

}  // namespace

std::string format_percent(double value) {
    std::string s = one_fraction_digit(value);
    if (auto dot = s.find('.'); dot != std::string::npos) {
        s[dot] = ',';
    }
    return s + "%";
}

std::string format_ms(double value) {
    return one_fraction_digit(value);
}

}  // namespace korvanta
