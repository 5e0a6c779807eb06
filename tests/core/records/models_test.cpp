#include "core/records/models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/errors.hpp"

namespace korvanta {
namespace {

std::string validation_message(const auto& build) {
    try {
        build();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(Records, BoundsNameRecordFieldAndBound) {
    struct Case {
        std::function<void()> build;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[] { TokenUsage({.output_tokens = -1}); },
         "TokenUsage.output_tokens: должно быть >= 0, получено -1"},
        {[] { Metrics({.availability_pct = 100.5}); },
         "Metrics.availability_pct: должно быть от 0 до 100, получено 100.5"},
        {[] { Metrics({.avg_latency_ms = -0.5}); },
         "Metrics.avg_latency_ms: должно быть конечным числом >= 0, получено -0.5"},
        {[] { ModelMetrics({.availability_pct = std::nan("")}); },
         "ModelMetrics.availability_pct: должно быть от 0 до 100, получено nan"},
        {[] { ModelMetrics({.requests = -2}); },
         "ModelMetrics.requests: должно быть >= 0, получено -2"},
        {[] { Consumption({}); }, "Consumption.period: обязательное поле не задано"},
        {[] { Consumption({.period = std::string("abc")}); },
         "Consumption.period: Некорректная дата: 'abc'"},
        {[] { Consumption({.period = Timestamp(), .amount_rub = Decimal::parse("-0.01")}); },
         "Consumption.amount_rub: должно быть >= 0, получено -0.01"},
        {[] { Consumption({.cache_write_tokens = -1, .period = Timestamp()}); },
         "Consumption.cache_write_tokens: должно быть >= 0, получено -1"},
        {[] { ApiKeyUsage({.spend_rub = Decimal(-1)}); },
         "ApiKeyUsage.spend_rub: должно быть >= 0, получено -1"},
        {[] { BudgetInfo({.spend_limit_rub = Decimal(-5)}); },
         "BudgetInfo.spend_limit_rub: должно быть >= 0, получено -5"},
        {[] { HistoryPoint({.amount_rub = Decimal(1)}); },
         "HistoryPoint.timestamp: обязательное поле не задано"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validation_message(c.build), c.expected);
    }
}

TEST(Records, DefaultsAndAcceptedEdges) {
    const Consumption c({.period = std::string("2025-03-01T00:00:00Z")});
    EXPECT_EQ(c.period().to_string(), "2025-03-01T00:00:00+00:00");
    EXPECT_EQ(c.amount_rub().to_string(), "0");
    EXPECT_EQ(c.requests(), 0);
    EXPECT_EQ(Metrics({.availability_pct = 100}).availability_pct(), 100.0);
    EXPECT_EQ(Metrics().availability_pct(), 100.0);
    EXPECT_TRUE(ApiKeyUsage().is_active());
    const HistoryPoint a({.timestamp = Timestamp()});
    const HistoryPoint b({.timestamp = Timestamp(), .tokens = TokenUsage({.input_tokens = 3})});
    EXPECT_EQ(a.tokens(), TokenUsage());
    EXPECT_EQ(b.tokens().input_tokens(), 3);
}

TEST(Formats, Money) {
    struct Case {
        const char* amount;
        const char* shown;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"2500.4", "2 500,40 ₽"},
             {"37.05", "37,05 ₽"},
             {"0", "0,00 ₽"},
             {"0.125", "0,12 ₽"},
             {"0.135", "0,14 ₽"},
             {"999.995", "1 000,00 ₽"},
             {"1234567.891", "1 234 567,89 ₽"},
             {"1.23E-7", "0,00 ₽"},
             {"-2500.4", "-2 500,40 ₽"},
             {"-0.5", "-0,50 ₽"},
             {"-0.004", "0,00 ₽"},
             {"1E+3", "1 000,00 ₽"},
             {"123456789012345678901234567890", "123 456 789 012 345 678 901 234 567 890,00 ₽"},
             // Too large for cents in 34 digits: the digits still show, never NaN.
             {"1E+32", "100 000 000 000 000 000 000 000 000 000 000,00 ₽"},
             {"-1.5E+33", "-1 500 000 000 000 000 000 000 000 000 000 000,00 ₽"},
             {"1234567890123456789012345678901234",
              "1 234 567 890 123 456 789 012 345 678 901 234,00 ₽"},
             {"9.999999999999999999999999999999999E+40",
              "99 999 999 999 999 999 999 999 999 999 999 990 000 000,00 ₽"},
             {"0E+3", "0,00 ₽"},
             {"1.5E+1", "15,00 ₽"},
         }) {
        EXPECT_EQ(format_rub(Decimal::parse(c.amount)), c.shown) << c.amount;
        EXPECT_EQ(format_rub(std::string_view(c.amount)), c.shown) << c.amount;
    }
    EXPECT_EQ(format_rub(2.675), "2,68 ₽");
    // A double counts at its shortest digits, also where those need an exponent.
    EXPECT_EQ(format_rub(1.7516121228711887e20), "175 161 212 287 118 870 000,00 ₽");
    EXPECT_EQ(format_rub(std::int64_t{1234}), "1 234,00 ₽");
    EXPECT_THROW(format_rub(std::string_view("abc")), InvalidValue);
}

TEST(Formats, TokensPercentAndMilliseconds) {
    EXPECT_EQ(format_tokens(std::int64_t{0}), "0");
    EXPECT_EQ(format_tokens(std::int64_t{999}), "999");
    EXPECT_EQ(format_tokens(std::int64_t{1000}), "1 000");
    EXPECT_EQ(format_tokens(std::int64_t{9876543}), "9 876 543");
    EXPECT_EQ(format_tokens(std::int64_t{-4321}), "-4 321");
    EXPECT_EQ(format_tokens(INT64_MIN), "-9 223 372 036 854 775 808");
    EXPECT_EQ(format_tokens(12.9), "12");
    EXPECT_EQ(format_tokens(-12.9), "-12");

    struct Case {
        double value;
        const char* percent;
        const char* ms;
    };
    for (const auto& c : std::initializer_list<Case>{
             {99.87, "99,9%", "99.9"},
             {100, "100,0%", "100.0"},
             {0, "0,0%", "0.0"},
             {99.95, "100,0%", "100.0"},  // binary value lies above the half
             {0.35, "0,3%", "0.3"},       // binary value lies below the half
             {0.25, "0,2%", "0.2"},       // exact tie goes to even
             {1234.56, "1234,6%", "1234.6"},
         }) {
        EXPECT_EQ(format_percent(c.value), c.percent) << c.value;
        EXPECT_EQ(format_ms(c.value), c.ms) << c.value;
    }
}

}  // namespace
}  // namespace korvanta
