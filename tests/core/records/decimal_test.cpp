#include "core/records/decimal.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace korvanta {
namespace {

TEST(Decimal, ParseKeepsExponentAndWritesScientificString) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"854.83", "854.83"},
             {"  -12.50 ", "-12.50"},
             {"+7", "7"},
             {"0", "0"},
             {"10.0", "10.0"},
             {"0.000001", "0.000001"},
             {"0.0000001", "1E-7"},
             {"5e-9", "5E-9"},
             {"1.23E-7", "1.23E-7"},
             {"1E+1", "1E+1"},
             {"1e16", "1E+16"},
             {".5", "0.5"},
             {"5.", "5"},
             {"0.00", "0.00"},
             {"1e0000001", "1E+1"},  // leading zeros of the exponent do not count
             {"0.1e-0000009", "1E-10"},
             {"123456789012345678901234567890.1234", "123456789012345678901234567890.1234"},
         }) {
        EXPECT_EQ(Decimal::parse(c.in).to_string(), c.out) << c.in;
        // Reading the text form back gives the same number with the same exponent.
        EXPECT_EQ(Decimal::parse(c.out).to_string(), c.out) << c.in;
    }
    // Texts on either side of the length read without an allocation, and far beyond it.
    const std::vector<std::pair<std::string, std::string>> long_texts = {
        {"0." + std::string(60, '0') + "1", "1E-61"},
        {"0." + std::string(61, '0') + "1", "1E-62"},
        {std::string(200, '0') + "854.83", "854.83"},
    };
    for (const auto& [in, out] : long_texts) {
        EXPECT_EQ(Decimal::parse(in).to_string(), out) << in.size();
    }
}

// Plain amounts of up to 19 digits are read and written without the library; the same
// text with leading zeros past that length, or with an exponent, goes through it. Both ways
// give the same number with the same exponent and sign, and the same text.
TEST(Decimal, PlainAmountsReadAndWrittenLikeTheLibraryDoes) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"854.83", "854.83"},
             {"-854.83", "-854.83"},
             {"+7", "7"},
             {"0", "0"},
             {"-0", "-0"},
             {"-0.00", "-0.00"},
             {"0.00", "0.00"},
             {"1000.0", "1000.0"},
             {".5", "0.5"},
             {"-.5", "-0.5"},
             {"5.", "5"},
             {"007.50", "7.50"},
             {"0.000001", "0.000001"},
             {"0.0000001", "1E-7"},
             {"-0.0000001", "-1E-7"},
             {"0.000000000000000001", "1E-18"},
             {"9999999999999999999", "9999999999999999999"},      // 19 digits, the most
             {"-999999999.9999999999", "-999999999.9999999999"},  // 19 digits too
             {"18446744073709551615", "18446744073709551615"},    // 20: the library's
             {"1234567890123456789012345678901234", "1234567890123456789012345678901234"},
         }) {
        const Decimal plain = Decimal::parse(c.in);
        EXPECT_EQ(plain.to_string(), c.out) << c.in;
        std::string text = c.in;
        const std::size_t sign = text[0] == '-' || text[0] == '+' ? 1 : 0;
        const std::string padded = text.substr(0, sign) + std::string(25, '0') + text.substr(sign);
        EXPECT_TRUE(plain.same_as(Decimal::parse(padded))) << c.in;
        if (text.back() != '.') {
            EXPECT_TRUE(plain.same_as(Decimal::parse(text + "E0"))) << c.in;
        }
    }
    // Values the arithmetic makes, of every size of coefficient and exponent, written as the
    // library writes them.
    const Decimal big = Decimal::parse("1234567890123456789012345678901234");
    EXPECT_EQ((big * Decimal::parse("1E+6110")).to_string(),
              "1.234567890123456789012345678901234E+6143");
    EXPECT_EQ((-big).divided_by(Decimal::parse("1E+6000")).to_string(),
              "-1.234567890123456789012345678901234E-5967");
    EXPECT_EQ((Decimal(std::int64_t{1} << 62) * Decimal(16)).to_string(), "73786976294838206464");
    EXPECT_EQ(Decimal::parse("-5E-9").to_string(), "-5E-9");
    EXPECT_EQ(Decimal::parse("1.000E+3").to_string(), "1000");
    EXPECT_EQ(Decimal::parse("1.000E+4").to_string(), "1.000E+4");
    EXPECT_EQ(Decimal::parse("-1E+1").to_string(), "-1E+1");

    // The sign and zero checks, read from the bits or by the library's compare.
    struct Sign {
        Decimal value;
        bool negative;
        bool zero;
    };
    const Decimal huge = big * Decimal::parse("1E+6144");  // beyond the range: infinite
    for (const auto& [i, c] : std::vector<std::pair<int, Sign>>{
             {0, {Decimal::parse("-0.00"), false, true}},
             {1, {Decimal::parse("0E+10"), false, true}},
             {2, {Decimal::parse("-1E-7"), true, false}},
             {3, {Decimal::parse("854.83"), false, false}},
             {4, {-big, true, false}},
             {5, {big + (-big), false, true}},
             {6, {-huge, true, false}},
             {7, {huge, false, false}},
         }) {
        EXPECT_EQ(c.value.is_negative(), c.negative) << i;
        EXPECT_EQ(c.value.is_zero(), c.zero) << i;
    }
}

