#include "core/store/storage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/config/config.hpp"
#include "core/errors.hpp"
#include "core/files/fileio.hpp"
#include "core/files/syserror.hpp"

namespace korvanta {

namespace fs = std::filesystem;

namespace {

// The reason of a failed fill-in is one line of our own; anything longer is not ours.
constexpr std::size_t MAX_BACKFILL_NOTE = 4096;

constexpr std::array<std::string_view, 4> TABLES = {"consumption_snapshots", "metrics_snapshots",
                                                    "model_metrics", "history"};

// SQLite's own text about a file of another layout or a broken constraint, in the user's
// words; names of tables and columns stay as they are. Texts without a translation here are
// left out rather than shown in English.
std::string sqlite_detail(std::string_view detail) {
    const auto starts = [&](std::string_view prefix) { return detail.starts_with(prefix); };
    const auto rest = [&](std::string_view prefix) {
        return std::string(detail.substr(prefix.size()));
    };
    if (starts("no such column: ")) {
        return "нет столбца " + rest("no such column: ");
    }
    if (starts("no such table: ")) {
        return "нет таблицы " + rest("no such table: ");
    }
    if (starts("NOT NULL constraint failed: ")) {
        return "не заполнен столбец " + rest("NOT NULL constraint failed: ");
    }
    if (starts("UNIQUE constraint failed: ")) {
        return "повтор значения в столбце " + rest("UNIQUE constraint failed: ");
    }
    if (starts("table ")) {
        // "table T has no column named C", "table T has N columns but M values were supplied"
        const std::string_view tail = detail.substr(6);
        const std::size_t has = tail.find(" has ");
        if (has != std::string_view::npos) {
            const std::string table(tail.substr(0, has));
            const std::string_view what = tail.substr(has + 5);
            if (what.starts_with("no column named ")) {
                return "в таблице " + table + " нет столбца " +
                       std::string(what.substr(std::string_view("no column named ").size()));
            }
            if (what.find(" columns but ") != std::string_view::npos) {
                return "в таблице " + table + " другое число столбцов";
            }
        }
    }
    if (detail == "datatype mismatch") {
        return "тип значения не подходит столбцу";
    }
    return "";
}

std::string with_detail(std::string text, std::string_view detail) {
    const std::string russian = sqlite_detail(detail);
    return russian.empty() ? text : text + " (" + russian + ")";
}

}  // namespace

namespace detail {

std::string sqlite_error_text(int code, int os_error, std::string_view detail) {
    const auto with_system = [&](std::string text) {
        return os_error != 0 ? text + ": " + system_error_text(os_error) : text;
    };
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "база данных занята другим процессом";
        case SQLITE_NOTADB:
            return "файл не является базой данных SQLite";
        case SQLITE_CORRUPT:
            return "файл базы данных повреждён";
        case SQLITE_READONLY:
            return "база данных доступна только для чтения";
        case SQLITE_FULL:
            return "нет места на диске";
        case SQLITE_CANTOPEN:
            return os_error != 0 ? system_error_text(os_error) : "файл недоступен";
        case SQLITE_IOERR:
            return with_system("ошибка ввода-вывода");
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return "нет доступа";
        case SQLITE_NOMEM:
            return "недостаточно памяти";
        case SQLITE_TOOBIG:
            return "слишком большое значение";
        case SQLITE_INTERRUPT:
            return "операция прервана";
        case SQLITE_CONSTRAINT:
            return with_detail("нарушено ограничение таблицы", detail);
        case SQLITE_ERROR:
            // Our statements are fixed; what fails here is a file of another layout.
            return with_detail("структура базы данных не подходит", detail);
        default:
            return with_detail("ошибка SQLite " + std::to_string(code), detail);
    }
}

}  // namespace detail

