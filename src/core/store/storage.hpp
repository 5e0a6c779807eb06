// The local history: snapshots of the month consumption and the 24-hour metrics, per-model
// batches and one spend point per day, in an SQLite file (cache.db in the data directory).
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/models.hpp"
#include "core/records/timestamp.hpp"

namespace korvanta {

namespace detail {
class SqliteConnection;
}

// A failure of the history database. The message names the file, and the table where one
// is involved, so the user knows what to look at.
class StorageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The four tables, each created only when no table of that name exists. Files written
// by other tools with this layout open here and ours open there, so nothing else
// (no index, no view, no version table) is ever added.
inline constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS consumption_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    period TEXT NOT NULL,
    amount_rub TEXT NOT NULL,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_write_tokens INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS metrics_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    availability_pct REAL NOT NULL DEFAULT 100,
    avg_ttft_ms REAL NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_write_tokens INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS model_metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at TEXT NOT NULL,
    model_id TEXT NOT NULL,
    model_name TEXT NOT NULL DEFAULT '',
    availability_pct REAL NOT NULL DEFAULT 100,
    avg_ttft_ms REAL NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_write_tokens INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS history (
    timestamp TEXT PRIMARY KEY,
    amount_rub TEXT NOT NULL,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_write_tokens INTEGER NOT NULL DEFAULT 0
);
)sql";

// How long a call of the program waits for a lock held by another connection or process.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// How a store waits for a lock held by another connection or process.
struct LockWait {
    std::chrono::milliseconds timeout{BUSY_TIMEOUT_MS};
    // Called on the waiting thread whenever a call begins to wait for a lock, with the store's
    // own lock held and from inside SQLite: it must neither call the store nor throw. Lets a
    // test act once the wait is under way instead of guessing when it is.
    std::function<void()> on_wait{};
};

// The program's wait: BUSY_TIMEOUT_MS. A build with the test hooks also appends a line to the
// file KORVANTA_TEST_LOCK_WAIT_FILE names, where set, whenever a wait begins, so that a test
// driving the whole program sees that it waits.
LockWait program_lock_wait();

// cache.db in data_dir().
std::filesystem::path default_db_path();

// What a refresh needs to know of the store before it writes its own snapshot.
struct DayState {
    bool snapshot_today = false;  // a consumption snapshot written since today's 00:00 UTC
    int past_days_held = 0;       // days with a point among the asked days before today
    // The last fill-in of past days failed, in this process or another, and none has
    // succeeded since: it is due again (yesterday's final figure may be missing).
    bool backfill_failed = false;
};

// A stored month figure with the moment it was written.
struct StoredConsumption {
    Timestamp created_at;
    Consumption consumption;
};

// How a clean-up of old snapshots went.
struct PruneResult {
    std::int64_t deleted = 0;
    bool finished = true;                       // false: stopped before the last old row was gone
    std::chrono::microseconds longest_hold{0};  // the longest single write transaction
};

// What clear_with_backup() did.
struct ClearResult {
    std::int64_t deleted = 0;
    std::filesystem::path backup;  // the copy of everything deleted
};

// Everything one refresh stores; each part is optional.
struct Snapshot {
    std::optional<Consumption> consumption{};
    std::optional<Metrics> metrics{};
    std::optional<std::vector<ModelMetrics>> models{};
    std::optional<HistoryPoint> history_point{};
};

// The stored 24-hour metrics over the last hours, one cell per clock hour (UTC), oldest first,
// the current hour last: the mean of the hour's snapshots, absent for an hour without one.
struct HourlySeries {
    std::vector<std::optional<double>> availability_pct;
    std::vector<std::optional<double>> avg_ttft_ms;

    bool operator==(const HourlySeries&) const = default;
};

// The account's series (metrics snapshots) and each model's (model batches, by model_id).
struct HourlyTrends {
    HourlySeries account;
    std::map<std::string, HourlySeries, std::less<>> models;
};

inline constexpr int TREND_HOURS = 24;

