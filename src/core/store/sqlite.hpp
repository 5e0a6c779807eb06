// The store's use of SQLite: one connection with its wait for other processes' locks, prepared
// statements and transactions on it. For the files of the store only.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/store/sqlite_errors.hpp"
#include "core/store/storage.hpp"

namespace korvanta::detail {

// This SQLite reads a name beginning with "file:" as a URI with options of its own; a relative
// path is anchored so that the name is only ever a file name.
std::string sqlite_file_name(const std::filesystem::path& path);

// The library's process-wide settings, made before its first connection; safe from any thread
// and any number of times. Every connection of the store's files opens after it.
void configure_sqlite();

// One connection to the history file. Its waits for a lock held elsewhere end on interrupt()
// or on the stop of the call under way (StopDuring); its failures name the file. Not
// synchronised: the owner uses it from one thread at a time, but for interrupt().
class SqliteConnection {
  public:
    SqliteConnection(std::filesystem::path path, LockWait wait);
    ~SqliteConnection() { close(); }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Opens (and creates) the file; throws StorageError naming it.
    void open();
    // Safe to call twice; later calls throw StorageError.
    void close();
    const std::filesystem::path& path() const { return path_; }

    // The open connection, or throws (Cancelled once interrupted, but for a call being
    // finished).
    sqlite3* handle();
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    // Where a loop over the store looks up: Cancelled once the call's stop is requested or
    // the connection interrupted (a call being finished aside).
    void stop_point();
    [[noreturn]] void fail(std::string_view table);
    [[noreturn]] void fail(std::string_view table, std::string_view message);

    // Ends a wait for another process's lock at once, and makes every later call throw
    // Cancelled. Safe from any thread.
    void interrupt();
    // Waits for `pause` unless the stop or interrupt() comes first; Cancelled on the latter.
    void pause(std::chrono::microseconds pause, std::stop_token stop);
    // Another connection to the file (a copy's) waits for locks as this one does.
    void share_wait(sqlite3* other);

    // Errors while opening say so.
    void set_opening(bool opening) { opening_ = opening; }
    // A call that has begun writing: interrupt() lets it end.
    void set_finishing(bool finishing) { finishing_ = finishing; }

  private:
    friend class StopDuring;
    friend class Transaction;
    static int busy_wait(void* self, int attempts);

    std::filesystem::path path_;
    LockWait wait_;
    sqlite3* db_ = nullptr;
    bool opening_ = false;
    bool finishing_ = false;
    // interrupt() may come while another thread waits for a lock.
    std::mutex interrupt_mutex_;  // db_ against close(), and the wait
    std::condition_variable_any interrupt_cv_;
    std::atomic<bool> interrupted_{false};
    // The caller's stop, for the call under way: it ends a wait for a lock.
    std::stop_token call_stop_;
};

// A prepared statement of the connection, finalised on every way out. Errors
// name the file and the table the statement works on.
class Statement {
  public:
    Statement(SqliteConnection& connection, std::string_view table, std::string_view sql)
        : connection_(connection), table_(table) {
        sqlite3* db = connection.handle();
        if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
            connection_.fail(table_);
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
    // True while there is a row to read.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        connection_.fail(table_);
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
    std::string text(int column) const { return std::string(text_view(column)); }
    // Valid until the next step, reset or read of another kind from the column.
    std::string_view text_view(int column) const {
        // SQLite gives no text for NULL (nor when out of memory): no need to ask the type first.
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
            connection_.fail(table_, e.message());
        } catch (const ValidationError& e) {
            connection_.fail(table_, e.message());
        }
    }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) {
            connection_.fail(table_);
        }
    }
    std::string column_name(int column) const {
        const char* name = sqlite3_column_name(stmt_, column);
        return name ? name : "?";
    }

    SqliteConnection& connection_;
    std::string_view table_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE takes the write lock up front (waiting for it like any other lock),
// so a transaction never fails half-way for want of the lock. Rolled back unless committed.
class Transaction {
  public:
    Transaction(SqliteConnection& connection, std::string_view table)
        : connection_(connection), table_(table) {
        exec("BEGIN IMMEDIATE");
    }
    ~Transaction() {
        if (!done_) {
            sqlite3_exec(connection_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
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
        if (sqlite3_exec(connection_.handle(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            connection_.fail(table_);
        }
    }

    SqliteConnection& connection_;
    std::string_view table_;
    bool done_ = false;
};

// The caller's stop ends the lock waits of the calls made while this lives.
class StopDuring {
  public:
    StopDuring(SqliteConnection& connection, std::stop_token stop) : connection_(connection) {
        connection_.call_stop_ = std::move(stop);
    }
    ~StopDuring() { connection_.call_stop_ = {}; }
    StopDuring(const StopDuring&) = delete;
    StopDuring& operator=(const StopDuring&) = delete;

  private:
    SqliteConnection& connection_;
};

}  // namespace korvanta::detail