namespace {

std::string sqlite_error_text(sqlite3* db) {
    return detail::sqlite_error_text(sqlite3_extended_errcode(db), sqlite3_system_errno(db),
                                     sqlite3_errmsg(db));
}

// A stored timestamp text. Every reader of the store (the dashboard, `status`, the history
// screen) works with it in UTC, so a text that names no instant a timestamp holds there
// (9999-12-31T23:00:00-05:00 is in year 10000) is refused here, for all of them alike, with
// the text itself in the message.
Timestamp stored_timestamp(const std::string& text) {
    const Timestamp timestamp = parse_iso_dt(text);
    try {
        timestamp.to_utc();
    } catch (const InvalidValue&) {
        throw InvalidValue("Некорректная дата: " + quoted_literal(text));
    }
    return timestamp;
}

// Stored timestamps are all UTC with the same layout, so that comparing their texts
// orders them by time.
std::string timestamp_text(const Timestamp& t) {
    return t.to_utc().to_string();
}

// Now minus `days` days as timestamp text. Far beyond the calendar's range the cutoff
// becomes a text below (or above) every timestamp text.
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

// This SQLite reads a name beginning with "file:" as a URI with options of its own; a relative
// path is anchored so that the name is only ever a file name.
std::string sqlite_file_name(const fs::path& path) {
    return (path.is_absolute() ? path : fs::path(".") / path).string();
}

}  // namespace

fs::path default_db_path() {
    return data_dir() / "cache.db";
}

// A prepared statement of the store's connection, finalised on every way out. Errors
// name the file and the table the statement works on.
class Storage::Statement {
  public:
    Statement(Storage& storage, std::string_view table, std::string_view sql)
        : storage_(storage), table_(table) {
        sqlite3* db = storage.connection();
        if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
            storage_.fail(table_);
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, std::string_view text) {
        check(sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT));
    }
    void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }
    void bind(int index, double value) { check(sqlite3_bind_double(stmt_, index, value)); }
    // A history row's six columns as ?1..?6: timestamp, amount and the four token counts.
    void bind_history(const HistoryPoint& point) {
        const TokenUsage& tokens = point.tokens();
        bind(1, timestamp_text(point.timestamp()));
        bind(2, point.amount_rub().to_string());
        bind(3, tokens.input_tokens());
        bind(4, tokens.output_tokens());
        bind(5, tokens.cache_read_tokens());
        bind(6, tokens.cache_write_tokens());
    }

    // True while there is a row to read.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        storage_.fail(table_);
    }
    void run() {
        while (step()) {
        }
    }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    // Readers of the current row. A value of the wrong kind (a file of another layout,
    // a row written by hand) is an error, never a silent zero.
    std::string text(int column) const {
        if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
            throw InvalidValue(column_name(column) + ": пустое значение (NULL)");
        }
        const unsigned char* value = sqlite3_column_text(stmt_, column);
        if (value == nullptr) {
            throw InvalidValue(column_name(column) + ": пустое значение (NULL)");
        }
        return {reinterpret_cast<const char*>(value),
                std::size_t(sqlite3_column_bytes(stmt_, column))};
    }
    std::int64_t integer(int column) const {
        if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
            throw InvalidValue(column_name(column) + ": ожидалось целое число");
        }
        return sqlite3_column_int64(stmt_, column);
    }
    double real(int column) const {
        const int type = sqlite3_column_type(stmt_, column);
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
            throw InvalidValue(column_name(column) + ": ожидалось число");
        }
        return sqlite3_column_double(stmt_, column);
    }

    // Turns a row that cannot become a record into an error naming the file and table.
    template <typename Build>
    auto read(Build&& build) const {
        try {
            return build(*this);
        } catch (const InvalidValue& e) {
            storage_.fail(table_, e.message());
        } catch (const ValidationError& e) {
            storage_.fail(table_, e.message());
        }
    }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) {
            storage_.fail(table_);
        }
    }
    std::string column_name(int column) const {
        const char* name = sqlite3_column_name(stmt_, column);
        return name ? name : "?";
    }

    Storage& storage_;
    std::string_view table_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE takes the write lock up front (waiting for it like any other lock),
