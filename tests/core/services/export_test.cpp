/*
 * Checks how stored history becomes JSON and CSV text, first on points built in memory, then
 * through files exported from a real SQLite store in a temporary directory. Expected results are
 * spelled out to the byte, so a changed indent, line ending or number form fails. The fixture
 * fills the database through one Storage, and its tests open another on the same path, so the data
 * makes the whole trip through the disk. The last test damages a row with raw SQL and expects both
 * exporters to throw while the previous file stays as it was.
 */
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

#include "core/errors.hpp"
#include "core/store/storage.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The amount travels as text into Decimal::parse, so its exponent and trailing zeros can be
// compared in the output; a double would lose both.
HistoryPoint point(const Timestamp& t, const std::string& amount, TokenUsageFields tokens = {}) {
    return HistoryPoint(
        {.timestamp = t, .amount_rub = Decimal::parse(amount), .tokens = TokenUsage(tokens)});
}

// Amounts are JSON strings, which keeps 854.83 and 5E-9 in the form they were parsed from, while
// token counts are bare numbers. The JSON text ends at the bracket with no line break, whereas
// each CSV record, the last included, ends in CRLF.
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
    // An empty history gives the two brackets with nothing between them, not even a line break;
    // the CSV still has its header line.
    EXPECT_EQ(history_json({}), "[]");
    EXPECT_EQ(history_csv({}),
              "timestamp,amount_rub,input_tokens,output_tokens,cache_read_tokens,"
              "cache_write_tokens\r\n");
}

