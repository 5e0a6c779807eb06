// What the files of the store share about its tables: their names and the text of a time in
// them. For the files of the store only.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/timestamp.hpp"
#include "core/store/sqlite.hpp"

namespace korvanta::detail {

inline constexpr std::array<std::string_view, 4> TABLES = {
    "consumption_snapshots", "metrics_snapshots", "model_metrics", "history"};

// Stored timestamps are all UTC with the same layout, so that comparing their texts
// orders them by time.
std::string timestamp_text(const Timestamp& t);
// Now minus `days` days as timestamp text. Far beyond the calendar's range the cutoff
// becomes a text below (or above) every timestamp text.
std::string cutoff_text(const Timestamp& now, int days);

// A snapshot table's rows along its primary key through one statement, reused for every step
// of a search: a prepare costs as much as dozens of steps. The row's columns are 0 its id,
// 1 created_at, then the caller's `columns` from 2 on.
class RowsById {
  public:
    RowsById(SqliteConnection& connection, std::string_view table, std::string_view columns = {});

    // Moves to the first row at or after `id`; false when there is none.
    bool at_or_after(std::int64_t id);
    // The row moved to; valid until the next move.
    const Statement& row() const { return statement_; }
    std::int64_t id() const { return statement_.integer(0); }

    // The smallest id whose created_at is at or after the text. Writers take the time just
    // before their transaction, so ids follow created_at but for a few milliseconds where two
    // processes write at once; nothing here needs that precision. Reads about twice the
    // binary logarithm of the rows from `from` on, 128 at most; the rows below `from` are
    // taken as older, unread. A stop ends it at a row it finds that is not older.
    std::optional<std::int64_t> first_at_or_after(
        std::string_view created_at, std::int64_t from = std::numeric_limits<std::int64_t>::min());
    // After first_at_or_after(): the id of the row just before the one found (the last row
    // when none was found); none when no row from `from` on lies before it.
    std::optional<std::int64_t> before_found() const { return before_; }

  private:
    SqliteConnection& connection_;
    std::string_view table_;
    Statement statement_;
    std::optional<std::int64_t> before_;
};

}  // namespace korvanta::detail