// so a transaction never fails half-way for want of the lock. Rolled back unless committed.
class Storage::Transaction {
  public:
    Transaction(Storage& storage, std::string_view table) : storage_(storage), table_(table) {
        exec("BEGIN IMMEDIATE");
    }
    ~Transaction() {
        if (!done_) {
            sqlite3_exec(storage_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        exec("COMMIT");
        done_ = true;
    }

  private:
    void exec(const char* sql) {
        if (sqlite3_exec(storage_.connection(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            storage_.fail(table_);
        }
    }

    Storage& storage_;
    std::string_view table_;
    bool done_ = false;
};

// The caller's stop ends the lock waits of the calls made while this lives (mutex_ held).
class Storage::StopDuring {
  public:
    StopDuring(Storage& storage, std::stop_token stop) : storage_(storage) {
        storage_.call_stop_ = std::move(stop);
    }
    ~StopDuring() { storage_.call_stop_ = {}; }
    StopDuring(const StopDuring&) = delete;
    StopDuring& operator=(const StopDuring&) = delete;

  private:
    Storage& storage_;
};

Storage::Storage(std::optional<fs::path> path, Clock clock)
    : path_(path ? std::move(*path) : default_db_path()), clock_(std::move(clock)) {
    const fs::path dir = path_.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            throw StorageError("Не удалось создать каталог " + path_text(dir) + ": " +
                               system_error_text(ec.value()));
        }
    }
    const std::string name = sqlite_file_name(path_);
    // mutex_ already keeps every use of the connection to one thread at a time; SQLite's own
    // locking on each call (each column read, too) would only repeat it.
    const int rc =
        sqlite3_open_v2(name.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message =
            db_ ? sqlite_error_text(db_) : detail::sqlite_error_text(rc, 0, sqlite3_errstr(rc));
        sqlite3_close(db_);
        db_ = nullptr;
        throw StorageError("Не удалось открыть базу данных " + path_text(path_) + ": " + message);
    }
    // Before anything touches the file: creating the tables waits for other processes too.
    sqlite3_busy_handler(db_, &Storage::busy_wait, this);
    try {
        create_schema();
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Storage::~Storage() {
    close();
}

void Storage::close() {
    std::scoped_lock lock(mutex_, interrupt_mutex_);
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void Storage::interrupt() {
    // Only the waits are cut short: a statement under way is left to finish, so that a
    // snapshot begun before quitting is not cut in half. The program's statements are all
    // short; what could hold quitting up is another process's lock.
    std::lock_guard lock(interrupt_mutex_);
    interrupted_ = true;
    interrupt_cv_.notify_all();
}

// SQLite's own busy timeout sleeps where nothing can wake it; this one waits the same
// steps up to the same total, but interrupt() ends the wait at once.
int Storage::busy_wait(void* self, int attempts) {
    static constexpr std::array<int, 12> DELAYS = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr std::array<int, 12> TOTALS = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    auto& storage = *static_cast<Storage*>(self);
    int delay = 0;
    int prior = 0;
    if (attempts < int(DELAYS.size())) {
        delay = DELAYS[std::size_t(attempts)];
        prior = TOTALS[std::size_t(attempts)];
    } else {
        delay = DELAYS.back();
        prior = TOTALS.back() + delay * (attempts - int(DELAYS.size()) + 1);
    }
    if (prior + delay > BUSY_TIMEOUT_MS) {
        delay = BUSY_TIMEOUT_MS - prior;
        if (delay <= 0) {
            return 0;
        }
    }
    std::unique_lock lock(storage.interrupt_mutex_);
    const bool interrupted =
        storage.interrupt_cv_.wait_for(lock, storage.call_stop_, std::chrono::milliseconds(delay),
                                       [&] { return storage.interrupted_.load(); });
    return interrupted || storage.call_stop_.stop_requested() ? 0 : 1;
}

void Storage::stop_point() {
    if ((interrupted_ && !finishing_) || call_stop_.stop_requested()) {
        throw Cancelled{};
    }
}

sqlite3* Storage::connection() {
    if (interrupted_ && !finishing_) {
        throw Cancelled{};
    }
    if (!db_) {
        throw StorageError("База данных " + path_text(path_) + " закрыта");
    }
    return db_;
}

void Storage::fail(std::string_view table) {
    if (interrupted_ || call_stop_.stop_requested()) {
        throw Cancelled{};
    }
    fail(table, db_ ? sqlite_error_text(db_) : "нет соединения");
}

void Storage::fail(std::string_view table, std::string_view message) {
    std::string text =
        (opening_ ? "Не удалось открыть базу данных " : "Ошибка базы данных ") + path_text(path_);
    if (!table.empty()) {
        text += ", таблица " + std::string(table);
    }
    throw StorageError(text + ": " + std::string(message));
}

void Storage::create_schema() {
    opening_ = true;
    // Reading the table list makes SQLite read the file's header now, so a file that is
    // not a database is reported on opening and not on the first refresh. Nothing is
    // written when the tables are all there.
    {
        Statement list(*this, "",
                       "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                       "(?1, ?2, ?3, ?4)");
        for (std::size_t i = 0; i < TABLES.size(); ++i) {
            list.bind(int(i) + 1, TABLES[i]);
        }
        if (list.step() && list.integer(0) == std::int64_t(TABLES.size())) {
            opening_ = false;
            return;
        }
        // The statement ends here: a connection that still held its read lock while asking
        // for the write lock would fail at once, without waiting, when another process
        // creates the tables at the same moment.
    }
    // Another process may be creating them right now: the IMMEDIATE transaction waits for
    // it, and IF NOT EXISTS then finds its tables.
    Transaction transaction(*this, "");
    if (sqlite3_exec(db_, std::string(SCHEMA).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("");
    }
    transaction.commit();
    opening_ = false;
}

void Storage::insert_consumption(const Consumption& item) {
    Statement insert(*this, "consumption_snapshots",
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
    Transaction transaction(*this, "consumption_snapshots");
    insert.run();
    transaction.commit();
}

void Storage::insert_metrics(const Metrics& metrics) {
    Statement insert(*this, "metrics_snapshots",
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
    Transaction transaction(*this, "metrics_snapshots");
    insert.run();
    transaction.commit();
}

void Storage::insert_model_metrics(const std::vector<ModelMetrics>& models) {
    if (models.empty()) {
        return;
    }
    Statement insert(*this, "model_metrics",
                     "INSERT INTO model_metrics (created_at, model_id, model_name, "
                     "availability_pct, avg_ttft_ms, input_tokens, output_tokens, "
                     "cache_read_tokens, cache_write_tokens) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    const std::string created_at = timestamp_text(clock_());
    Transaction transaction(*this, "model_metrics");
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
    Statement insert(*this, "history",
                     "INSERT OR REPLACE INTO history (timestamp, amount_rub, input_tokens, "
                     "output_tokens, cache_read_tokens, cache_write_tokens) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind_history(point);
    Transaction transaction(*this, "history");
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
    std::optional<StopDuring> stoppable(std::in_place, *this, std::move(stop));
    struct Finishing {
        bool& flag;
        ~Finishing() { flag = false; }
    } finishing{finishing_};
    const auto written = [&] {
        stoppable.reset();
        finishing_ = true;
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
    const StopDuring stoppable(*this, std::move(stop));
    Statement select(*this, "consumption_snapshots",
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
    Statement select(*this, "metrics_snapshots",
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
    Statement select(*this, "model_metrics",
                     "SELECT model_id, model_name, availability_pct, avg_ttft_ms, input_tokens, "
                     "output_tokens, cache_read_tokens, cache_write_tokens FROM model_metrics "
                     "WHERE created_at = (SELECT max(created_at) FROM model_metrics) "
                     "ORDER BY model_id");
    std::vector<ModelMetrics> models;
    while (select.step()) {
        stop_point();
        models.push_back(select.read([](const Statement& row) {
            return ModelMetrics({.input_tokens = row.integer(4),
                                 .output_tokens = row.integer(5),
                                 .cache_read_tokens = row.integer(6),
                                 .cache_write_tokens = row.integer(7),
                                 .availability_pct = row.real(2),
                                 .avg_ttft_ms = row.real(3),
                                 .model_id = row.text(0),
                                 .model_name = row.text(1)});
        }));
    }
    return models;
}

std::vector<HistoryPoint> Storage::get_history(int days) {
    std::lock_guard lock(mutex_);
    Statement select(*this, "history",
                     "SELECT timestamp, amount_rub, input_tokens, output_tokens, "
                     "cache_read_tokens, cache_write_tokens FROM history "
                     "WHERE timestamp >= ?1 ORDER BY timestamp");
    select.bind(1, cutoff_text(clock_(), days));
    std::vector<HistoryPoint> points;
    while (select.step()) {
        stop_point();
        points.push_back(select.read([](const Statement& row) {
            const TokenUsage tokens(
                {row.integer(2), row.integer(3), row.integer(4), row.integer(5)});
            // The program writes zero counters exactly where it had none to write: a day
            // filled in from the bill, an offline or token-only refresh.
            const bool counted = !(tokens == TokenUsage());
            return HistoryPoint({.timestamp = stored_timestamp(row.text(0)),
                                 .amount_rub = Decimal::parse(row.text(1)),
                                 .tokens = tokens,
                                 .tokens_known = counted});
        }));
    }
    return points;
}

std::int64_t Storage::cleanup(int max_age_days) {
    std::lock_guard lock(mutex_);
    const std::string cutoff = cutoff_text(clock_(), max_age_days);
    Transaction transaction(*this, "");
    std::int64_t deleted = 0;
    for (const std::string_view table : TABLES) {
        const std::string column = table == "history" ? "timestamp" : "created_at";
        Statement remove(*this, table,
                         "DELETE FROM " + std::string(table) + " WHERE " + column + " < ?1");
        remove.bind(1, cutoff);
        remove.run();
        deleted += sqlite3_changes64(db_);
    }
    transaction.commit();
    return deleted;
}

DayState Storage::day_state(const Timestamp& now, int past_days, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    const StopDuring stoppable(*this, std::move(stop));
    const Timestamp today = now.to_utc().start_of_day();
    DayState state;
    {
        Statement latest(*this, "consumption_snapshots",
                         "SELECT created_at FROM consumption_snapshots ORDER BY id DESC LIMIT 1");
        if (latest.step()) {
            state.snapshot_today = latest.text(0) >= timestamp_text(today);
        }
    }
    Statement held(*this, "history",
                   "SELECT count(*) FROM history WHERE timestamp >= ?1 AND timestamp < ?2");
    held.bind(1, cutoff_text(today, past_days));
    held.bind(2, timestamp_text(today));
    if (held.step()) {
        state.past_days_held = int(held.integer(0));
    }
    // What another process left: its reason becomes this one's until a fill-in succeeds.
    std::optional<std::string> note;
    try {
        SmallFile file = read_small_file(backfill_failure_path(), MAX_BACKFILL_NOTE);
        if (file.status == SmallFile::Status::Read) {
            note = std::string(trim(sanitize_utf8(file.content)));
        } else if (file.status != SmallFile::Status::Missing) {
            note = "";
        }
    } catch (const std::system_error&) {
        note = "";  // there, but unreadable: due again all the same
    }
    state.backfill_failed = note.has_value();
    std::lock_guard note_lock(note_mutex_);
    if (note && !note->empty()) {
        backfill_failure_ = std::move(note);
    } else if (!note) {
        backfill_failure_.reset();
    }
    return state;
}

// The smallest id whose created_at is at or after the given text, by halving the id range.
// Writers take the time just before their transaction, so ids follow created_at but for
// a few milliseconds where two processes write at once; nothing here needs that precision.
std::optional<std::int64_t> Storage::first_id_at_or_after(std::string_view table,
                                                          const std::string& created_at) {
    const std::string name(table);
    // Two statements: SQLite walks the key straight to its end only for a lone min or max.
    const auto end = [&](std::string_view order) -> std::optional<std::int64_t> {
        Statement select(
            *this, table,
            "SELECT id FROM " + name + " ORDER BY id " + std::string(order) + " LIMIT 1");
        if (!select.step()) {
            return std::nullopt;
        }
        return select.integer(0);
    };
    const std::optional<std::int64_t> first = end("ASC");
    if (!first) {
        return std::nullopt;
    }
    std::int64_t lo = *first;
    std::int64_t hi = *end("DESC");
    Statement at(*this, table,
                 "SELECT id, created_at FROM " + name + " WHERE id >= ?1 ORDER BY id LIMIT 1");
    // The first row at or after an id; ids deleted by hand or by a clean-up leave gaps.
    const auto row_at = [&](std::int64_t id) {
        at.reset();
        at.bind(1, id);
        if (!at.step()) {
            fail(table, "строка пропала во время чтения");
        }
        return std::pair{at.integer(0), at.text(1)};
    };
    if (row_at(hi).second < created_at) {
        return std::nullopt;
    }
    // The bounds are ids, not rows: every row below lo is older than created_at, and the
    // first row at or after hi (`found`) is not. The first row at or after an id only moves
    // up with the id, so halving [lo, hi] ends at the answer whatever the gaps; lo steps past
    // the row read, which crosses a gap at once, and hi moves to the middle, never to the row
    // found (that one may be hi's own row again when the middle lies in a gap).
    std::int64_t found = hi;
    while (lo < hi) {
        stop_point();
        const std::int64_t mid = lo + (hi - lo) / 2;
        const auto [id, text] = row_at(mid);
        if (text < created_at) {
            // Past hi only when rows went meanwhile (another process's clean-up).
            lo = std::min(id + 1, hi);
        } else {
            hi = mid;
            found = id;
        }
    }
    return found;
}

std::optional<StoredConsumption> Storage::consumption_near(const Timestamp& moment,
                                                           std::stop_token stop) {
    std::lock_guard lock(mutex_);
    const StopDuring stoppable(*this, std::move(stop));
    const std::string target = timestamp_text(moment);
    const std::optional<std::int64_t> after = first_id_at_or_after("consumption_snapshots", target);
    const auto read_row = [&](std::string_view sql, std::optional<std::int64_t> id) {
        Statement select(*this, "consumption_snapshots", sql);
        if (id) {
            select.bind(1, *id);
        }
        std::optional<StoredConsumption> found;
        if (select.step()) {
            found = select.read([](const Statement& row) {
                return StoredConsumption{stored_timestamp(row.text(0)),
                                         Consumption({.input_tokens = row.integer(3),
                                                      .output_tokens = row.integer(4),
                                                      .cache_read_tokens = row.integer(5),
                                                      .cache_write_tokens = row.integer(6),
                                                      .period = stored_timestamp(row.text(1)),
                                                      .amount_rub = Decimal::parse(row.text(2))})};
            });
        }
        return found;
    };
    constexpr std::string_view COLUMNS =
        "SELECT created_at, period, amount_rub, input_tokens, output_tokens, cache_read_tokens, "
        "cache_write_tokens FROM consumption_snapshots ";
    std::optional<StoredConsumption> later;
    std::optional<StoredConsumption> earlier;
    if (after) {
        later = read_row(std::string(COLUMNS) + "WHERE id = ?1", after);
        earlier = read_row(std::string(COLUMNS) + "WHERE id < ?1 ORDER BY id DESC LIMIT 1", after);
    } else {
        earlier = read_row(std::string(COLUMNS) + "ORDER BY id DESC LIMIT 1", std::nullopt);
    }
    if (!later || !earlier) {
        return later ? later : earlier;
    }
    const auto distance = [&](const StoredConsumption& c) {
        const auto d = c.created_at.to_sys() - moment.to_sys();
        return d < d.zero() ? -d : d;
    };
    return distance(*earlier) < distance(*later) ? earlier : later;
}

void Storage::save_past_days(const std::vector<HistoryPoint>& points, const Timestamp& replace_from,
                             std::stop_token stop) {
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) {
        throw Cancelled{};
    }
    const StopDuring stoppable(*this, std::move(stop));
    // A held day keeps its row; from replace_from on only its amount follows the bill.
    Statement upsert(*this, "history",
                     "INSERT INTO history (timestamp, amount_rub, input_tokens, output_tokens, "
                     "cache_read_tokens, cache_write_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                     "ON CONFLICT(timestamp) DO UPDATE SET amount_rub = excluded.amount_rub "
                     "WHERE excluded.timestamp >= ?7");
    const std::string from = timestamp_text(replace_from);
    Transaction transaction(*this, "history");
    for (const HistoryPoint& point : points) {
        stop_point();  // the transaction is rolled back: a stopped fill-in writes nothing
        upsert.reset();
        upsert.bind_history(point);
        upsert.bind(7, from);
        upsert.run();
    }
    transaction.commit();
}

// One table's rows below `below_id`, oldest first, one batch per transaction. The batch
// grows while a transaction stays well under `hold` and shrinks when one comes near it.
std::int64_t Storage::prune_table(std::string_view table, std::int64_t below_id,
                                  std::chrono::milliseconds hold, std::stop_token& stop,
                                  PruneResult& result, std::int64_t& batch) {
    using clock = std::chrono::steady_clock;
    const std::string name(table);
    std::int64_t deleted = 0;
    for (;;) {
        if (stop.stop_requested()) {
            result.finished = false;
            return deleted;
        }
        std::chrono::microseconds held{0};
        std::int64_t changed = 0;
        {
            std::lock_guard lock(mutex_);
            const StopDuring stoppable(*this, stop);
            Statement remove(*this, table,
                             "DELETE FROM " + name + " WHERE id IN (SELECT id FROM " + name +
                                 " WHERE id < ?1 ORDER BY id LIMIT ?2)");
            remove.bind(1, below_id);
            remove.bind(2, batch);
            Transaction transaction(*this, table);
            const auto start = clock::now();
            remove.run();
            changed = sqlite3_changes64(db_);
            transaction.commit();
            held = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start);
        }
        deleted += changed;
        result.longest_hold = std::max(result.longest_hold, held);
        if (changed < batch) {
            return deleted;
        }
        // The commit's sync is a fixed part of every hold; the rows fill what it leaves.
        if (held < hold / 2) {
            batch = std::min<std::int64_t>(batch * 2, 200'000);
        } else if (held > hold * 9 / 10) {
            batch = std::max<std::int64_t>(batch * 2 / 3, 100);
        }
        // A writer of another process polls for the lock every few dozen milliseconds at
        // most; a pause as long as the hold leaves it as many chances as we take.
        const auto pause = std::max<std::chrono::microseconds>(held, std::chrono::milliseconds(5));
        std::unique_lock lock(interrupt_mutex_);
        interrupt_cv_.wait_for(lock, stop, pause, [&] { return interrupted_.load(); });
        if (interrupted_) {
            throw Cancelled{};
        }
    }
}

PruneResult Storage::prune_snapshots(int days, std::stop_token stop,
                                     std::chrono::milliseconds hold) {
    struct Target {
        std::string_view table;
        std::int64_t below_id;
    };
    std::vector<Target> targets;
    {
        std::lock_guard lock(mutex_);
        const StopDuring stoppable(*this, stop);
        const std::string cutoff = cutoff_text(clock_(), days);
        for (const std::string_view table : TABLES) {
            if (table == "history") {
                continue;
            }
            const std::string name(table);
            Statement last(*this, table,
                           "SELECT id, created_at FROM " + name + " ORDER BY id DESC LIMIT 1");
            if (!last.step()) {
                continue;
            }
            std::int64_t keep_from = last.integer(0);
            if (table == "model_metrics") {
                // The whole last batch stays: its rows share one created_at.
                const std::string batch_time = last.text(1);
                keep_from = first_id_at_or_after(table, batch_time).value_or(keep_from);
            }
            const std::int64_t young = first_id_at_or_after(table, cutoff).value_or(keep_from);
            targets.push_back({table, std::min(young, keep_from)});
        }
    }
    PruneResult result;
    std::int64_t batch = 1000;
    for (const Target& target : targets) {
        result.deleted += prune_table(target.table, target.below_id, hold, stop, result, batch);
        if (!result.finished) {
            break;
        }
    }
    return result;
}

std::optional<std::string> Storage::backfill_failure() const {
    std::lock_guard lock(note_mutex_);
    return backfill_failure_;
}

fs::path Storage::backfill_failure_path() const {
    return fs::path(path_.string() + ".backfill-failed");
}

void Storage::set_backfill_failure(std::optional<std::string> reason) {
    // Best effort: without the file, only another process's retry and line are lost.
    try {
        if (reason) {
            replace_file_whole(backfill_failure_path(), *reason + "\n");
        } else {
            std::error_code ignored;
            fs::remove(backfill_failure_path(), ignored);
        }
    } catch (const std::exception&) {
    }
    std::lock_guard lock(note_mutex_);
    backfill_failure_ = std::move(reason);
}

std::int64_t Storage::delete_all_rows() {
    std::int64_t deleted = 0;
    for (const std::string_view table : TABLES) {
        // Table names are our own constants; no outside text reaches this SQL.
        Statement remove(*this, table, "DELETE FROM " + std::string(table));
        remove.run();
        deleted += sqlite3_changes64(db_);
    }
    return deleted;
}

std::int64_t Storage::clear() {
    std::lock_guard lock(mutex_);
    Transaction transaction(*this, "");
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
        int rc = sqlite3_open_v2(sqlite_file_name(path_).c_str(), &source.db,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            sqlite_failed(source.db, rc);
        }
        sqlite3_busy_handler(source.db, &Storage::busy_wait, this);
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
                stop_point();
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
    const StopDuring stoppable(*this, std::move(stop));
    // The write lock before the copy: what the copy holds is exactly what the delete takes.
    Transaction transaction(*this, "");
    ClearResult result{.deleted = 0, .backup = backup_path()};
    write_backup(result.backup);
    result.deleted = delete_all_rows();
    transaction.commit();
    return result;
}

}  // namespace korvanta
