// parse_iso_dt and the expiry reader: any text gives a timestamp or InvalidValue, and a
// timestamp's text form reads back as the same fields.
#include <optional>

#include "base/text.hpp"
#include "core/api/auth.hpp"
#include "core/errors.hpp"
#include "core/records/timestamp.hpp"
#include "fuzz_support.hpp"

using namespace korvanta;
using fuzz::check;

namespace {

// Compares the offset as well as the clock fields, so 12:00+03:00 and 09:00+00:00 differ here
// although they are the same instant.
bool same_fields(const Timestamp& a, const Timestamp& b) {
    return a.year() == b.year() && a.month() == b.month() && a.day() == b.day() &&
           a.hour() == b.hour() && a.minute() == b.minute() && a.second() == b.second() &&
           a.microsecond() == b.microsecond() && a.offset_seconds() == b.offset_seconds();
}

void check_round_trip(const Timestamp& t) {
    const std::string text = t.to_string();
    const Timestamp back = parse_iso_dt(text);  // an exception here is a finding
    check(same_fields(back, t), "to_string does not read back: " + text);
    check(back.to_string() == text, "text form changes on a second round: " + text);
    // The first ten characters of the text form have to be the date, as in 2026-12-15.
    check(t.date_string() == text.substr(0, 10), "date_string differs from the text form");
    const Timestamp utc = t.to_utc();
    // Compared with ==, not same_fields, because converting to UTC may change the hour, the date
    // and the offset.
    check(utc == t, "to_utc moved the instant: " + text);
    (void)t.start_of_day();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    std::optional<Timestamp> parsed;
    try {
        parsed = parse_iso_dt(text);
    } catch (const InvalidValue&) {
    }
    // The round trip runs outside the try: an InvalidValue from reading the text form back must
    // escape as a crash, not pass for a rejected input.
    if (parsed) {
        check_round_trip(*parsed);
    }

    std::optional<Timestamp> expiry;
    try {
        expiry = api::_parse_expires_at(text);
    } catch (const InvalidValue&) {
    }
    // The expiry reader gets the same raw text whether or not parse_iso_dt took it, and its result
    // must also carry an offset.
    if (expiry) {
        check(expiry->has_offset(), "an expiry without offset");
        check_round_trip(*expiry);
    }

    (void)quoted_literal(text);
    return 0;
}
