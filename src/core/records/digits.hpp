// Decimal digits written straight into a buffer, two at a time: the export writes tens of
// thousands of counts and time fields, and a division per digit was most of their cost.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <array>
#include <cstdint>
#include <cstring>

namespace korvanta::digits {

inline constexpr std::array<char, 200> PAIRS = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// 0 to 99 as two digits.
inline char* put_two(char* at, unsigned value) {
    std::memcpy(at, &PAIRS[2 * static_cast<std::size_t>(value)], 2);
    return at + 2;
}

// 0 to 9999 as four digits.
inline char* put_four(char* at, unsigned value) {
    return put_two(put_two(at, value / 100), value % 100);
}

// 0 to 999999 as six digits.
inline char* put_six(char* at, unsigned value) {
    return put_four(put_two(at, value / 10000), value % 10000);
}

// The number of digits of `value`, 1 to 20.
inline int length_of(std::uint64_t value) {
    int length = 1;
    for (; value >= 10000; value /= 10000) {
        length += 4;
    }
    return length + (value >= 10) + (value >= 100) + (value >= 1000);
}

// The shortest digits of `value` (up to 20), written from their end back: no copy of them
// through a buffer. Returns the end.
inline char* put_unsigned(char* at, std::uint64_t value) {
    char* const end = at + length_of(value);
    char* p = end;
    while (value >= 100) {
        p -= 2;
        std::memcpy(p, &PAIRS[2 * static_cast<std::size_t>(value % 100)], 2);
        value /= 100;
    }
    if (value >= 10) {
        std::memcpy(p - 2, &PAIRS[2 * static_cast<std::size_t>(value)], 2);
    } else {
        p[-1] = static_cast<char>('0' + value);
    }
    return end;
}

// A signed count as std::to_chars writes it (up to 20 characters).
inline char* put_signed(char* at, std::int64_t value) {
    if (value < 0) {
        *at++ = '-';
        return put_unsigned(at, std::uint64_t{0} - static_cast<std::uint64_t>(value));
    }
    return put_unsigned(at, static_cast<std::uint64_t>(value));
}

}  // namespace korvanta::digits
