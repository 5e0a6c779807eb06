// The store's use of SQLite: prepared statements, transactions and the caller's stop during
// a call. For the files of the store only.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/store/storage.hpp"

namespace korvanta {

namespace detail {

inline constexpr std::array<std::string_view, 4> TABLES = {
    "consumption_snapshots", "metrics_snapshots", "model_metrics", "history"};

std::string timestamp_text(const Timestamp& t);
std::string cutoff_text(const Timestamp& now, int days);
std::string sqlite_file_name(const std::filesystem::path& path);

}  // namespace detail

using detail::timestamp_text;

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

}  // namespace korvanta
