#include "core/store/sqlite_errors.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

namespace korvanta {
namespace {

// The failures a test cannot easily bring about (a failing disk, a full one, a code of a
// later SQLite) in the words the user reads; the system's reason only where there is one.
TEST(SqliteErrorText, EveryCodeInTheUsersWords) {
    const struct {
        int code;
        int os_error;
        const char* detail;
        const char* expected;
    } cases[] = {
        {SQLITE_IOERR_WRITE, EIO, "disk I/O error", "ошибка ввода-вывода: ошибка ввода-вывода"},
        {SQLITE_IOERR_FSYNC, 0, "disk I/O error", "ошибка ввода-вывода"},
        {SQLITE_CANTOPEN, 0, "unable to open database file", "файл недоступен"},
        {SQLITE_FULL, ENOSPC, "database or disk is full", "нет места на диске"},
        {SQLITE_BUSY_SNAPSHOT, 0, "database is locked", "база данных занята другим процессом"},
        {SQLITE_CORRUPT_INDEX, 0, "database disk image is malformed", "файл базы данных повреждён"},
        {SQLITE_CONSTRAINT_NOTNULL, 0, "NOT NULL constraint failed: history.amount_rub",
         "нарушено ограничение таблицы (не заполнен столбец history.amount_rub)"},
        {SQLITE_ERROR, 0, "table history has 6 columns but 7 values were supplied",
         "структура базы данных не подходит (в таблице history другое число столбцов)"},
        {SQLITE_ERROR, 0, "something new in English", "структура базы данных не подходит"},
        {SQLITE_NOLFS, 0, "large file support is disabled", "ошибка SQLite 22"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::sqlite_error_text(c.code, c.os_error, c.detail), c.expected) << c.detail;
    }
}

}  // namespace
}  // namespace korvanta
