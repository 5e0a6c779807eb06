// The `export` command: the history of the store written where the user asks.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

#include <filesystem>
#include <optional>
#include <string>

#include "core/records/timestamp.hpp"

namespace korvanta::cli {

// The `export` command: writes history.<format> in the data directory, or `output`, from
// the history database at its default place (see write_output_file for what `output` may
// be), and prints "Экспортировано: <path>", on standard error when the export itself went
// to standard output.
// `clock` gives the "now" that the exported days end with.
// Returns the exit status; every failure is one line on standard error and status 1.
int export_command(const std::string& format, const std::optional<std::filesystem::path>& output,
                   const Clock& clock = &Timestamp::now_utc);

}  // namespace korvanta::cli
