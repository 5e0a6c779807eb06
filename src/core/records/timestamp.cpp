/*
 * Builds, reads and writes calendar timestamps: civil fields with an optional offset from UTC in
 * seconds. Text comes in through parse_iso_dt, which tries a reader by fixed position first and a
 * cursor-based general reader second; both hand their fields to the validating constructor.
 * Changes of offset go through to_sys and from_sys, which turn the fields into an instant and
 * back. Output relies on the ranges the constructor enforces and checks nothing itself.
 */
#include "core/records/timestamp.hpp"

#include <array>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "core/records/digits.hpp"

namespace korvanta {

namespace {

using namespace std::chrono;

// The calendar check knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
bool valid_date(int y, int m, int d) {
    return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}
        .ok();
}

// A cursor over text it does not own, so the text must outlive it. At the end peek() gives '\0',
// which matches none of the characters the readers below ask for, so they need no separate end
// check before eat() or is_digit().
class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }
    char peek() const { return done() ? '\0' : s_[i_]; }
    bool eat(char c) {
        if (peek() != c) {
            return false;
        }
        ++i_;
        return true;
    }
    // Exactly `n` ASCII digits.
    bool digits(size_t n, int& out) {
        // All or nothing: the position and `out` change only once all `n` digits have passed, so a
        // failed read consumes nothing.
        if (s_.size() - i_ < n) {
            return false;
        }
        int v = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = s_[i_ + k];
            if (c < '0' || c > '9') {
                return false;
            }
            v = v * 10 + (c - '0');
        }
        i_ += n;
        out = v;
        return true;
    }
    bool is_digit() const { return peek() >= '0' && peek() <= '9'; }
    void skip() { ++i_; }

  private:
    std::string_view s_;
    size_t i_ = 0;
};

// [+-]HH[[:]MM[[:]SS[.ffffff]]], below 24 hours.
bool read_offset(Reader& r, int& out) {
    // The sign is required; 0 stands for its absence.
    int sign = r.eat('+') ? 1 : (r.eat('-') ? -1 : 0);
    if (sign == 0) {
        return false;
    }
    int hh = 0, mm = 0, ss = 0;
    if (!r.digits(2, hh)) {
        return false;
    }
    if (!r.done()) {
        // The first separator decides the style: after "+05:30" seconds need a colon too, while
        // "+0530" takes them only without one.
        bool colon = r.eat(':');
        if (!r.digits(2, mm)) {
            return false;
        }
        if (!r.done()) {
            if (colon && !r.eat(':')) {
                return false;
            }
            if (!r.digits(2, ss)) {
                return false;
            }
            if (r.eat('.')) {
                // Fractions of a second in an offset are accepted only as zero.
                int d = 0;
                bool any = false;
                while (r.is_digit()) {
                    r.digits(1, d);
                    if (d != 0) {
                        return false;
                    }
                    any = true;
                }
                // A point with no digit after it is refused.
                if (!any) {
                    return false;
                }
            }
        }
    }
    if (mm > 59 || ss > 59) {
        return false;
    }
    // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, stored as -19800. The largest total accepted is
    // 23:59:59, or 86399, which fits the constructor's own bound.
    int total = hh * 3600 + mm * 60 + ss;
    if (total >= 24 * 3600) {
        return false;
    }
    out = sign * total;
    // Text left over after the offset fails the whole read; the caller uses `out` only on true.
    return r.done();
}

// The general reader: a date alone, or a date and at least an hour, with minutes, seconds,
// fraction and offset each optional. A form it cannot read gives nullopt, but the constructor may
// still throw, as for year 0000, which the calendar check lets through.
std::optional<Timestamp> read_iso(std::string_view s) {
    Reader r(s);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, us = 0;
    if (!r.digits(4, y) || !r.eat('-') || !r.digits(2, mo) || !r.eat('-') || !r.digits(2, d)) {
        return std::nullopt;
    }
    if (!valid_date(y, mo, d)) {
        return std::nullopt;
    }
    // A bare date becomes midnight with no offset at all, not midnight in UTC.
    if (r.done()) {
        return Timestamp(y, mo, d, 0, 0, 0, 0, std::nullopt);
    }
    if (!r.eat('T') && !r.eat(' ')) {
        return std::nullopt;
    }
    if (!r.digits(2, h)) {
        return std::nullopt;
    }
    if (r.eat(':')) {
        if (!r.digits(2, mi)) {
            return std::nullopt;
        }
        if (r.eat(':')) {
            if (!r.digits(2, se)) {
                return std::nullopt;
            }
            if (r.eat('.')) {
                if (!r.is_digit()) {
                    return std::nullopt;
                }
                int n = 0;
                while (r.is_digit()) {
                    int dig = 0;
                    r.digits(1, dig);
                    if (n < 6) {
                        us = us * 10 + dig;  // digits past microseconds are dropped
                    }
                    ++n;
                }
                // A short fraction is padded to microseconds: ".5" leaves us = 5 and n = 1, and
                // five rounds make it 500000. With six digits or more the loop does not run.
                for (; n < 6; ++n) {
                    us *= 10;
                }
            }
        }
    }
    if (h > 23 || mi > 59 || se > 59) {
        return std::nullopt;
    }
    // Stays empty when the text ends here, so a missing offset remains distinct from +00:00.
    std::optional<int> offset;
    if (!r.done()) {
        int off = 0;
        if (!read_offset(r, off)) {
            return std::nullopt;
        }
        offset = off;
    }
    return Timestamp(y, mo, d, h, mi, se, us, offset);
}

}  // namespace

