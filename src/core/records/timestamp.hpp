// Date and time to the microsecond with an optional fixed offset from UTC.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta {

using SysMicros = std::chrono::sys_time<std::chrono::microseconds>;

class Timestamp {
  public:
    // Midnight of 1970-01-01 in UTC.
    Timestamp() = default;
    // Validated civil fields; `offset_seconds` absent means no offset at all (not UTC).
    Timestamp(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
              int microsecond = 0, std::optional<int> offset_seconds = 0);

    static Timestamp now_utc();
    // The instant shown in the given fixed offset.
    static Timestamp from_sys(SysMicros instant, int offset_seconds = 0);

    int year() const { return year_; }
    int month() const { return month_; }
    int day() const { return day_; }
    int hour() const { return hour_; }
    int minute() const { return minute_; }
    int second() const { return second_; }
    int microsecond() const { return microsecond_; }
    const std::optional<int>& offset_seconds() const { return offset_; }
    bool has_offset() const { return offset_.has_value(); }

    // The instant on the UTC time line. A timestamp without offset is read as UTC here:
    // the program only compares timestamps it made itself or that came with an offset.
    SysMicros to_sys() const;
    // The same instant shown in UTC (+00:00); a timestamp without offset is taken as UTC.
    Timestamp to_utc() const;
    // Midnight of this timestamp's own date, keeping its offset.
    Timestamp start_of_day() const;

    // YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM[:SS]]
    std::string to_string() const;
    // The same text written at `at`, which has room for TEXT_BOUND characters; returns its
    // end. For writers of many timestamps (the export), which need no string of each.
    static constexpr std::size_t TEXT_BOUND = 40;
    char* write(char* at) const;
    // YYYY-MM-DD
    std::string date_string() const;

    // Instants compare; equal instants with different offsets are equal.
    bool operator==(const Timestamp& other) const { return to_sys() == other.to_sys(); }
    std::strong_ordering operator<=>(const Timestamp& other) const {
        return to_sys() <=> other.to_sys();
    }

  private:
    int year_ = 1970, month_ = 1, day_ = 1, hour_ = 0, minute_ = 0, second_ = 0, microsecond_ = 0;
    std::optional<int> offset_ = 0;
};

// Reads an ISO 8601 date and time ("Z" stands for +00:00). Throws InvalidValue with
// "Некорректная дата: " and the rejected text quoted.
Timestamp parse_iso_dt(std::string_view text);

// Where the application's "now" comes from: the store, the login, the refresh and export each
// take one, so a test puts them at any moment it likes (the terminal layer's clock, with its
// steady time for timers, drives only the interface).
using Clock = std::function<Timestamp()>;

}  // namespace korvanta
