#include "cli/cli.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "base/text.hpp"
#include "cli/check_command.hpp"
#include "cli/command_line.hpp"
#include "cli/config_command.hpp"
#include "cli/doctor_command.hpp"
#include "cli/export_command.hpp"
#include "cli/prompt.hpp"
#include "cli/run_command.hpp"
#include "cli/status_command.hpp"
#include "core/errors.hpp"
#include "core/files/console.hpp"
#include "core/files/fileio.hpp"
#include "core/files/syserror.hpp"
#include "core/services/refresh_child.hpp"

namespace korvanta::cli {

namespace {

int dispatch(int argc, char** argv) {
    // The dashboard's own child, for its requests (refresh_child.hpp): never a user's command,
    // so no help or usage error names it.
    if (argc == 2 && argv[1] == services::CHILD_COMMAND) {
        services::serve_child_request(STDIN_FILENO, STDOUT_FILENO);
    }
    const CommandLine line = parse_command_line(argc, argv);
    if (line.check_usage_error) {
        return check_usage_error(line.err);
    }
    if (line.exit_status) {
        print(line.out);
        if (!line.err.empty()) {
            eprintln(line.err);
        }
        return *line.exit_status;
    }
    switch (line.command) {
        case Command::config:
            return config_command(line.config);
        case Command::export_history:
            return export_command(line.export_format, line.export_output);
        case Command::status:
            return status_command(line.status);
        case Command::check:
            return check_command(line.check);
        case Command::doctor:
            return doctor_command();
        case Command::run:
            return run_command();
        case Command::none:
            break;
    }
    // Every line without a command ends in the parser's answer.
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    ignore_file_size_signal();
    try {
        const int status = dispatch(argc, argv);
        // Output that never arrived (a full disk, a closed pipe) is a failure, not success.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            eprintln("Ошибка: не удалось вывести результат: " + system_error_text(errno));
            return 1;
        }
        return status;
    } catch (const Aborted& aborted) {
        eprintln("\nПрервано.");
        // A signal that ends the program ends it with the shell's status for that signal.
        if (aborted.signal != 0) {
            return 128 + aborted.signal;
        }
    } catch (const Cancelled&) {
        eprintln("\nПрервано.");
    } catch (const std::exception& error) {
        eprintln("Ошибка: " + visible(error_text(error)));
    } catch (...) {
        eprintln("Ошибка: непредвиденный сбой");
    }
    return 1;
}

}  // namespace korvanta::cli