Timestamp::Timestamp(int year, int month, int day, int hour, int minute, int second,
                     int microsecond, std::optional<int> offset_seconds)
    : year_(year),
      month_(month),
      day_(day),
      hour_(hour),
      minute_(minute),
      second_(second),
      microsecond_(microsecond),
      offset_(offset_seconds) {
    // The one gate for explicit fields: the four-digit year and two-digit widths of write() depend
    // on it. Offsets must be strictly within a day either way.
    if (year < 1 || year > 9999 || !valid_date(year, month, day) || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59 || microsecond < 0 ||
        microsecond > 999999 ||
        (offset_seconds && (*offset_seconds <= -86400 || *offset_seconds >= 86400))) {
        throw InvalidValue("Некорректная дата");
    }
}

Timestamp Timestamp::now_utc() {
    return from_sys(time_point_cast<microseconds>(system_clock::now()), 0);
}

Timestamp Timestamp::from_sys(SysMicros instant, int offset_seconds) {
    const auto local = instant + seconds{offset_seconds};
    // Rounding down, not toward zero, keeps the time of day from going negative before 1970: one
    // second before the epoch is 1969-12-31 23:59:59.
    const auto day_point = floor<days>(local);
    const year_month_day ymd{day_point};
    const hh_mm_ss<microseconds> tod{local - day_point};
    return Timestamp(static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
                     static_cast<int>(unsigned(ymd.day())), static_cast<int>(tod.hours().count()),
                     static_cast<int>(tod.minutes().count()),
                     static_cast<int>(tod.seconds().count()),
                     static_cast<int>(tod.subseconds().count()), offset_seconds);
}

SysMicros Timestamp::to_sys() const {
    const sys_days dp{year_month_day{std::chrono::year{year_},
                                     std::chrono::month{static_cast<unsigned>(month_)},
                                     std::chrono::day{static_cast<unsigned>(day_)}}};
    // The offset is subtracted because the fields are local: 03:00 at +03:00 (10800 seconds) is
    // 00:00 UTC.
    return SysMicros{dp} + hours{hour_} + minutes{minute_} + seconds{second_} +
           microseconds{microsecond_} - seconds{offset_.value_or(0)};
}

Timestamp Timestamp::to_utc() const {
    // The store's own times are in UTC already: nothing to work out, nothing to check.
    if (offset_.value_or(0) == 0) {
        Timestamp utc = *this;
        // An absent offset becomes an explicit +00:00; the fields stay as they are.
        utc.offset_ = 0;
        return utc;
    }
    // The shift can leave the years 1 to 9999, and then the constructor throws: midnight of
    // 0001-01-01 at +03:00 falls in year 0 in UTC.
    return from_sys(to_sys(), 0);
}

Timestamp Timestamp::start_of_day() const {
    // The offset is passed on explicitly, since the constructor's default of 0 would turn an
    // absent one into UTC.
    return Timestamp(year_, month_, day_, 0, 0, 0, 0, offset_);
}

namespace {

// Every field in its width: the constructor holds each (and an offset's hours) to it.
char* put_date(char* at, int year, int month, int day) {
    at = digits::put_four(at, static_cast<unsigned>(year));
    *at++ = '-';
    at = digits::put_two(at, static_cast<unsigned>(month));
    *at++ = '-';
    return digits::put_two(at, static_cast<unsigned>(day));
}

}  // namespace

std::string Timestamp::date_string() const {
    // Exactly the ten characters of YYYY-MM-DD, with no terminator: the string is built from the
    // two ends.
    std::array<char, 10> text{};
    return {text.data(), put_date(text.data(), year_, month_, day_)};
}

