// Export of the daily history as JSON or CSV.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/models.hpp"
#include "core/records/timestamp.hpp"

namespace korvanta {

// A JSON array of one object per point (timestamp, amount_rub as text, the four token
// counts), indented by two blanks, no line break after the closing bracket; "[]" when empty.
std::string history_json(const std::vector<HistoryPoint>& points);

// RFC 4180 CSV: the header row, then one row per point; every row ends with CRLF.
std::string history_csv(const std::vector<HistoryPoint>& points);

// One CSV field, quoted only when it holds a comma, a double quote, CR or LF.
std::string csv_field(std::string_view value);

class Storage;

// The export covers the points of this many days that end with today.
inline constexpr int EXPORT_DAYS = 3650;

// The history of the store's last EXPORT_DAYS days, written to `path` by write_output_file
// (fileio.hpp), which refuses the store's database and its journals as targets; a failure to
// write is an OutputFileError.
void export_json(Storage& store, const std::filesystem::path& path);
void export_csv(Storage& store, const std::filesystem::path& path);

}  // namespace korvanta
