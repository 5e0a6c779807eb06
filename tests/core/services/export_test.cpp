#include "core/services/export.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "core/store/storage.hpp"

namespace korvanta {
namespace {

using namespace std::chrono_literals;

HistoryPoint point(const Timestamp& t, const std::string& amount, TokenUsageFields tokens = {}) {
    return HistoryPoint(
        {.timestamp = t, .amount_rub = Decimal::parse(amount), .tokens = TokenUsage(tokens)});
}

TEST(ExportLayout, JsonAndCsvByteForByte) {
    const std::vector<HistoryPoint> two = {
        point(Timestamp(2025, 3, 6), "854.83", {1, 2, 3, 4}),
        point(Timestamp(2025, 3, 7), "5E-9", {1234567, 0, 0, 98765}),
    };
    EXPECT_EQ(history_json(two),
              "[\n"
              "  {\n"
              "    \"timestamp\": \"2025-03-06T00:00:00+00:00\",\n"
              "    \"amount_rub\": \"854.83\",\n"
              "    \"input_tokens\": 1,\n"
              "    \"output_tokens\": 2,\n"
              "    \"cache_read_tokens\": 3,\n"
              "    \"cache_write_tokens\": 4\n"
              "  },\n"
              "  {\n"
              "    \"timestamp\": \"2025-03-07T00:00:00+00:00\",\n"
              "    \"amount_rub\": \"5E-9\",\n"
              "    \"input_tokens\": 1234567,\n"
              "    \"output_tokens\": 0,\n"
              "    \"cache_read_tokens\": 0,\n"
              "    \"cache_write_tokens\": 98765\n"
              "  }\n"
              "]");
    EXPECT_EQ(history_csv(two),
              "timestamp,amount_rub,input_tokens,output_tokens,cache_read_tokens,"
              "cache_write_tokens\r\n"
              "2025-03-06T00:00:00+00:00,854.83,1,2,3,4\r\n"
              "2025-03-07T00:00:00+00:00,5E-9,1234567,0,0,98765\r\n");
    EXPECT_EQ(history_json({}), "[]");
    EXPECT_EQ(history_csv({}),
              "timestamp,amount_rub,input_tokens,output_tokens,cache_read_tokens,"
              "cache_write_tokens\r\n");
}

TEST(ExportLayout, TextsAreEscapedOnlyWhereTheFormatNeedsIt) {
    const std::vector<std::pair<std::string, std::string>> json = {
        {"854.83", "\"854.83\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"модель ₽", "\"модель ₽\""},
    };
    for (const auto& [value, expected] : json) {
        EXPECT_EQ(json_string(value), expected) << value;
    }

    const std::vector<std::pair<std::string, std::string>> csv = {
        {"854.83", "854.83"},
        {"", ""},
        {"a b;c", "a b;c"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\r", "\"cr\r\""},
        {"модель", "модель"},
    };
    for (const auto& [value, expected] : csv) {
        EXPECT_EQ(csv_field(value), expected) << value;
    }
}

}  // namespace
}  // namespace korvanta