char* Timestamp::write(char* at) const {
    using digits::put_two;
    at = put_date(at, year_, month_, day_);
    *at++ = 'T';
    at = put_two(at, static_cast<unsigned>(hour_));
    *at++ = ':';
    at = put_two(at, static_cast<unsigned>(minute_));
    *at++ = ':';
    at = put_two(at, static_cast<unsigned>(second_));
    // A zero fraction is left out, which gives the shorter of the two lengths read_stored_form
    // accepts.
    if (microsecond_ != 0) {
        *at++ = '.';
        at = digits::put_six(at, static_cast<unsigned>(microsecond_));
    }
    if (offset_) {
        const int off = *offset_;
        // The sign is split off before dividing: -19800 gives a = 19800, then 5 hours and 30
        // minutes, written "-05:30". The longest text is 19 + 7 + 9 = 35 characters, within
        // TEXT_BOUND.
        const auto a = static_cast<unsigned>(off < 0 ? -off : off);
        *at++ = off < 0 ? '-' : '+';
        at = put_two(at, a / 3600);
        *at++ = ':';
        at = put_two(at, (a / 60) % 60);
        if (a % 60 != 0) {
            *at++ = ':';
            at = put_two(at, a % 60);
        }
    }
    return at;
}

std::string Timestamp::to_string() const {
    std::array<char, TEXT_BOUND> text{};
    return {text.data(), write(text.data())};
}

namespace {

// The form every stored time has, "2026-03-01T00:00:00[.ffffff]+HH:MM", read by position;
// nullopt for any other form, which the general reader takes. The constructor checks the
// date, as it does for the general reader.
std::optional<Timestamp> read_stored_form(std::string_view s) {
    const std::size_t n = s.size();
    // 19 characters of date and time plus 6 of offset, and 7 more with a fraction. Every fixed
    // index below is in range only because of this check; the last one read is 31.
    if (n != 25 && n != 32) {
        return std::nullopt;
    }
    // Unsigned arithmetic wraps a character below '0' to a huge number, so the single test `< 10`
    // rejects characters on both sides of the digits.
    const auto digit = [&](std::size_t i) { return static_cast<unsigned>(s[i]) - '0'; };
    const auto two = [&](std::size_t i, unsigned& out) {
        const unsigned a = digit(i);
        const unsigned b = digit(i + 1);
        out = a * 10 + b;
        return a < 10 && b < 10;
    };
    unsigned yh = 0, yl = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, oh = 0, om = 0;
    if (!two(0, yh) || !two(2, yl) || s[4] != '-' || !two(5, mo) || s[7] != '-' || !two(8, d) ||
        s[10] != 'T' || !two(11, h) || s[13] != ':' || !two(14, mi) || s[16] != ':' ||
        !two(17, se)) {
        return std::nullopt;
    }
    unsigned us = 0;
    std::size_t at = 19;
    if (n == 32) {
        unsigned a = 0, b = 0, c = 0;
        if (s[19] != '.' || !two(20, a) || !two(22, b) || !two(24, c)) {
            return std::nullopt;
        }
        // Three pairs make the microseconds: 12, 34 and 56 give 123456.
        us = (a * 100 + b) * 100 + c;
        at = 26;
    }
    if ((s[at] != '+' && s[at] != '-') || !two(at + 1, oh) || s[at + 3] != ':' ||
        !two(at + 4, om)) {
        return std::nullopt;
    }
    if (h > 23 || mi > 59 || se > 59 || oh > 23 || om > 59) {
        return std::nullopt;
    }
    const int offset = static_cast<int>(oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    return Timestamp(static_cast<int>(yh * 100 + yl), static_cast<int>(mo), static_cast<int>(d),
                     static_cast<int>(h), static_cast<int>(mi), static_cast<int>(se),
                     static_cast<int>(us), offset);
}

}  // namespace

Timestamp parse_iso_dt(std::string_view text) {
    try {
        if (auto t = read_stored_form(text)) {
            return *t;
        }
    } catch (const InvalidValue&) {
        // A well-formed text with an impossible date, such as February 30, ends here; the general
        // reader would refuse it too.
        throw InvalidValue("Некорректная дата: " + quoted_literal(text));
    }
    // The store's own texts have no Z: they are read where they are, without a copy.
    std::string s;
    std::string_view read = text;
    // Each Z is replaced wherever it stands; one out of place gives a text that read_iso rejects.
    // The error below quotes the text as it was passed in, not this rewritten copy.
    if (text.find('Z') != std::string_view::npos) {
        s.reserve(text.size() + 8);
        for (char c : text) {
            if (c == 'Z') {
                s += "+00:00";
            } else {
                s += c;
            }
        }
        read = s;
    }
    try {
        if (auto t = read_iso(read)) {
            return *t;
        }
    } catch (const InvalidValue&) {
        // Fields out of range fall through to the common message.
    }
    throw InvalidValue("Некорректная дата: " + quoted_literal(text));
}

}  // namespace korvanta
