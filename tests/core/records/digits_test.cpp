#include "core/records/digits.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace korvanta {
namespace {

// Every length and both sides of each power of ten, against what std::to_chars writes.
TEST(Digits, CountsAsToCharsWritesThem) {
    std::vector<std::int64_t> values = {0, std::numeric_limits<std::int64_t>::max(),
                                        std::numeric_limits<std::int64_t>::min(), 1200000};
    for (std::int64_t power = 1; power <= std::numeric_limits<std::int64_t>::max() / 10;
         power *= 10) {
        for (const std::int64_t v : {power - 1, power, power + 1, 10 * power - 1}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    for (const std::int64_t v : values) {
        std::array<char, 24> expected{};
        char* end = std::to_chars(expected.data(), expected.data() + expected.size(), v).ptr;
        // Written into the middle of a buffer: nothing before or after is touched.
        std::string buffer(30, '#');
        char* written = digits::put_signed(buffer.data() + 3, v);
        const std::string want = std::string(expected.data(), end);
        EXPECT_EQ(std::string(buffer.data() + 3, written), want) << v;
        EXPECT_EQ(buffer.substr(0, 3), "###") << v;
        EXPECT_EQ(buffer.substr(3 + want.size()), std::string(30 - 3 - want.size(), '#')) << v;
    }
    std::string top(20, ' ');
    EXPECT_EQ(std::string(top.data(), digits::put_unsigned(
                                          top.data(), std::numeric_limits<std::uint64_t>::max())),
              "18446744073709551615");
}

TEST(Digits, FixedWidthFields) {
    std::string text(12, ' ');
    char* at = digits::put_four(text.data(), 7);
    at = digits::put_two(at, 9);
    at = digits::put_six(at, 4005);
    EXPECT_EQ(std::string(text.data(), at), "000709004005");
    at = digits::put_four(text.data(), 9999);
    at = digits::put_two(at, 0);
    at = digits::put_six(at, 999999);
    EXPECT_EQ(std::string(text.data(), at), "999900999999");
}

}  // namespace
}  // namespace korvanta
