#include "cli/cli.hpp"

#include <unistd.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "cli/check_command.hpp"
#include "cli/config_command.hpp"
#include "cli/doctor_command.hpp"
#include "cli/export_command.hpp"
#include "cli/prompt.hpp"
#include "cli/run_command.hpp"
#include "cli/status_command.hpp"
#include "cli/usage.hpp"
#include "core/errors.hpp"
#include "core/files/console.hpp"
#include "core/files/fileio.hpp"
#include "core/files/syserror.hpp"
#include "core/services/refresh_child.hpp"

namespace korvanta::cli {

namespace {

constexpr std::string_view PROGRAM = "korvanta-ml-tui";
constexpr int EXIT_USAGE = 2;

int dispatch(int argc, char** argv) {
    // The dashboard's own child, for its requests (refresh_child.hpp): never a user's command,
    // so no help or usage error names it.
    if (argc == 2 && argv[1] == services::CHILD_COMMAND) {
        services::serve_child_request(STDIN_FILENO, STDOUT_FILENO);
    }
    CLI::App app{"TUI-приложение для отображения потребления ИИ-роутера Korvanta.",
                 std::string(PROGRAM)};
    localise(app);
    app.set_version_flag("--version", std::string(PROGRAM) + " " + KORVANTA_VERSION,
                         "Показать версию и выйти");
    app.require_subcommand(0, 1);
    ChoiceOptions choices;

    ConfigOptions config_options;
    CLI::App* config_cmd = app.add_subcommand(
        "config", "Настроить приложение (интерактивный мастер) или показать настройки.");
    config_cmd->add_flag("--path", config_options.path, "Показать пути к конфигурации и выйти");
    config_cmd->add_flag("--show", config_options.show, "Показать текущие настройки и выйти");
    config_cmd->add_flag("--non-interactive", config_options.non_interactive,
                         "Не запрашивать ввод (эквивалентно --show)");

    std::string fmt = "json";
    std::optional<std::filesystem::path> output;
    CLI::App* export_cmd =
        app.add_subcommand("export", "Экспортировать историю потребления в CSV/JSON.");
    choices.add(*export_cmd, "--format", fmt, {"csv", "json"}, "Формат экспорта");
    export_cmd
        ->add_option("--output,-o", output,
                     "Путь к файлу экспорта (по умолчанию history.csv/json в каталоге "
                     "данных)")
        ->type_name("PATH");

    StatusOptions status_options;
    CLI::App* status_cmd = app.add_subcommand(
        "status", "Показать последние данные о расходах: строкой, JSON или для Prometheus.");
    status_cmd->add_flag("--refresh", status_options.refresh,
                         "Сначала обновить данные из облака, как это делает дашборд");
    choices.add(*status_cmd, "--format", status_options.format,
                {"text", "json", "prometheus", "waybar", "tmux"}, "Формат вывода");
    status_cmd
        ->add_option("--output,-o", status_options.output,
                     "Записать в файл (целиком) вместо вывода")
        ->type_name("PATH");

    CheckOptions check_options;
    CLI::App* check_cmd = app.add_subcommand(
        "check", "Проверка для систем мониторинга: одна строка и код 0, 1, 2 или 3.");
    check_cmd->add_flag("--refresh", check_options.refresh,
                        "Сначала обновить данные из облака, как это делает дашборд");
    check_cmd
        ->add_option("--warning", check_options.warning,
                     "Порог предупреждения, % бюджета (по умолчанию 90)")
        ->type_name("PCT");
    check_cmd
        ->add_option("--critical", check_options.critical,
                     "Критический порог, % бюджета (по умолчанию 100)")
        ->type_name("PCT");
    check_cmd
        ->add_option("--max-age", check_options.max_age,
                     "Предельный возраст данных, минут (по умолчанию 30)")
        ->type_name("MIN");

    CLI::App* doctor_cmd =
        app.add_subcommand("doctor", "Проверить окружение (ОС, терминал, кодировку) и пути.");
    CLI::App* run_cmd = app.add_subcommand("run", "Запустить TUI-интерфейс (дашборд).");
    for (CLI::App* sub : {config_cmd, export_cmd, status_cmd, check_cmd, doctor_cmd, run_cmd}) {
        sub->group("Команды");
        // Added after the group defaults, so that it is listed with the other options.
        sub->set_help_flag("-h,--help", HELP_TEXT);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            // --help and --version
            return app.exit(error, std::cout, std::cerr);
        }
        const CLI::App* failing = &app;
        for (const CLI::App* sub : app.get_subcommands()) {
            failing = sub;
        }
        std::string usage = failing == &app ? app.help() : failing->help(std::string(PROGRAM));
        while (!usage.empty() && usage.back() == '\n') {
            usage.pop_back();
        }
        const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
        if (failing == check_cmd) {
            // A monitoring system reads one line and the convention's status for it.
            return check_usage_error(usage_error_text(error, app, choices, args));
        }
        eprintln("Ошибка: " + visible(usage_error_text(error, app, choices, args)) + "\n\n" +
                 usage);
        return EXIT_USAGE;
    }

    if (config_cmd->parsed()) {
        return config_command(config_options);
    }
    if (export_cmd->parsed()) {
        return export_command(fmt, output);
    }
    if (status_cmd->parsed()) {
        return status_command(status_options);
    }
    if (check_cmd->parsed()) {
        return check_command(check_options);
    }
    if (doctor_cmd->parsed()) {
        return doctor_command();
    }
    if (run_cmd->parsed()) {
        return run_command();
    }
    print(app.help());
    return 0;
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
