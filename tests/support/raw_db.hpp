// A second, plain connection to a history file: what another process or the sqlite3 tool sees.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvanta::test {

class RawDb {
  public:
    explicit RawDb(const std::filesystem::path& path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // A failed statement fails the test, naming the statement and SQLite's error.
    bool exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
            sqlite3_free(error);
            return false;
        }
        return true;
    }
    // Every row's columns joined by "|", rows joined by "\n"; the error's text when it fails.
    std::string query(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            return std::string("error: ") + sqlite3_errmsg(db_);
        }
        std::string out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            if (!out.empty()) {
                out += "\n";
            }
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                out += (i ? "|" : "") +
                       std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
        }
        sqlite3_finalize(stmt);
        return out;
    }
    std::int64_t count(const std::string& table) {
        return std::stoll(query("SELECT count(*) FROM " + table));
    }

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace korvanta::test
