// Exact decimal money over IEEE 754-2008 decimal128 (34 digits, half-even rounding).
// The exponent (quantum) is kept: 1000.0 stays 1000.0, and its text form says so.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta {

class Decimal {
  public:
    Decimal();                    // 0, exponent 0
    Decimal(std::int64_t value);  // NOLINT: whole numbers convert implicitly and exactly
    Decimal(int value) : Decimal(static_cast<std::int64_t>(value)) {}

    // A decimal number text: blanks around it, sign, fraction, exponent. Anything
    // else, NaN and infinities included, throws InvalidValue.
    static Decimal parse(std::string_view text);
    // The shortest text that reads back as `value`, in plain notation with at least one
    // fraction digit for magnitudes in [1e-4, 1e16) and exponent notation outside it
    // (1.5e9 -> 1500000000.0, 1e16 -> 1e+16). Non-finite values throw InvalidValue.
    static Decimal from_double(double value);
    static std::string double_text(double value);

    Decimal operator+(const Decimal& other) const;
    Decimal operator-(const Decimal& other) const;
    Decimal operator-() const;
    Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
    Decimal& operator-=(const Decimal& other) { return *this = *this - other; }
    // Division by a whole number; an exact quotient keeps no fewer fraction digits
    // than the dividend (85483/100 -> 854.83, 1000.0/100 -> 10.0, 100/100 -> 1).
    Decimal divided_by(std::int64_t divisor) const;
    // Product and quotient of two decimals, rounded half to even only beyond 34 digits;
    // the product carries the fraction digits of both factors (1.5 * 2.25 -> 3.375), an
    // exact quotient the digits its value needs, but no fewer than the dividend's less the
    // divisor's (24000.00 / 2 -> 12000.00). Division by zero throws InvalidValue.
    Decimal operator*(const Decimal& other) const;
    Decimal divided_by(const Decimal& divisor) const;
    // Two fraction digits, half to even; where they do not fit the 34 digits (near 10^32
    // and beyond), one or none, or the value as it is.
    Decimal quantize_cents() const;

    // Numeric comparison: 1.0 == 1.00.
    bool operator==(const Decimal& other) const;
    std::partial_ordering operator<=>(const Decimal& other) const;
    // The same value written the same way: 1.0 is not 1.00, nor 0 -0. Whatever is worked
    // out of one gives the same as of the other, text included.
    bool same_as(const Decimal& other) const {
        return bits_.w[0] == other.bits_.w[0] && bits_.w[1] == other.bits_.w[1];
    }

    // A zero of either sign as a zero without one, its exponent kept (-0.00 -> 0.00); any
    // other value as it is. For the figures the program works out itself (a forecast, a
    // difference): the arithmetic keeps a zero's sign (-0.0 * 31 is -0.0), but nothing
    // worked out is less than nothing. Amounts as the cloud gave them keep their text.
    Decimal unsigned_zero() const;

    bool is_negative() const;  // below zero (a negative zero is not)
    bool is_zero() const;

    // The to-scientific-string form of the General Decimal Arithmetic rules:
    // 854.83, 0, 10.0, 0.000001, 5E-9, 1E+1.
    std::string to_string() const;
    // The same text written at `at`, which has room for TEXT_BOUND characters; returns its
    // end. For writers of many amounts (the export), which need no string of each.
    static constexpr std::size_t TEXT_BOUND = 64;
    char* write(char* at) const;

    // Sign, coefficient digits and exponent, as the text form is built from them.
    struct Parts {
        bool negative = false;
        std::string digits;  // no leading zeros, "0" for zero
        int exponent = 0;
    };
    Parts parts() const;

  private:
    struct Bits {
        std::uint64_t w[2];
    };
    alignas(16) Bits bits_;
    friend struct DecimalAccess;
};

}  // namespace korvanta
