#include "core/store/sqlite_errors.hpp"

#include <sqlite3.h>

#include "core/files/syserror.hpp"

namespace korvanta {

namespace {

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

std::string sqlite_error_text(sqlite3* db) {
    return sqlite_error_text(sqlite3_extended_errcode(db), sqlite3_system_errno(db),
                             sqlite3_errmsg(db));
}

}  // namespace detail

}  // namespace korvanta