TEST(Decimal, RejectsWhatIsNotAFiniteNumber) {
    for (const char* bad : {"", " ", "abc", "NaN", "nan", "inf", "Infinity", "-inf", "1,5", "1e",
                            "--1", "1.2.3", "0x10", "1e99999", "1 2", "١"}) {
        EXPECT_THROW(Decimal::parse(bad), InvalidValue) << bad;
    }
}

// The texts are what Python's repr() gives for the same doubles (generated once with
// /usr/bin/python3): the shortest round-trip digits, plain with a fraction digit from 1e-4 up
// to 1e16, exponent form outside.
TEST(Decimal, FromDoubleUsesShortestRoundTripText) {
    struct Case {
        double in;
        const char* text;
        const char* decimal;
    };
    for (const auto& c : std::initializer_list<Case>{
             {1.5e9, "1500000000.0", "1500000000.0"},
             {100.0, "100.0", "100.0"},
             {0.1, "0.1", "0.1"},
             {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
             {2.675, "2.675", "2.675"},
             {-2.675, "-2.675", "-2.675"},
             {-0.5, "-0.5", "-0.5"},
             {0.0, "0.0", "0.0"},
             {-0.0, "-0.0", "-0.0"},
             {12345678.9, "12345678.9", "12345678.9"},
             {1e-4, "0.0001", "0.0001"},
             {1.5e-4, "0.00015", "0.00015"},
             {9.999999999999999e-05, "9.999999999999999e-05", "0.00009999999999999999"},
             {1e-5, "1e-05", "0.00001"},
             {5e-324, "5e-324", "5E-324"},
             {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
             {9007199254740992.0, "9007199254740992.0", "9007199254740992.0"},
             // From 1e16 on, whole doubles take their shortest digits, not their exact ones.
             {1e16, "1e+16", "1E+16"},
             {1.862680848654615e16, "1.862680848654615e+16", "1.862680848654615E+16"},
             {-1.5e17, "-1.5e+17", "-1.5E+17"},
             {1152921504606846976.0, "1.152921504606847e+18", "1.152921504606847E+18"},
             {18446744073709551616.0, "1.8446744073709552e+19", "1.8446744073709552E+19"},
             {1.7516121228711887e20, "1.7516121228711887e+20", "1.7516121228711887E+20"},
             {123456789012345678901.0, "1.2345678901234568e+20", "1.2345678901234568E+20"},
             {1.234e20, "1.234e+20", "1.234E+20"},
             {1e21, "1e+21", "1E+21"},
             {1e22, "1e+22", "1E+22"},
             {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157E+308"},
         }) {
        EXPECT_EQ(Decimal::double_text(c.in), c.text);
        EXPECT_EQ(Decimal::from_double(c.in).to_string(), c.decimal) << c.text;
    }
    // Nano-roubles held as a double become roubles at those digits.
    EXPECT_EQ(Decimal::from_double(1.862680848654615e16).divided_by(1000000000).to_string(),
              "18626808.48654615");
    EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::quiet_NaN()), InvalidValue);
    EXPECT_THROW(Decimal::from_double(std::numeric_limits<double>::infinity()), InvalidValue);
}

TEST(Decimal, ArithmeticFollowsDecimalExponentRules) {
    auto d = [](const char* s) { return Decimal::parse(s); };
    EXPECT_EQ((d("0.1") + d("0.2")).to_string(), "0.3");
    EXPECT_EQ((d("100") + d("50.5")).to_string(), "150.5");
    EXPECT_EQ((d("1.10") - d("0.1")).to_string(), "1.00");
    EXPECT_EQ((d("1") - d("3")).to_string(), "-2");
    EXPECT_EQ(Decimal(85483).divided_by(100).to_string(), "854.83");
    EXPECT_EQ(Decimal(100).divided_by(100).to_string(), "1");
    EXPECT_EQ(d("1000.0").divided_by(100).to_string(), "10.0");
    EXPECT_EQ(Decimal(0).divided_by(100).to_string(), "0");
    EXPECT_EQ(Decimal(5).divided_by(1000000000).to_string(), "5E-9");
    EXPECT_EQ(Decimal(1).divided_by(3).to_string(), "0.3333333333333333333333333333333333");
    EXPECT_THROW(Decimal(1).divided_by(0), InvalidValue);
}

TEST(Decimal, SameAsIsTheValueAndItsExponent) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {{"1000", "1000", true}, {"1000", "1000.00", false}, {"1000", "1E+3", false},
                 {"0", "-0", false},     {"0.00", "0.00", true},     {"12.5", "12.50", false},
                 {"12.5", "12.4", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(Decimal::parse(c.a).same_as(Decimal::parse(c.b)), c.same) << c.a << " " << c.b;
    }
}

TEST(Decimal, MultiplyAndDivideByADecimal) {
    auto d = [](const char* s) { return Decimal::parse(s); };
    EXPECT_EQ((d("1.5") * d("2.25")).to_string(), "3.375");
    EXPECT_EQ((d("12345.68") * Decimal(0)).to_string(), "0.00");
    EXPECT_EQ((d("-0.5") * d("0.9")).to_string(), "-0.45");
    EXPECT_EQ((d("1E+20") * d("1E+20")).to_string(), "1E+40");
    // Beyond 34 digits the product is rounded half to even.
    EXPECT_EQ((d("9999999999999999999999999999999999") * d("1.5")).to_string(),
              "1.500000000000000000000000000000000E+34");
    EXPECT_EQ(d("24000.00").divided_by(d("2")).to_string(), "12000.00");
    EXPECT_EQ(d("310").divided_by(d("15.5")).to_string(), "2E+1");
    EXPECT_EQ(d("10.00").divided_by(d("3")).to_string(), "3.333333333333333333333333333333333");
    EXPECT_EQ(d("2.325").divided_by(d("1")).to_string(), "2.325");
    EXPECT_THROW(d("1").divided_by(d("0.00")), InvalidValue);
}

TEST(Decimal, QuantizeAndCompare) {
    auto d = [](const char* s) { return Decimal::parse(s); };
    EXPECT_EQ(d("0.125").quantize_cents().to_string(), "0.12");
    EXPECT_EQ(d("0.135").quantize_cents().to_string(), "0.14");
    EXPECT_EQ(d("999.995").quantize_cents().to_string(), "1000.00");
    EXPECT_EQ(d("7").quantize_cents().to_string(), "7.00");
    // Where the cents do not fit the 34 digits: the finest step that does, never NaN.
    EXPECT_EQ(d("99999999999999999999999999999999.995").quantize_cents().to_string(),
              "100000000000000000000000000000000.0");
    EXPECT_EQ(d("1234567890123456789012345678901234.4").quantize_cents().to_string(),
              "1234567890123456789012345678901234");
    EXPECT_EQ(d("1.5E+40").quantize_cents().to_string(), "1.5E+40");
    EXPECT_TRUE(d("1.0") == d("1.00"));
    EXPECT_TRUE(d("-0.01") < Decimal());
    EXPECT_TRUE(d("-0.01").is_negative());
    EXPECT_FALSE(d("-0").is_negative());
    EXPECT_TRUE(d("0.000").is_zero());
    EXPECT_TRUE(d("2") > d("1.99"));
}

TEST(Decimal, AZeroWorkedOutLosesItsSignAndKeepsItsExponent) {
    auto d = [](const char* s) { return Decimal::parse(s); };
    // The arithmetic itself keeps the sign of a zero.
    EXPECT_EQ((d("-0.0") * Decimal(31)).to_string(), "-0.0");
    const std::pair<const char*, const char*> cases[] = {
        {"-0.00", "0.00"}, {"-0", "0"},      {"-0E+3", "0E+3"},
        {"0.0", "0.0"},    {"-1.5", "-1.5"}, {"-5E-9", "-5E-9"},
    };
    for (const auto& [value, unsigned_zero] : cases) {
        EXPECT_EQ(d(value).unsigned_zero().to_string(), unsigned_zero) << value;
    }
}

}  // namespace
}  // namespace korvanta
