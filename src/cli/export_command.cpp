/*
 * Exports the stored history as JSON or CSV and turns the outcome into an exit status: 0 once
 * written, 2 for an unknown format, 1 when anything throws. The format is checked before the store
 * is opened, so a mistyped one leaves the database alone.
 */
#include "cli/export_command.hpp"

#include <cstdio>

#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/files/fileio.hpp"
#include "core/files/syserror.hpp"
#include "core/services/export.hpp"
#include "core/store/storage.hpp"

namespace korvanta::cli {

namespace fs = std::filesystem;

int export_command(const std::string& format, const std::optional<fs::path>& output,
                   const Clock& clock) {
    try {
        if (format != "json" && format != "csv") {
            std::fprintf(stderr, "Ошибка: неизвестный формат экспорта %s (json или csv)\n",
                         visible(format).c_str());
            return 2;
        }
        // The format doubles as the file extension: "csv" without an output path gives history.csv
        // in the data directory.
        const fs::path path = output ? *output : data_dir() / ("history." + format);
        {
            // The inner block closes the store before success is reported; an export that throws
            // skips that report.
            Storage storage(std::nullopt, clock);
            storage.read_pages_once();
            if (format == "csv") {
                export_csv(storage, path);
            } else {
                export_json(storage, path);
            }
        }
        // Exported to standard output, the export is what a pipe reads there: the line that
        // says so goes beside it.
        std::FILE* report = output_descriptor(path) == 1 ? stderr : stdout;
        std::fprintf(report, "Экспортировано: %s\n", visible(path.string()).c_str());
        std::fflush(report);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Ошибка: %s\n", visible(error_text(e)).c_str());
    } catch (...) {
        std::fprintf(stderr, "Ошибка: экспорт прерван\n");
    }
    return 1;
}

}  // namespace korvanta::cli
