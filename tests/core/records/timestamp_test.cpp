/*
 * Checks the path from ISO text to a Timestamp and back. Text goes in through parse_iso_dt, and
 * the result is judged by its written form, its offset and its instant on the system clock's
 * scale. Tables of input and expected output cover the accepted forms, the agreement of the two
 * readers, conversion to UTC and the exact message of each refusal. The last test builds
 * timestamps from a clock value instead of from text and compares them across offsets.
 */
#include "core/records/timestamp.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace korvanta {
namespace {

// Time fields left out become zero, but a missing offset stays missing. A fraction is written with
// six digits or, when it is zero, not at all: .5 becomes .500000 and .000 disappears. Digits past
// the sixth are cut, not rounded, so .1234569 gives .123456 and not .123457.
TEST(Timestamp, ParsesIsoFormsAndWritesTheTextForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"2025-03-07T14:05:09Z", "2025-03-07T14:05:09+00:00"},
             {"2025-03-07", "2025-03-07T00:00:00"},
             {"2025-03-07T14:05:09.5+03:00", "2025-03-07T14:05:09.500000+03:00"},
             {"2025-03-07T14:05:09.1234569", "2025-03-07T14:05:09.123456"},
             {"2025-03-07 14:05", "2025-03-07T14:05:00"},
             {"2025-03-07T14", "2025-03-07T14:00:00"},
             {"2025-03-07T14:05:09-0530", "2025-03-07T14:05:09-05:30"},
             {"2025-03-07T14:05:09+03", "2025-03-07T14:05:09+03:00"},
             {"2025-03-07T14:05:09+01:02:03", "2025-03-07T14:05:09+01:02:03"},
             {"2024-02-29T23:59:59.999999+00:00", "2024-02-29T23:59:59.999999+00:00"},
             {"2025-03-07T00:00:00.000Z", "2025-03-07T00:00:00+00:00"},
             // Every field keeps its width, leading zeros and all.
             {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
             {"0999-10-02T03:04:05.000007-00:01", "0999-10-02T03:04:05.000007-00:01"},
             {"9999-12-31T23:59:59+14:00", "9999-12-31T23:59:59+14:00"},
         }) {
        // Text is compared because equality of timestamps goes by instant and would not notice a
        // different offset.
        EXPECT_EQ(parse_iso_dt(c.in).to_string(), c.out) << c.in;
    }
    // A bare date must stay distinguishable from midnight UTC, although to_utc later treats the
    // two alike.
    EXPECT_FALSE(parse_iso_dt("2025-03-07").has_offset());
    EXPECT_EQ(*parse_iso_dt("2025-03-07T14:05:09.5+03:00").offset_seconds(), 3 * 3600);
}

// The stored form ("2026-03-01T00:00:00[.ffffff]+HH:MM") is read by position; the same time
// in another form (no colon in the offset, a seventh fraction digit) by the general reader.
// Both give the same fields.
TEST(Timestamp, TheStoredFormReadsAsTheGeneralReaderReadsIt) {
    struct Case {
        const char* stored;
        const char* other;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"2026-03-01T00:00:00+00:00", "2026-03-01T00:00:00+0000"},
             {"2024-02-29T23:59:59.999999+00:00", "2024-02-29T23:59:59.9999990+00:00"},
             {"2024-02-29T12:00:00.000001-00:00", "2024-02-29T12:00:00.000001-0000"},
             {"0001-01-01T00:00:00+23:59", "0001-01-01T00:00:00+2359"},
             {"9999-12-31T23:59:59.500000-05:30", "9999-12-31T23:59:59.5-05:30"},
             {"2000-02-29T08:09:10+03:00", "2000-02-29T08:09:10+03"},
         }) {
        const Timestamp stored = parse_iso_dt(c.stored);
        const Timestamp other = parse_iso_dt(c.other);
        EXPECT_EQ(stored.to_string(), other.to_string()) << c.stored;
        EXPECT_EQ(stored.offset_seconds(), other.offset_seconds()) << c.stored;
        // Two rows have an instant outside the years 1 to 9999: 0001-01-01T00:00:00+23:59 falls in
        // the year before. to_sys must still give a value there, where to_utc throws.
        EXPECT_EQ(stored.to_sys(), other.to_sys()) << c.stored;
    }
    // Two readers wrong in the same way would still agree, so these two checks compare with fixed
    // values.
    EXPECT_EQ(parse_iso_dt("9999-12-31T23:59:59.500000-05:30").to_string(),
              "9999-12-31T23:59:59.500000-05:30");
    // The sign covers the minutes too: -(3600 + 1800) = -5400. Applied to the hour alone it would
    // give -1800.
    EXPECT_EQ(*parse_iso_dt("2026-03-01T00:00:00-01:30").offset_seconds(), -5400);
}