// One open connection to the history file. Safe to call from several threads: calls are
// serialised on one lock, and a whole snapshot is written under one hold of it, so a
// clear() from another thread never lands in the middle of one. Every write is its own
// IMMEDIATE transaction, committed before the call returns. Other processes may use the
// file at the same time; a call waits up to the lock wait's timeout for their locks.
// Every failure throws StorageError; interrupt() turns a call waiting for a lock and every
// later call into Cancelled.
class Storage {
  public:
    // Creates the file's directory (with parents) and the file when missing, and the
    // tables that do not exist. Throws StorageError naming the file when it cannot be
    // opened or is not an SQLite database.
    explicit Storage(std::optional<std::filesystem::path> path = std::nullopt,
                     Clock clock = &Timestamp::now_utc, LockWait wait = program_lock_wait());
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // For a process that keeps its store open for hours, before it opens one: page caches
    // take their pages one at a time instead of a first block of twenty, so that the pages a
    // cache lets go (another process wrote the file) go back to the allocator. Once SQLite
    // is in use the call changes nothing.
    static void take_cache_pages_singly();

    void save_consumption(const Consumption& item);
    void save_metrics(const Metrics& metrics);
    // One created_at for the whole batch; stored whole or not at all.
    void save_model_metrics(const std::vector<ModelMetrics>& models);
    // Replaces the row with the same timestamp text.
    void save_history(const HistoryPoint& point);
    // Consumption, metrics, a non-empty model list and the history point, in that order,
    // each its own transaction, all under one hold of the lock. A stop requested before
    // the lock is obtained, or while the first part waits for another process's lock,
    // writes nothing and throws Cancelled; once the first part is in, the rest follows.
    void save_snapshot(const Snapshot& snapshot, std::stop_token stop = {});

    // A stop ends a wait for another process's lock with Cancelled.
    std::optional<Consumption> get_latest_consumption(std::stop_token stop = {});
    std::optional<Metrics> get_latest_metrics();
    // The last batch written (the greatest id's), ordered by model_id.
    std::vector<ModelMetrics> get_latest_model_metrics();
    // The points at or after now minus `days` days, oldest first.
    std::vector<HistoryPoint> get_history(int days = 7);
    // The same points one at a time, for a reader that keeps none of them (an export of
    // years of them).
    void each_history_point(int days, const std::function<void(const HistoryPoint&)>& visit);

    // The series of the current hour and the `hours` - 1 before it. One query per table,
    // grouped by hour in SQL, reading only the rows from the first hour on (found along the
    // primary key, as consumption_near finds its row). A stop ends it with Cancelled.
    HourlyTrends hourly_trends(int hours = TREND_HOURS, std::stop_token stop = {});

    // Deletes snapshots written, and history points dated, before now minus `max_age_days`.
    std::int64_t cleanup(int max_age_days = 180);

    // Whether a snapshot was written on the UTC day of `now`, and how many of the
    // `past_days` days before it hold a point. Reads along the primary keys, no scan.
    DayState day_state(const Timestamp& now, int past_days, std::stop_token stop = {});
    // The consumption snapshot written closest to `moment`, found along the ids by leaps that
    // double and then by halving: ids grow with created_at, so this reads a few dozen rows of
    // any store, never all, gaps in the ids or not, all through one statement. A stop ends
    // it, also while it waits for another process's lock.
    std::optional<StoredConsumption> consumption_near(const Timestamp& moment,
                                                      std::stop_token stop = {});
    // Days filled in from the billing service, written in one transaction. A day the
    // store does not hold gets the point as it is (zero tokens: not counted); a day it holds
    // keeps its row, except from `replace_from` on, where only the amount is replaced, so
    // the token counts of the day's refreshes stay. A stop before the write writes nothing.
    void save_past_days(const std::vector<HistoryPoint>& points, const Timestamp& replace_from,
                        std::stop_token stop = {});
    // Deletes the snapshot rows (month figures, metrics, model batches) written before now
    // minus `days` days, oldest first, in batches that each hold the write lock for about
    // `hold` at most, pausing between them so that other writers get in. The latest row of
    // each table (the last model batch) stays whatever its age: it is the offline fallback.
    // `history` is never touched. A stop ends it between batches (finished false).
    // Then it thins what is older than a day to one row an hour: in each UTC clock hour each
    // table keeps its last row (the model table its last batch), so the latest stay. An hour
    // already thinned costs a look-up, no write. `days` of 0 or less keeps everything.
    PruneResult prune_snapshots(int days, std::stop_token stop = {},
                                std::chrono::milliseconds hold = std::chrono::milliseconds(30));

