#include "core/store/storage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <random>
#include <system_error>

#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/errors.hpp"
#include "core/files/fileio.hpp"
#include "core/files/syserror.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/tables.hpp"

namespace korvanta {

namespace fs = std::filesystem;

using detail::cutoff_text;
using detail::sqlite_file_name;
using detail::Statement;
using detail::StopDuring;
using detail::TABLES;
using detail::timestamp_text;
using detail::Transaction;

namespace {

// A stored timestamp text. Every reader of the store (the dashboard, `status`, the history
// screen) works with it in UTC, so a text that names no instant a timestamp holds there
// (9999-12-31T23:00:00-05:00 is in year 10000) is refused here, for all of them alike, with
// the text itself in the message.
Timestamp stored_timestamp(std::string_view text) {
    const Timestamp timestamp = parse_iso_dt(text);
    if (timestamp.offset_seconds() == 0) {
        return timestamp;  // the program's own layout: already UTC
    }
    try {
        timestamp.to_utc();
    } catch (const InvalidValue&) {
        throw InvalidValue("Некорректная дата: " + quoted_literal(text));
    }
    return timestamp;
}

// A history row's six columns as ?1..?6: timestamp, amount and the four token counts.
void bind_history(Statement& statement, const HistoryPoint& point) {
    const TokenUsage& tokens = point.tokens();
    statement.bind(1, timestamp_text(point.timestamp()));
    statement.bind(2, point.amount_rub().to_string());
    statement.bind(3, tokens.input_tokens());
    statement.bind(4, tokens.output_tokens());
    statement.bind(5, tokens.cache_read_tokens());
    statement.bind(6, tokens.cache_write_tokens());
}

}  // namespace

namespace detail {

std::string timestamp_text(const Timestamp& t) {
    return t.to_utc().to_string();
}

std::string cutoff_text(const Timestamp& now, int days) {
    using namespace std::chrono;
    constexpr std::int64_t LIMIT_DAYS = 3'000'000;  // well past year 9999 either way
    if (days > LIMIT_DAYS) {
        return "";
    }
    if (days < -LIMIT_DAYS) {
        return "~";
    }
    const SysMicros cutoff = now.to_sys() - microseconds{std::int64_t{days} * 86'400'000'000};
    const auto year = int(year_month_day{floor<std::chrono::days>(cutoff)}.year());
    if (year < 1) {
        return "";
    }
    if (year > 9999) {
        return "~";
    }
    return Timestamp::from_sys(cutoff, 0).to_string();
}

}  // namespace detail

fs::path default_db_path() {
    return data_dir() / "cache.db";
}
Storage::Storage(std::optional<fs::path> path, Clock clock, LockWait wait)
    : path_(path ? std::move(*path) : default_db_path()),
      clock_(std::move(clock)),
      connection_(std::make_unique<detail::SqliteConnection>(path_, std::move(wait))) {
    const fs::path dir = path_.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            throw StorageError("Не удалось создать каталог " + path_text(dir) + ": " +
                               system_error_text(ec.value()));
        }
    }
    connection_->open();
    try {
        create_schema();
    } catch (...) {
        connection_->close();
        throw;
    }
}

void Storage::take_cache_pages_singly() {
    static_cast<void>(sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0));
}

Storage::~Storage() {
    close();
}

void Storage::close() {
    std::lock_guard lock(mutex_);
    connection_->close();
}