// A time in UTC or without an offset is taken as it is; any other offset is worked out,
// across a leap day and a year's end, and refused where UTC falls outside the years.
TEST(Timestamp, ToUtc) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"2024-02-29T12:00:00.500000+00:00", "2024-02-29T12:00:00.500000+00:00"},
             {"2024-02-29T12:00:00", "2024-02-29T12:00:00+00:00"},
             {"2024-02-29T23:30:00-01:00", "2024-03-01T00:30:00+00:00"},
             {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00+00:00"},
             {"2025-12-31T23:59:59.999999-00:00:01", "2026-01-01T00:00:00.999999+00:00"},
             {"9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59+00:00"},
             {"0001-01-01T00:00:00-00:00", "0001-01-01T00:00:00+00:00"},
         }) {
        const Timestamp utc = parse_iso_dt(c.in).to_utc();
        EXPECT_EQ(utc.to_string(), c.out) << c.in;
        // A missing offset does not equal 0, so this also shows that a time given without one has
        // gained it.
        EXPECT_EQ(utc.offset_seconds(), 0) << c.in;
        // Conversion changes the fields and the offset, never the instant.
        EXPECT_EQ(utc.to_sys(), parse_iso_dt(c.in).to_sys()) << c.in;
    }
    // The local fields are within range here; only the shift leaves it. The first would become
    // 00:59:59 in year 10000, the second 23:30 on the last day of year 0.
    for (const char* outside : {"9999-12-31T23:59:59-01:00", "0001-01-01T00:30:00+01:00"}) {
        EXPECT_THROW(parse_iso_dt(outside).to_utc(), InvalidValue) << outside;
    }
}

// The quoting follows Python's repr: single quotes, or double quotes when the text holds an
// apostrophe and no double quote. With both present, single quotes stay and the apostrophe is
// escaped. Backslashes are doubled and control characters are written as escapes.
TEST(Timestamp, RejectsWithTheQuotedText) {
    struct Case {
        const char* in;
        const char* message;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"abc", "Некорректная дата: 'abc'"},
             {"ZZ", "Некорректная дата: 'ZZ'"},
             {"2025-03-07T14:05:09z", "Некорректная дата: '2025-03-07T14:05:09z'"},
             {"2025-02-30", "Некорректная дата: '2025-02-30'"},
             // The Z is read as +00:00, yet the message shows the text as it was given.
             {"2025-02-30T00:00:00Z", "Некорректная дата: '2025-02-30T00:00:00Z'"},
             {"2025-03-07T24:00:00", "Некорректная дата: '2025-03-07T24:00:00'"},
             {"2025-03-07T10:00+24:00", "Некорректная дата: '2025-03-07T10:00+24:00'"},
             {"it's", "Некорректная дата: \"it's\""},
             {"a'b\"c", "Некорректная дата: 'a\\'b\"c'"},
             {"back\\slash\n\x1b", "Некорректная дата: 'back\\\\slash\\n\\x1b'"},
             {"", "Некорректная дата: ''"},
             {"2025-3-7", "Некорректная дата: '2025-3-7'"},
             {"2025-03-07T", "Некорректная дата: '2025-03-07T'"},
             // In the stored form's length, each field out of its range or its place.
             {"2026-02-29T00:00:00+00:00", "Некорректная дата: '2026-02-29T00:00:00+00:00'"},
             {"0000-01-01T00:00:00+00:00", "Некорректная дата: '0000-01-01T00:00:00+00:00'"},
             {"2026-13-01T00:00:00+00:00", "Некорректная дата: '2026-13-01T00:00:00+00:00'"},
             {"2026-03-06T00:60:00+00:00", "Некорректная дата: '2026-03-06T00:60:00+00:00'"},
             {"2026-03-06T00:00:60+00:00", "Некорректная дата: '2026-03-06T00:00:60+00:00'"},
             {"2026-03-06T00:00:00+00:60", "Некорректная дата: '2026-03-06T00:00:00+00:60'"},
             {"2026-03-06T00:00:00.12345a+00:00",
              "Некорректная дата: '2026-03-06T00:00:00.12345a+00:00'"},
             {"2026-03-06T00:00:00*00:00", "Некорректная дата: '2026-03-06T00:00:00*00:00'"},
             {"2026/03/06T00:00:00+00:00", "Некорректная дата: '2026/03/06T00:00:00+00:00'"},
             {"2026-03-06T00:00:00+00:0 ", "Некорректная дата: '2026-03-06T00:00:00+00:0 '"},
         }) {
        // A plain try block is used because the message is checked as well as the type. Another
        // exception type is not caught here and fails the test.
        try {
            parse_iso_dt(c.in);
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "accepted " << c.in;
        } catch (const InvalidValue& e) {
            // The std::string makes this a comparison of contents; two C strings would be compared
            // by address.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Timestamp, ComparesInstantsAcrossOffsets) {
    const auto a = parse_iso_dt("2025-03-07T12:00:00+03:00");
    const auto b = parse_iso_dt("2025-03-07T09:00:00Z");
    // 12:00 at +03:00 is 09:00 UTC, so the two are equal though their fields differ.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.to_utc().to_string(), "2025-03-07T09:00:00+00:00");
    // One microsecond earlier, the smallest step the text form can show.
    EXPECT_LT(parse_iso_dt("2025-03-07T08:59:59.999999Z"), b);
    // 09:00 less ten hours crosses midnight into 6 March, so the date and the start of day below
    // must follow the new day. from_sys gives a UTC offset.
    const auto back = Timestamp::from_sys(b.to_sys() - std::chrono::hours(10));
    EXPECT_EQ(back.to_string(), "2025-03-06T23:00:00+00:00");
    EXPECT_EQ(back.date_string(), "2025-03-06");
    EXPECT_EQ(back.start_of_day().to_string(), "2025-03-06T00:00:00+00:00");
    const auto now = Timestamp::now_utc();
    EXPECT_EQ(*now.offset_seconds(), 0);
    // The clock's value is different on each run, so only the round trip through text can be
    // checked.
    EXPECT_EQ(parse_iso_dt(now.to_string()).to_string(), now.to_string());
}

}  // namespace
}  // namespace korvanta
