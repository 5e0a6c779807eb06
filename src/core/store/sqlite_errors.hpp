// What SQLite's failures say to the user.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <string>
#include <string_view>

struct sqlite3;

namespace korvanta {

namespace detail {
// The user's words for an SQLite result code (extended codes too), with the system's error
// number behind it (0 for none) and SQLite's own message, translated where it says which
// column or table.
std::string sqlite_error_text(int code, int os_error, std::string_view detail);

// The same for the last failure on a connection.
std::string sqlite_error_text(sqlite3* db);

}  // namespace detail

}  // namespace korvanta