void Storage::read_pages_once(int pages) {
    std::lock_guard lock(mutex_);
    const std::string pragma = "PRAGMA cache_size = " + std::to_string(pages);
    if (sqlite3_exec(connection_->handle(), pragma.c_str(), nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        connection_->fail("");
    }
}

void Storage::interrupt() {
    connection_->interrupt();
}

Storage::Reading::Reading(Storage& storage) : storage_(storage) {
    std::lock_guard lock(storage_.mutex_);
    // Deferred: no lock is taken until the first read, which waits for other processes' locks
    // as any read does.
    if (sqlite3_exec(storage_.connection_->handle(), "BEGIN", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        storage_.connection_->fail("");
    }
}

Storage::Reading::~Reading() {
    std::lock_guard lock(storage_.mutex_);
    try {
        sqlite3* db = storage_.connection_->handle();
        // A read transaction has nothing to write: COMMIT only lets the lock go, and a
        // ROLLBACK after a failed one leaves the connection out of the transaction whatever
        // happened.
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK &&
            sqlite3_get_autocommit(db) == 0) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    } catch (...) {
        // Closed or interrupted (Cancelled): the connection's end ends the transaction.
    }
}

void Storage::create_schema() {
    connection_->set_opening(true);
    // Looking the tables up makes SQLite read the file's header and schema now (under one
    // read lock, taken and let go by the first lookup), so a file that is not a database is
    // reported on opening and not on the first refresh. Nothing is written when the tables
    // are all there. A lookup parses and runs no statement, which a one-shot command feels.
    bool complete = true;
    for (const std::string_view table : TABLES) {
        const int rc =
            sqlite3_table_column_metadata(connection_->handle(), "main", std::string(table).c_str(),
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (rc == SQLITE_ERROR) {
            // No such table; any other failure the schema's creation meets again below.
            complete = false;
            break;
        }
        if (rc != SQLITE_OK) {
            connection_->fail("");
        }
    }
    if (complete) {
        connection_->set_opening(false);
        return;
    }
    // Another process may be creating them right now: the IMMEDIATE transaction waits for
    // it, and IF NOT EXISTS then finds its tables.
    Transaction transaction(*connection_, "");
    if (sqlite3_exec(connection_->handle(), std::string(SCHEMA).c_str(), nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
        connection_->fail("");
    }
    transaction.commit();
    connection_->set_opening(false);
}

void Storage::insert_consumption(const Consumption& item) {
    Statement insert(*connection_, "consumption_snapshots",
                     "INSERT INTO consumption_snapshots (created_at, period, amount_rub, "
                     "input_tokens, output_tokens, cache_read_tokens, cache_write_tokens) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, timestamp_text(clock_()));
    insert.bind(2, timestamp_text(item.period()));
    insert.bind(3, item.amount_rub().to_string());
    insert.bind(4, item.input_tokens());
    insert.bind(5, item.output_tokens());
    insert.bind(6, item.cache_read_tokens());
    insert.bind(7, item.cache_write_tokens());
    Transaction transaction(*connection_, "consumption_snapshots");
    insert.run();
    transaction.commit();
}

void Storage::insert_metrics(const Metrics& metrics) {
    Statement insert(*connection_, "metrics_snapshots",
                     "INSERT INTO metrics_snapshots (created_at, availability_pct, avg_ttft_ms, "
                     "input_tokens, output_tokens, cache_read_tokens, cache_write_tokens) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, timestamp_text(clock_()));
    insert.bind(2, metrics.availability_pct());
    insert.bind(3, metrics.avg_ttft_ms());
    insert.bind(4, metrics.input_tokens());
    insert.bind(5, metrics.output_tokens());
    insert.bind(6, metrics.cache_read_tokens());
    insert.bind(7, metrics.cache_write_tokens());
    Transaction transaction(*connection_, "metrics_snapshots");
    insert.run();
    transaction.commit();
}

void Storage::insert_model_metrics(const std::vector<ModelMetrics>& models) {
    if (models.empty()) {
        return;
    }
    Statement insert(*connection_, "model_metrics",
                     "INSERT INTO model_metrics (created_at, model_id, model_name, "
                     "availability_pct, avg_ttft_ms, input_tokens, output_tokens, "
                     "cache_read_tokens, cache_write_tokens) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    const std::string created_at = timestamp_text(clock_());
    Transaction transaction(*connection_, "model_metrics");
    for (const ModelMetrics& model : models) {
        insert.reset();
        insert.bind(1, created_at);
        insert.bind(2, model.model_id());
        insert.bind(3, model.model_name());
        insert.bind(4, model.availability_pct());
        insert.bind(5, model.avg_ttft_ms());
        insert.bind(6, model.input_tokens());
        insert.bind(7, model.output_tokens());
        insert.bind(8, model.cache_read_tokens());
        insert.bind(9, model.cache_write_tokens());
        insert.run();
    }
    transaction.commit();
}

void Storage::insert_history(const HistoryPoint& point) {
    // OR REPLACE deletes the row of the same timestamp and inserts the new one whole.
    Statement insert(*connection_, "history",
                     "INSERT OR REPLACE INTO history (timestamp, amount_rub, input_tokens, "
                     "output_tokens, cache_read_tokens, cache_write_tokens) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    bind_history(insert, point);
    Transaction transaction(*connection_, "history");
    insert.run();
    transaction.commit();
}

void Storage::save_consumption(const Consumption& item) {
    std::lock_guard lock(mutex_);
    insert_consumption(item);
}

void Storage::save_metrics(const Metrics& metrics) {
    std::lock_guard lock(mutex_);
    insert_metrics(metrics);
}

void Storage::save_model_metrics(const std::vector<ModelMetrics>& models) {
    std::lock_guard lock(mutex_);
    insert_model_metrics(models);
}

void Storage::save_history(const HistoryPoint& point) {
    std::lock_guard lock(mutex_);
    insert_history(point);
}

void Storage::save_snapshot(const Snapshot& snapshot, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) {
        throw Cancelled{};
    }
    // While another process holds the file, a stop still ends the wait for the first part;
    // once a part is in, the snapshot is finished: neither a stop nor quitting cuts it short
    // (quitting only ends a wait for a lock).
    std::optional<StopDuring> stoppable(std::in_place, *connection_, std::move(stop));
    struct Finishing {
        detail::SqliteConnection& connection;
        ~Finishing() { connection.set_finishing(false); }
    } finishing{*connection_};
    const auto written = [&] {
        stoppable.reset();
        connection_->set_finishing(true);
    };
    if (snapshot.consumption) {
        insert_consumption(*snapshot.consumption);
        written();
    }
    if (snapshot.metrics) {
        insert_metrics(*snapshot.metrics);
        written();
    }
    if (snapshot.models && !snapshot.models->empty()) {
        insert_model_metrics(*snapshot.models);
        written();
    }
    if (snapshot.history_point) {
        insert_history(*snapshot.history_point);
    }
}

std::optional<Consumption> Storage::get_latest_consumption(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    const StopDuring stoppable(*connection_, std::move(stop));
    Statement select(*connection_, "consumption_snapshots",
                     "SELECT period, amount_rub, input_tokens, output_tokens, cache_read_tokens, "
                     "cache_write_tokens FROM consumption_snapshots ORDER BY id DESC LIMIT 1");
    if (!select.step()) {
        return std::nullopt;
    }
    return select.read([](const Statement& row) {
        return Consumption({.input_tokens = row.integer(2),
                            .output_tokens = row.integer(3),
                            .cache_read_tokens = row.integer(4),
                            .cache_write_tokens = row.integer(5),
                            .period = stored_timestamp(row.text(0)),
                            .amount_rub = Decimal::parse(row.text(1))});
    });
}

std::optional<Metrics> Storage::get_latest_metrics() {
    std::lock_guard lock(mutex_);
    Statement select(*connection_, "metrics_snapshots",
                     "SELECT availability_pct, avg_ttft_ms, input_tokens, output_tokens, "
                     "cache_read_tokens, cache_write_tokens FROM metrics_snapshots "
                     "ORDER BY id DESC LIMIT 1");
    if (!select.step()) {
        return std::nullopt;
    }
    return select.read([](const Statement& row) {
        return Metrics({.input_tokens = row.integer(2),
                        .output_tokens = row.integer(3),
                        .cache_read_tokens = row.integer(4),
                        .cache_write_tokens = row.integer(5),
                        .availability_pct = row.real(0),
                        .avg_ttft_ms = row.real(1)});
    });
}

std::vector<ModelMetrics> Storage::get_latest_model_metrics() {
    std::lock_guard lock(mutex_);
    // A batch is written in one transaction under one created_at, so the last batch holds
    // the last ids (as the last snapshot of the other tables does): it is read from the end
    // of the key back to its first row. Looking for the greatest created_at instead read
    // every row the store keeps, millions of them after a month of refreshes.
    Statement select(*connection_, "model_metrics",
                     "SELECT created_at, model_id, model_name, availability_pct, avg_ttft_ms, "
                     "input_tokens, output_tokens, cache_read_tokens, cache_write_tokens "
                     "FROM model_metrics ORDER BY id DESC");
    std::vector<ModelMetrics> models;
    std::string batch;
    while (select.step()) {
        connection_->stop_point();
        const std::string_view created_at =
            select.read([](const Statement& row) { return row.text_view(0); });
        if (models.empty()) {
            batch = created_at;
        } else if (created_at != batch) {
            break;
        }
        models.push_back(select.read([](const Statement& row) {
            return ModelMetrics({.input_tokens = row.integer(5),
                                 .output_tokens = row.integer(6),
                                 .cache_read_tokens = row.integer(7),
                                 .cache_write_tokens = row.integer(8),
                                 .availability_pct = row.real(3),
                                 .avg_ttft_ms = row.real(4),
                                 .model_id = row.text(1),
                                 .model_name = row.text(2)});
        }));
    }
    // By model id as SQLite orders text (byte by byte), rows of one id in the order written.
    std::reverse(models.begin(), models.end());
    std::stable_sort(
        models.begin(), models.end(),
        [](const ModelMetrics& a, const ModelMetrics& b) { return a.model_id() < b.model_id(); });
    return models;
}

std::vector<HistoryPoint> Storage::get_history(int days) {
    std::vector<HistoryPoint> points;
    each_history_point(days, [&](const HistoryPoint& point) { points.push_back(point); });
    return points;
}

void Storage::each_history_point(int days, const std::function<void(const HistoryPoint&)>& visit) {
    std::lock_guard lock(mutex_);
    Statement select(*connection_, "history",
                     "SELECT timestamp, amount_rub, input_tokens, output_tokens, "
                     "cache_read_tokens, cache_write_tokens FROM history "
                     "WHERE timestamp >= ?1 ORDER BY timestamp");
    select.bind(1, cutoff_text(clock_(), days));
    while (select.step()) {
        connection_->stop_point();
        visit(select.read([](const Statement& row) {
            const TokenUsage tokens(
                {row.integer(2), row.integer(3), row.integer(4), row.integer(5)});
            // The program writes zero counters exactly where it had none to write: a day
            // filled in from the bill, an offline or token-only refresh.
            const bool counted = !(tokens == TokenUsage());
            return HistoryPoint({.timestamp = stored_timestamp(row.text_view(0)),
                                 .amount_rub = Decimal::parse(row.text_view(1)),
                                 .tokens = tokens,
                                 .tokens_known = counted});
        }));
    }
}

DayState Storage::day_state(const Timestamp& now, int past_days, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    const StopDuring stoppable(*connection_, std::move(stop));
    const Timestamp today = now.to_utc().start_of_day();
    DayState state;
    {
        Statement latest(*connection_, "consumption_snapshots",
                         "SELECT created_at FROM consumption_snapshots ORDER BY id DESC LIMIT 1");
        if (latest.step()) {
            state.snapshot_today = latest.text(0) >= timestamp_text(today);
        }
    }
    Statement held(*connection_, "history",
                   "SELECT count(*) FROM history WHERE timestamp >= ?1 AND timestamp < ?2");
    held.bind(1, cutoff_text(today, past_days));
    held.bind(2, timestamp_text(today));
    if (held.step()) {
        state.past_days_held = int(held.integer(0));
    }
    state.backfill_failed = read_backfill_failure();
    return state;
}

namespace detail {

namespace {

std::string rows_by_id_sql(std::string_view table, std::string_view columns) {
    // Table names are our own constants; no outside text reaches this SQL.
    const std::string name(table);
    std::string sql = "SELECT id, created_at";
    if (!columns.empty()) {
        sql += ", ";
        sql += columns;
    }
    return sql + " FROM " + name + " WHERE id >= ?1 ORDER BY id LIMIT 1";
}

}  // namespace

RowsById::RowsById(SqliteConnection& connection, std::string_view table, std::string_view columns)
    : connection_(connection),
      table_(table),
      statement_(connection, table, rows_by_id_sql(table, columns)) {}

bool RowsById::at_or_after(std::int64_t id) {
    statement_.reset();
    statement_.bind(1, id);
    return statement_.step();
}

std::optional<std::int64_t> RowsById::first_at_or_after(std::string_view created_at,
                                                        std::int64_t from) {
    constexpr std::int64_t LAST = std::numeric_limits<std::int64_t>::max();
    before_.reset();
    // The bounds are ids, not rows: every row below lo is older than created_at, and the
    // first row at or after hi (`found`, none past the end) is not. The first row at or after
    // an id only moves up with the id, so narrowing [lo, hi] ends at the answer whatever the
    // gaps. lo steps past the older row read, which crosses a gap at once and leaves that row
    // the last one below lo; hi moves to the id probed, never to the row found (that one may
    // be hi's own row again when the probe lies in a gap).
    std::int64_t lo = from;
    std::int64_t hi = LAST;
    std::optional<std::int64_t> found;
    // Whether the first row at or after `probe` is older, moving the bound it shows.
    const auto older_at = [&](std::int64_t probe) {
        const bool row = at_or_after(probe);
        if (row && statement_.text_view(1) < created_at) {
            const std::int64_t at = id();
            before_ = at;
            if (at == LAST) {
                lo = hi = LAST;  // no id can follow it
                found.reset();
                return false;
            }
            // Past hi only when rows went meanwhile (another process's clean-up).
            lo = std::min(at + 1, hi);
            return true;
        }
        hi = probe;
        found = row ? std::optional(id()) : std::nullopt;
        if (found) {
            // Each row found that is not older is where a stop ends the search; one past every
            // row (an old store's clean-up) ends by itself, and its caller looks at the stop.
            connection_.stop_point();
        }
        return false;
    };
    if (!older_at(from)) {
        before_.reset();
        return found;  // the first row, or none in an empty table
    }
    // Probes that leap twice as far each time until one meets a row that is not older, or
    // none: the table's last id needs no statement of its own, and the rows searched cost two
    // steps per doubling.
    const auto ahead = [](std::int64_t id, std::int64_t by) {
        return id > LAST - by ? LAST : id + by;
    };
    std::int64_t leap = 0;
    while (lo < hi) {
        if (!older_at(ahead(lo, leap))) {
            break;
        }
        leap = leap > LAST / 2 ? LAST : std::max<std::int64_t>(1, leap * 2);
    }
    while (lo < hi) {
        // Halved as unsigned: the ids may span the whole range, negative ones too.
        older_at(lo + std::int64_t((std::uint64_t(hi) - std::uint64_t(lo)) / 2));
    }
    return found;
}

}  // namespace detail

std::optional<std::int64_t> Storage::first_id_at_or_after(std::string_view table,
                                                          const std::string& created_at) {
    return detail::RowsById(*connection_, table).first_at_or_after(created_at);
}

std::optional<StoredConsumption> Storage::consumption_near(const Timestamp& moment,
                                                           std::stop_token stop) {
    std::lock_guard lock(mutex_);
    const StopDuring stoppable(*connection_, std::move(stop));
    // The search itself ends within 128 steps, so one look at the stop before it does.
    connection_->stop_point();
    // One statement for the search and both rows read.
    detail::RowsById rows(*connection_, "consumption_snapshots",
                          "period, amount_rub, input_tokens, output_tokens, cache_read_tokens, "
                          "cache_write_tokens");
    const auto row_at = [&](std::int64_t id) {
        if (!rows.at_or_after(id)) {
            connection_->fail("consumption_snapshots", "строка пропала во время чтения");
        }
        return rows.row().read([](const Statement& row) {
            return StoredConsumption{stored_timestamp(row.text_view(1)),
                                     Consumption({.input_tokens = row.integer(4),
                                                  .output_tokens = row.integer(5),
                                                  .cache_read_tokens = row.integer(6),
                                                  .cache_write_tokens = row.integer(7),
                                                  .period = stored_timestamp(row.text_view(2)),
                                                  .amount_rub = Decimal::parse(row.text_view(3))})};
        });
    };
    const std::optional<std::int64_t> after = rows.first_at_or_after(timestamp_text(moment));
    // Without a later one, the one before is the last row.
    const std::optional<std::int64_t> before = rows.before_found();
    if (!after || !before) {
        if (!after && !before) {
            return std::nullopt;
        }
        return row_at(after ? *after : *before);
    }
    const StoredConsumption later = row_at(*after);
    const StoredConsumption earlier = row_at(*before);
    const auto distance = [&](const StoredConsumption& c) {
        const auto d = c.created_at.to_sys() - moment.to_sys();
        return d < d.zero() ? -d : d;
    };
    return distance(earlier) < distance(later) ? earlier : later;
}

void Storage::save_past_days(const std::vector<HistoryPoint>& points, const Timestamp& replace_from,
                             std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) {
        throw Cancelled{};
    }
    const StopDuring stoppable(*connection_, std::move(stop));
    // A held day keeps its row; from replace_from on only its amount follows the bill.
    Statement upsert(*connection_, "history",
                     "INSERT INTO history (timestamp, amount_rub, input_tokens, output_tokens, "
                     "cache_read_tokens, cache_write_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                     "ON CONFLICT(timestamp) DO UPDATE SET amount_rub = excluded.amount_rub "
                     "WHERE excluded.timestamp >= ?7");
    const std::string from = timestamp_text(replace_from);
    Transaction transaction(*connection_, "history");
    for (const HistoryPoint& point : points) {
        connection_
            ->stop_point();  // the transaction is rolled back: a stopped fill-in writes nothing
        upsert.reset();
        bind_history(upsert, point);
        upsert.bind(7, from);
        upsert.run();
    }
    transaction.commit();
}
std::int64_t Storage::delete_all_rows() {
    std::int64_t deleted = 0;
    for (const std::string_view table : TABLES) {
        // Table names are our own constants; no outside text reaches this SQL.
        Statement remove(*connection_, table, "DELETE FROM " + std::string(table));
        remove.run();
        deleted += connection_->changes();
    }
    return deleted;
}

std::int64_t Storage::clear() {
    std::lock_guard lock(mutex_);
    Transaction transaction(*connection_, "");
    const std::int64_t deleted = delete_all_rows();
    transaction.commit();
    return deleted;
}

fs::path Storage::backup_path() const {
    return fs::path(path_.string() + ".bak");
}

namespace {

// A connection of its own for the copy, closed on every way out.
struct CopyConnection {
    sqlite3* db = nullptr;
    CopyConnection() = default;
    CopyConnection(const CopyConnection&) = delete;
    CopyConnection& operator=(const CopyConnection&) = delete;
    ~CopyConnection() { sqlite3_close_v2(db); }
};

// The temporary file of a copy, removed unless it was renamed into place.
struct CopyTemp {
    fs::path path;
    bool kept = false;
    CopyTemp() = default;
    CopyTemp(const CopyTemp&) = delete;
    CopyTemp& operator=(const CopyTemp&) = delete;
    ~CopyTemp() {
        if (!kept && !path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

}  // namespace

// The copy is read through a second connection: SQLite's backup refuses a source connection
// that is inside a write transaction, and this one holds the write lock so that the copy and
// the delete see the same rows. Readers may share the file with a pending writer, so the
// second connection reads at once.
void Storage::write_backup(const fs::path& target) {
    const auto failed = [&](const std::string& reason) {
        throw StorageError("Копия базы данных " + path_text(target) + " не сохранена: " + reason);
    };
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    // What a copy cut short by a crash left. Copies are made only under the write lock,
    // which this connection holds, so none of them is in progress.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }

    CopyTemp temp;
    std::random_device random;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp.path = dir / (prefix + std::to_string(::getpid()) + "-" + std::to_string(random()));
        fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            const int error = errno;
            temp.path.clear();
            failed(system_error_text(error));
        }
    }
    if (fd < 0) {
        temp.path.clear();
        failed(system_error_text(EEXIST));
    }
    // Owner-only whatever the umask: the history is the user's own business.
    const int mode_rc = ::fchmod(fd, 0600);
    const int mode_error = errno;
    ::close(fd);
    if (mode_rc != 0) {
        failed(system_error_text(mode_error));
    }

    {
        CopyConnection source;
        CopyConnection copy;
        const auto sqlite_failed = [&](sqlite3* db, int rc) {
            failed(detail::sqlite_error_text(rc, db ? sqlite3_system_errno(db) : 0,
                                             db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        };
        detail::configure_sqlite();
        int rc = sqlite3_open_v2(sqlite_file_name(path_).c_str(), &source.db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            sqlite_failed(source.db, rc);
        }
        connection_->share_wait(source.db);
        rc = sqlite3_open_v2(sqlite_file_name(temp.path).c_str(), &copy.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            sqlite_failed(copy.db, rc);
        }
        // A copy cut short is thrown away, so it needs no journal; it is synced below.
        rc = sqlite3_exec(copy.db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", nullptr,
                          nullptr, nullptr);
        if (rc != SQLITE_OK) {
            sqlite_failed(copy.db, rc);
        }
        sqlite3_backup* backup = sqlite3_backup_init(copy.db, "main", source.db, "main");
        if (backup == nullptr) {
            sqlite_failed(copy.db, sqlite3_extended_errcode(copy.db));
        }
        // In steps, so that a stop or quitting ends a long copy between them.
        constexpr int PAGES_PER_STEP = 1024;
        do {
            try {
                connection_->stop_point();
            } catch (const Cancelled&) {
                sqlite3_backup_finish(backup);
                throw;
            }
            rc = sqlite3_backup_step(backup, PAGES_PER_STEP);
        } while (rc == SQLITE_OK);
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) {
            sqlite_failed(copy.db, rc);
        }
        rc = sqlite3_close(copy.db);
        if (rc != SQLITE_OK) {
            sqlite_failed(copy.db, rc);
        }
        copy.db = nullptr;
    }

    fd = ::open(temp.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        failed(system_error_text(error));
    }
    ::close(fd);
    if (::rename(temp.path.c_str(), target.c_str()) != 0) {
        failed(system_error_text(errno));
    }
    temp.kept = true;
    // The rename itself outlives a crash once the directory is synced.
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

ClearResult Storage::clear_with_backup(std::stop_token stop) {
    std::lock_guard lock(mutex_);
    const StopDuring stoppable(*connection_, std::move(stop));
    // The write lock before the copy: what the copy holds is exactly what the delete takes.
    Transaction transaction(*connection_, "");
    ClearResult result{.deleted = 0, .backup = backup_path()};
    write_backup(result.backup);
    result.deleted = delete_all_rows();
    transaction.commit();
    return result;
}

}  // namespace korvanta
