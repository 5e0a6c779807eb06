#include "core/records/decimal.hpp"

#include <bid_conf.h>
#include <bid_functions.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "core/records/digits.hpp"

namespace korvanta {

static_assert(sizeof(BID_UINT128) == 16);

struct DecimalAccess {
    static BID_UINT128 raw(const Decimal& d) {
        BID_UINT128 r;
        std::memcpy(&r, &d.bits_, sizeof r);
        return r;
    }
    static Decimal make(BID_UINT128 r) {
        Decimal d;
        std::memcpy(&d.bits_, &r, sizeof r);
        return d;
    }
};

namespace {

constexpr _IDEC_round HALF_EVEN = BID_ROUNDING_TO_NEAREST;

BID_UINT128 raw(const Decimal& d) {
    return DecimalAccess::raw(d);
}
Decimal make(BID_UINT128 r) {
    return DecimalAccess::make(r);
}

bool finite(BID_UINT128 r) {
    _IDEC_flags flags = 0;
    (void)flags;
    return !bid128_isNaN(r) && !bid128_isInf(r);
}

// Checks the grammar before handing the text to the library, which turns garbage into
// NaN silently and accepts forms (like "inf") that money must not.
bool is_decimal_syntax(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        ++i, ++int_digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ++i, ++frac_digits;
        }
    }
    if (int_digits + frac_digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        // Leading zeros of the exponent do not count: 1E0000001 is 1E+1.
        size_t exp_digits = 0;
        bool any = false;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            any = true;
            if (exp_digits > 0 || s[i] != '0') {
                ++exp_digits;
            }
        }
        if (!any || exp_digits > 6) {
            return false;
        }
    }
    return i == s.size();
}

BID_UINT128 from_text(std::string_view text) {
    // The library reads a C string. An amount is a few dozen characters at most; a longer
    // text takes the heap.
    std::array<char, 64> small{};
    std::vector<char> large;
    char* buf = small.data();
    if (text.size() >= small.size()) {
        large.resize(text.size() + 1);
        buf = large.data();
    }
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    _IDEC_flags flags = 0;
    return bid128_from_string(buf, HALF_EVEN, &flags);
}

}  // namespace

Decimal::Decimal() : Decimal(std::int64_t{0}) {}

Decimal::Decimal(std::int64_t value) {
    _IDEC_flags flags = 0;
    (void)flags;
    BID_UINT128 r = bid128_from_int64(value);
    std::memcpy(&bits_, &r, sizeof r);
}

namespace {

// The decimal128 fields below the steering bits: a sign, a 14-bit biased exponent and a
// coefficient of up to 113 bits. Values whose coefficient fits 64 bits (every amount of
// money the program meets) are read and written here; the rest goes through the library.
constexpr std::uint64_t SIGN_BIT = std::uint64_t{1} << 63;
constexpr std::uint64_t STEERING_BITS = std::uint64_t{3} << 61;
constexpr std::uint64_t HIGH_COEFFICIENT_BITS = (std::uint64_t{1} << 49) - 1;
constexpr int EXPONENT_SHIFT = 49;
constexpr int EXPONENT_BIAS = 6176;

// A plain number of at most 19 digits ("-1234.50", ".5", "7."): its coefficient and exponent
// exactly as the library would read them, without its rounding machinery. Anything else
// (an exponent, more digits) is left to the library.
std::optional<BID_UINT128> plain_number(std::string_view s) {
    std::size_t i = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        ++i;
    }
    std::uint64_t coefficient = 0;
    int digits = 0;
    int fraction = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            if (++digits > 19) {
                return std::nullopt;
            }
            coefficient = coefficient * 10 + static_cast<std::uint64_t>(c - '0');
            fraction += point ? 1 : 0;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    BID_UINT128 r;
    r.w[BID_LOW_128W] = coefficient;
    r.w[BID_HIGH_128W] = (negative ? SIGN_BIT : 0) |
                         (static_cast<std::uint64_t>(EXPONENT_BIAS - fraction) << EXPONENT_SHIFT);
    return r;
}

// A finite value whose coefficient fits 64 bits, as plain_number makes them: its coefficient.
std::optional<std::uint64_t> small_coefficient(const BID_UINT128& r) {
    const std::uint64_t high = r.w[BID_HIGH_128W];
    if ((high & STEERING_BITS) == STEERING_BITS || (high & HIGH_COEFFICIENT_BITS) != 0) {
        return std::nullopt;
    }
    return r.w[BID_LOW_128W];
}

}  // namespace