    // The reason the last fill-in of past days failed, until one succeeds. The screens read
    // it from memory. Setting it also keeps it in a small file beside the store (removed
    // again by a success), so that the next process tries again and shows it: day_state()
    // reads that file back. A file that cannot be written or removed changes only that.
    std::optional<std::string> backfill_failure() const;
    void set_backfill_failure(std::optional<std::string> reason);
    // The file beside the store that holds the reason: cache.db.backfill-failed.
    std::filesystem::path backfill_failure_path() const;
    // Deletes every row of the four tables; ids keep counting up from where they were.
    std::int64_t clear();
    // The copy clear_with_backup() leaves: cache.db.bak beside the store.
    std::filesystem::path backup_path() const;
    // clear(), recoverable: first the whole store is copied to backup_path() (SQLite's online
    // backup, into a file of mode 0600 from its creation under a temporary name beside it,
    // then renamed over an older copy), and only then are the rows deleted. The write lock is
    // held from before the copy to the end, so no row of another process lands between the
    // two. A copy that fails deletes nothing and throws StorageError with the reason; a stop
    // or interrupt() ends the copy with Cancelled, deleting nothing and leaving no file.
    ClearResult clear_with_backup(std::stop_token stop = {});

    // While one lives, the reads of the store share one read transaction: they see one state
    // of the file, and SQLite takes its lock and looks for a hot journal and a WAL once instead
    // of at each statement. For a run of reads on one thread with no write of this store in
    // between (a write would fail); other processes' writers wait for its end, so it should
    // last no longer than the reads. Its end (also by an exception) ends the transaction.
    class Reading {
      public:
        explicit Reading(Storage& storage);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

      private:
        Storage& storage_;
    };

    // Closes the connection; later calls throw StorageError. Safe to call twice.
    void close();
    // For quitting: ends a call that waits for another process's lock at once, and makes
    // every later call throw Cancelled; a snapshot whose first part is in goes on to its end
    // unless it has to wait for a lock. Safe from any thread.
    void interrupt();

    // For a command that reads each page once (an export): SQLite's page cache keeps at most
    // `pages` pages and reuses their memory, where it would take new memory for each page read.
    void read_pages_once(int pages = 16);

  private:
    void create_schema();
    std::int64_t delete_all_rows();  // in the caller's transaction
    // Whether another process (or this one) left the note of a failed fill-in beside the
    // store; takes its reason over, or forgets this one's when the note is gone.
    bool read_backfill_failure();
    void write_backup(const std::filesystem::path& target);

    void insert_consumption(const Consumption& item);
    void insert_metrics(const Metrics& metrics);
    void insert_model_metrics(const std::vector<ModelMetrics>& models);
    void insert_history(const HistoryPoint& point);
    std::optional<std::int64_t> first_id_at_or_after(std::string_view table,
                                                     const std::string& created_at);
    std::int64_t prune_table(std::string_view table, std::int64_t below_id,
                             std::chrono::milliseconds hold, std::stop_token& stop,
                             PruneResult& result, std::int64_t& batch);
    // The id ranges [first, second) of the rows written before `before` (an hour's start)
    // that are not the last of their clock hour (in model_metrics: of its last batch).
    std::vector<std::pair<std::int64_t, std::int64_t>> thinning_ranges(std::string_view table,
                                                                       const std::string& before,
                                                                       std::stop_token& stop);
    std::int64_t delete_ranges(std::string_view table,
                               const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                               std::chrono::milliseconds hold, std::stop_token& stop,
                               PruneResult& result, std::int64_t& batch);

    std::filesystem::path path_;
    Clock clock_;
    std::mutex mutex_;  // the connection and everything done with it
    // Never null; interrupt() reaches it while another thread holds mutex_ for a long wait.
    std::unique_ptr<detail::SqliteConnection> connection_;
    mutable std::mutex note_mutex_;  // backfill_failure_
    std::optional<std::string> backfill_failure_;
};

}  // namespace korvanta