TEST(ExportLayout, TextsAreEscapedOnlyWhereTheFormatNeedsIt) {
    // Control characters with a short JSON escape use it, and the other ones below 0x20 become a u
    // escape with four hex digits. 0x7f and Cyrillic pass through as raw bytes.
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

    // Quotes appear where a comma, a quote, CR or LF would break the record, and a quote inside is
    // doubled. Spaces, semicolons and empty text need none.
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

// A small store holding the forms the store really keeps (UTC times with their offset
// written out, a fraction of a second, amounts of many digits, in exponent form or a zero with
// its sign),
// exported through the files, in both formats, to the byte.
class ExportFromTheStore : public ::testing::Test {
  protected:
    // Runs before each test of the fixture, and the bad-row test calls it again by hand. The
    // Storage is local, so it is destroyed before the test body opens its own.
    void SetUp() override {
        Storage store(db(), clock());
        store.save_history(point(Timestamp(2024, 2, 29, 12, 0, 0, 500'000), "854.83",
                                 {1234567, 2345678, 0, 9'000'000'000'000}));
        // Saved in its own offset, kept in UTC: the next day.
        store.save_history(point(Timestamp(2025, 12, 31, 23, 30, 0, 0, -3600), "12.50"));
        // 34 significant digits, far more than a double holds: they come out unchanged only if no
        // step between save and export goes through floating point.
        store.save_history(point(Timestamp(2026, 3, 1), "123456789012345678901234567890.1234"));
        store.save_history(point(Timestamp(2026, 3, 2), "5E-9", {1, 2, 3, 4}));
        store.save_history(point(Timestamp(2026, 3, 3), "1E+1"));
        store.save_history(point(Timestamp(2026, 3, 4), "-0.00"));
        store.save_history(point(Timestamp(2026, 3, 5), "0.000001"));
        store.save_history(point(Timestamp(2026, 3, 6), "1000.0"));
    }
    fs::path db() const { return dir_.path() / "cache.db"; }
    // A fixed time, later than all the saved points, so results do not depend on the day the tests
    // run.
    static Clock clock() {
        return [] { return Timestamp(2026, 12, 15, 12, 34, 56); };
    }
    // Sorted because directory_iterator gives entries in no set order. The bad-row test compares
    // the list to show that a failed export leaves no extra file behind.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    test::TempDir dir_;
};

// Binary mode keeps the CRLF of the CSV untranslated on any platform. A file that cannot be opened
// reads as empty text, so the caller's comparison fails.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST_F(ExportFromTheStore, JsonAndCsvFilesByteForByte) {
    Storage store(db(), clock());
    export_json(store, dir_.path() / "history.json");
    export_csv(store, dir_.path() / "history.csv");

    const auto json_point = [](const std::string& time, const std::string& amount,
                               const std::string& counts) {
        return "  {\n    \"timestamp\": \"" + time + "\",\n    \"amount_rub\": \"" + amount +
               "\",\n" + counts + "\n  }";
    };
    // The last count is 64 bits wide because 9'000'000'000'000 does not fit a 32-bit int.
    const auto counts = [](int a, int b, int c, std::int64_t d) {
        return "    \"input_tokens\": " + std::to_string(a) +
               ",\n    \"output_tokens\": " + std::to_string(b) +
               ",\n    \"cache_read_tokens\": " + std::to_string(c) +
               ",\n    \"cache_write_tokens\": " + std::to_string(d);
    };
    const std::string zero = counts(0, 0, 0, 0);
    // The second record shows the change to UTC: 23:30 on 31 December, one hour behind UTC, is
    // 00:30 on 1 January 2026.
    EXPECT_EQ(
        read_whole(dir_.path() / "history.json"),
        "[\n" +
            json_point("2024-02-29T12:00:00.500000+00:00", "854.83",
                       counts(1234567, 2345678, 0, 9'000'000'000'000)) +
            ",\n" + json_point("2026-01-01T00:30:00+00:00", "12.50", zero) + ",\n" +
            json_point("2026-03-01T00:00:00+00:00", "123456789012345678901234567890.1234", zero) +
            ",\n" + json_point("2026-03-02T00:00:00+00:00", "5E-9", counts(1, 2, 3, 4)) + ",\n" +
            json_point("2026-03-03T00:00:00+00:00", "1E+1", zero) + ",\n" +
            json_point("2026-03-04T00:00:00+00:00", "-0.00", zero) + ",\n" +
            json_point("2026-03-05T00:00:00+00:00", "0.000001", zero) + ",\n" +
            json_point("2026-03-06T00:00:00+00:00", "1000.0", zero) + "\n]");
    EXPECT_EQ(read_whole(dir_.path() / "history.csv"),
              "timestamp,amount_rub,input_tokens,output_tokens,cache_read_tokens,"
              "cache_write_tokens\r\n"
              "2024-02-29T12:00:00.500000+00:00,854.83,1234567,2345678,0,9000000000000\r\n"
              "2026-01-01T00:30:00+00:00,12.50,0,0,0,0\r\n"
              "2026-03-01T00:00:00+00:00,123456789012345678901234567890.1234,0,0,0,0\r\n"
              "2026-03-02T00:00:00+00:00,5E-9,1,2,3,4\r\n"
              "2026-03-03T00:00:00+00:00,1E+1,0,0,0,0\r\n"
              "2026-03-04T00:00:00+00:00,-0.00,0,0,0,0\r\n"
              "2026-03-05T00:00:00+00:00,0.000001,0,0,0,0\r\n"
              "2026-03-06T00:00:00+00:00,1000.0,0,0,0,0\r\n");
}

TEST_F(ExportFromTheStore, ABadStoredRowIsAnErrorAndTheOldFileStays) {
    struct Case {
        const char* column;
        const char* value;
        const char* message;
    };
    // The values fail at different depths: abc and NaN do not parse as amounts, -12.50 parses but
    // breaks the bound of HistoryPoint, and 30 February or hour 24 has the right shape but is no
    // valid time.
    for (const Case& c : {
             Case{"amount_rub", "abc", "Некорректное число: 'abc'"},
             Case{"amount_rub", "NaN", "Некорректное число: 'NaN'"},
             Case{"amount_rub", "-12.50",
                  "HistoryPoint.amount_rub: должно быть >= 0, получено -12.50"},
             Case{"input_tokens", "-1", "TokenUsage.input_tokens: должно быть >= 0, получено -1"},
             Case{"timestamp", "2026-02-30T00:00:00+00:00",
                  "Некорректная дата: '2026-02-30T00:00:00+00:00'"},
             Case{"timestamp", "2026-03-06T24:00:00+00:00",
                  "Некорректная дата: '2026-03-06T24:00:00+00:00'"},
         }) {
        // Each pass needs an undamaged database. In the first one gtest has already run SetUp, so
        // the same points are saved twice; the check for one changed row below shows that they
        // were not duplicated.
        SetUp();
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
        // Raw SQL goes around the checks a HistoryPoint makes. The row hit is the newest of the
        // eight, so seven good ones come before it.
        const std::string update = std::string("UPDATE history SET ") + c.column + " = '" +
                                   c.value + "' WHERE timestamp LIKE '2026-03-06%'";
        EXPECT_EQ(sqlite3_exec(raw, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_changes(raw), 1) << c.value;
        sqlite3_close(raw);

        const fs::path target = dir_.path() / "history.json";
        test::write_file(target, "the previous export");
        Storage store(db(), clock());
        // Both formats aim at the same path, and the second must fail on the same row just as the
        // first did.
        for (const bool json : {true, false}) {
            try {
                json ? export_json(store, target) : export_csv(store, target);
                ADD_FAILURE() << c.value << " was exported";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), "Ошибка базы данных " + db().string() +
                                                     ", таблица history: " + c.message);
            }
        }
        // Compared after both attempts: neither may have truncated the old file, nor left a
        // partial one beside it.
        EXPECT_EQ(read_whole(target), "the previous export") << c.value;
        EXPECT_EQ(names(), (std::vector<std::string>{"cache.db", "history.json"})) << c.value;
        // Removing the damaged database lets the next SetUp start from an empty one.
        fs::remove(db());
    }
}

}  // namespace
}  // namespace korvanta