Decimal Decimal::parse(std::string_view text) {
    std::string_view s = trim(text);
    // A plain number is within the grammar: checked by reading it.
    if (const auto plain = plain_number(s)) {
        return make(*plain);
    }
    if (!is_decimal_syntax(s)) {
        throw InvalidValue("Некорректное число: '" + std::string(text) + "'");
    }
    BID_UINT128 r = from_text(s);
    if (!finite(r)) {
        throw InvalidValue("Некорректное число: '" + std::string(text) + "'");
    }
    return make(r);
}

std::string Decimal::double_text(double value) {
    if (!std::isfinite(value)) {
        throw InvalidValue("Некорректное число: не конечное значение");
    }
    char buf[64];
    // The shortest digits that read back as `value`. Scientific form on purpose: the plain
    // form of to_chars writes a large whole double with all its exact digits (1.862680848654615e16
    // as 18626808486546152), which are more digits than the shortest ones.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // Split into sign, digits and the decimal exponent of the last digit.
    bool negative = !s.empty() && s[0] == '-';
    if (negative) {
        s.erase(0, 1);
    }
    int exp10 = 0;
    if (auto e = s.find('e'); e != std::string::npos) {
        exp10 = std::stoi(s.substr(e + 1));
        s.erase(e);
    }
    std::string digits;
    int frac = 0;
    if (auto dot = s.find('.'); dot != std::string::npos) {
        frac = static_cast<int>(s.size() - dot - 1);
        digits = s.substr(0, dot) + s.substr(dot + 1);
    } else {
        digits = s;
    }
    exp10 -= frac;
    size_t nz = digits.find_first_not_of('0');
    if (nz == std::string::npos) {
        digits = "0";
        exp10 = 0;
    } else {
        digits.erase(0, nz);
    }
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exp10;
    }
    const int n = static_cast<int>(digits.size());
    const int adjusted = exp10 + n - 1;  // exponent of the leading digit
    std::string out = negative ? "-" : "";
    if (digits == "0") {
        return out + "0.0";
    }
    if (adjusted >= -4 && adjusted < 16) {
        if (exp10 >= 0) {
            out += digits + std::string(static_cast<size_t>(exp10), '0') + ".0";
        } else if (adjusted >= 0) {
            out += digits.substr(0, static_cast<size_t>(adjusted) + 1) + "." +
                   digits.substr(static_cast<size_t>(adjusted) + 1);
        } else {
            out += "0." + std::string(static_cast<size_t>(-adjusted - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (n > 1) {
        out += "." + digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", adjusted < 0 ? '-' : '+', std::abs(adjusted));
    return out + ebuf;
}

Decimal Decimal::from_double(double value) {
    return parse(double_text(value));
}

Decimal Decimal::operator+(const Decimal& other) const {
    _IDEC_flags flags = 0;
    return make(bid128_add(raw(*this), raw(other), HALF_EVEN, &flags));
}

Decimal Decimal::operator-(const Decimal& other) const {
    _IDEC_flags flags = 0;
    return make(bid128_sub(raw(*this), raw(other), HALF_EVEN, &flags));
}

Decimal Decimal::operator-() const {
    return make(bid128_negate(raw(*this)));
}

Decimal Decimal::divided_by(std::int64_t divisor) const {
    if (divisor == 0) {
        throw InvalidValue("Деление на ноль");
    }
    _IDEC_flags flags = 0;
    return make(bid128_div(raw(*this), raw(Decimal(divisor)), HALF_EVEN, &flags));
}

Decimal Decimal::operator*(const Decimal& other) const {
    _IDEC_flags flags = 0;
    return make(bid128_mul(raw(*this), raw(other), HALF_EVEN, &flags));
}

Decimal Decimal::divided_by(const Decimal& divisor) const {
    if (divisor.is_zero()) {
        throw InvalidValue("Деление на ноль");
    }
    _IDEC_flags flags = 0;
    return make(bid128_div(raw(*this), raw(divisor), HALF_EVEN, &flags));
}

Decimal Decimal::quantize_cents() const {
    // Near 10^32 the cents no longer fit the 34 digits (the library then gives NaN): such an
    // amount is rounded to the finest of tenths and units that fits, or kept as it is.
    static const BID_UINT128 steps[] = {from_text("0.01"), from_text("0.1"), from_text("1")};
    for (const BID_UINT128& step : steps) {
        _IDEC_flags flags = 0;
        const BID_UINT128 r = bid128_quantize(raw(*this), step, HALF_EVEN, &flags);
        if (!bid128_isNaN(r)) {
            return make(r);
        }
    }
    return *this;
}

bool Decimal::operator==(const Decimal& other) const {
    _IDEC_flags flags = 0;
    return bid128_quiet_equal(raw(*this), raw(other), &flags) != 0;
}

std::partial_ordering Decimal::operator<=>(const Decimal& other) const {
    _IDEC_flags flags = 0;
    if (bid128_quiet_less(raw(*this), raw(other), &flags)) {
        return std::partial_ordering::less;
    }
    if (bid128_quiet_equal(raw(*this), raw(other), &flags)) {
        return std::partial_ordering::equivalent;
    }
    return std::partial_ordering::greater;
}

Decimal Decimal::unsigned_zero() const {
    return is_zero() ? make(bid128_abs(raw(*this))) : *this;
}

// Every amount read is checked against zero: the bits say it without the library's compare.
bool Decimal::is_negative() const {
    const BID_UINT128 r = raw(*this);
    if (const auto coefficient = small_coefficient(r)) {
        return (r.w[BID_HIGH_128W] & SIGN_BIT) != 0 && *coefficient != 0;
    }
    return *this < Decimal();
}

bool Decimal::is_zero() const {
    if (const auto coefficient = small_coefficient(raw(*this))) {
        return *coefficient == 0;
    }
    return *this == Decimal();
}

Decimal::Parts Decimal::parts() const {
    // The library prints "+85483E-2": sign, coefficient, "E", exponent.
    char buf[128] = {};
    _IDEC_flags flags = 0;
    bid128_to_string(buf, raw(*this), &flags);
    std::string_view s(buf);
    Parts p;
    p.negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        s.remove_prefix(1);
    }
    auto e = s.find('E');
    std::string_view coeff = s.substr(0, e);
    std::string_view exp = e == std::string_view::npos ? "0" : s.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') {
        exp.remove_prefix(1);
    }
    std::from_chars(exp.data(), exp.data() + exp.size(), p.exponent);
    size_t nz = coeff.find_first_not_of('0');
    p.digits = nz == std::string_view::npos ? "0" : std::string(coeff.substr(nz));
    return p;
}

namespace {

char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// The to-scientific-string layout of a sign, the coefficient's digits and the exponent.
char* write_scientific(char* at, bool negative, std::string_view digits, int exponent) {
    const int n = static_cast<int>(digits.size());
    const int adjusted = exponent + n - 1;
    if (negative) {
        *at++ = '-';
    }
    if (exponent <= 0 && adjusted >= -6) {
        const int frac = -exponent;
        if (frac == 0) {
            return put(at, digits);
        }
        if (n > frac) {
            at = put(at, digits.substr(0, static_cast<size_t>(n - frac)));
            *at++ = '.';
            return put(at, digits.substr(static_cast<size_t>(n - frac)));
        }
        at = put(at, "0.");
        at = static_cast<char*>(std::memset(at, '0', static_cast<size_t>(frac - n))) + (frac - n);
        return put(at, digits);
    }
    *at++ = digits[0];
    if (n > 1) {
        *at++ = '.';
        at = put(at, digits.substr(1));
    }
    *at++ = 'E';
    *at++ = adjusted < 0 ? '-' : '+';
    return std::to_chars(at, at + 8, adjusted < 0 ? -adjusted : adjusted).ptr;
}

}  // namespace

char* Decimal::write(char* at) const {
    const BID_UINT128 r = raw(*this);
    const std::uint64_t high = r.w[BID_HIGH_128W];
    if (const auto coefficient = small_coefficient(r)) {
        std::array<char, 20> text{};
        const char* end = digits::put_unsigned(text.data(), *coefficient);
        const int exponent = static_cast<int>((high >> EXPONENT_SHIFT) & 0x3FFF) - EXPONENT_BIAS;
        return write_scientific(at, (high & SIGN_BIT) != 0,
                                {text.data(), static_cast<size_t>(end - text.data())}, exponent);
    }
    const Parts p = parts();
    return write_scientific(at, p.negative, p.digits, p.exponent);
}

std::string Decimal::to_string() const {
    std::array<char, TEXT_BOUND> text{};
    return {text.data(), write(text.data())};
}

}  // namespace korvanta
