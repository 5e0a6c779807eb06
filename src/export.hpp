// Export of the daily history as JSON or CSV, and the `export` command built on it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.hpp"
#include "timestamp.hpp"

namespace korvanta {

// A JSON array of one object per point (timestamp, amount_rub as text, the four token
// counts), indented by two blanks, no line break after the closing bracket; "[]" when empty.
std::string history_json(const std::vector<HistoryPoint>& points);

// RFC 4180 CSV: the header row, then one row per point; every row ends with CRLF.
std::string history_csv(const std::vector<HistoryPoint>& points);

// One CSV field, quoted only when it holds a comma, a double quote, CR or LF.
std::string csv_field(std::string_view value);

// Writes `content` so that `path` holds either its old content or all of the new one.
// A regular file, or no file yet, is replaced by a temporary file written and synced in
// the same directory, then renamed over it; a symbolic link keeps pointing where it did
// and its target is replaced the same way. An existing file in a directory where no new
// file may be created is written in place instead (truncated, written, synced). Anything
// else (a terminal, a pipe, /dev/stdout) cannot be replaced and is written directly. The
// directory is never created. Throws StorageError naming the path.
void write_export_file(const std::filesystem::path& path, std::string_view content);

// The `export` command: writes history.<format> in the data directory, or `output`, from
// the history database at its default place, and prints "Экспортировано: <path>".
// `clock` gives the "now" that the exported days end with.
// Returns the exit status; every failure is one line on standard error and status 1.
int export_command(const std::string& format, const std::optional<std::filesystem::path>& output,
                   const std::function<Timestamp()>& clock = &Timestamp::now_utc);

}  // namespace korvanta
