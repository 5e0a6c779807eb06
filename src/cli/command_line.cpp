#include "cli/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "cli/usage.hpp"

namespace korvanta::cli {

namespace {

constexpr std::string_view PROGRAM = "korvanta-ml-tui";
constexpr int EXIT_USAGE = 2;

std::string version_text() {
    return std::string(PROGRAM) + " " + KORVANTA_VERSION;
}

struct CommandEntry {
    Command command;
    const char* name;
    const char* description;
};

// In the order the help lists them.
constexpr std::array COMMANDS{
    CommandEntry{Command::config, "config",
                 "Настроить приложение (интерактивный мастер) или показать настройки."},
    CommandEntry{Command::export_history, "export",
                 "Экспортировать историю потребления в CSV/JSON."},
    CommandEntry{Command::status, "status",
                 "Показать последние данные о расходах: строкой, JSON или для Prometheus."},
    CommandEntry{Command::check, "check",
                 "Проверка для систем мониторинга: одна строка и код 0, 1, 2 или 3."},
    CommandEntry{Command::doctor, "doctor",
                 "Проверить окружение (ОС, терминал, кодировку) и пути."},
    CommandEntry{Command::run, "run", "Запустить TUI-интерфейс (дашборд)."},
};

void add_options(CLI::App& sub, Command command, CommandLine& line, ChoiceOptions& choices) {
    switch (command) {
        case Command::config:
            sub.add_flag("--path", line.config.path, "Показать пути к конфигурации и выйти");
            sub.add_flag("--show", line.config.show, "Показать текущие настройки и выйти");
            sub.add_flag("--non-interactive", line.config.non_interactive,
                         "Не запрашивать ввод (эквивалентно --show)");
            break;
        case Command::export_history:
            choices.add(sub, "--format", line.export_format, {"csv", "json"}, "Формат экспорта");
            sub.add_option("--output,-o", line.export_output,
                           "Путь к файлу экспорта (по умолчанию history.csv/json в каталоге "
                           "данных)")
                ->type_name("PATH");
            break;
        case Command::status:
            sub.add_flag("--refresh", line.status.refresh,
                         "Сначала обновить данные из облака, как это делает дашборд");
            choices.add(sub, "--format", line.status.format,
                        {"text", "json", "prometheus", "waybar", "tmux"}, "Формат вывода");
            sub.add_option("--output,-o", line.status.output,
                           "Записать в файл (целиком) вместо вывода")
                ->type_name("PATH");
            break;
        case Command::check:
            sub.add_flag("--refresh", line.check.refresh,
                         "Сначала обновить данные из облака, как это делает дашборд");
            sub.add_option("--warning", line.check.warning,
                           "Порог предупреждения, % бюджета (по умолчанию 90)")
                ->type_name("PCT");
            sub.add_option("--critical", line.check.critical,
                           "Критический порог, % бюджета (по умолчанию 100)")
                ->type_name("PCT");
            sub.add_option("--max-age", line.check.max_age,
                           "Предельный возраст данных, минут (по умолчанию 30)")
                ->type_name("MIN");
            break;
        case Command::doctor:
        case Command::run:
        case Command::none:
            break;
    }
    sub.group("Команды");
    // Added after the group defaults, so that it is listed with the other options.
    sub.set_help_flag("-h,--help", HELP_TEXT);
}

// The command the lean parser builds alone, or `all` when only the full parser answers
// exactly. A command is told apart from an option's value only by the parser, so the line
// may name one command, in as many places as it likes, and no other: then the commands it
// does not name cannot change how the parser reads it, since none of their names is typed.
struct LeanChoice {
    bool all = false;
    const CommandEntry* only = nullptr;  // none: the line names no command
};

LeanChoice lean_choice(const std::vector<std::string>& args) {
    LeanChoice choice;
    for (const std::string& arg : args) {
        const auto* named = std::ranges::find_if(
            COMMANDS, [&](const CommandEntry& entry) { return arg == entry.name; });
        if (named == COMMANDS.end()) {
            continue;
        }
        if (choice.only != nullptr && choice.only != named) {
            return LeanChoice{.all = true};
        }
        choice.only = named;
    }
    return choice;
}

// Nothing when the lean parser cannot answer exactly as the full one.
std::optional<CommandLine> parse(int argc, const char* const* argv,
                                 const std::vector<std::string>& args, const LeanChoice& choice) {
    CommandLine line;
    line.lean = !choice.all;

    CLI::App app{"TUI-приложение для отображения потребления ИИ-роутера Korvanta.",
                 std::string(PROGRAM)};
    localise(app);
    app.set_version_flag("--version", version_text(), "Показать версию и выйти");
    app.require_subcommand(0, 1);
    ChoiceOptions choices;
    std::vector<std::pair<Command, const CLI::App*>> built;
    for (const CommandEntry& entry : COMMANDS) {
        if (choice.all || choice.only == &entry) {
            CLI::App* sub = app.add_subcommand(entry.name, entry.description);
            add_options(*sub, entry.command, line, choices);
            built.emplace_back(entry.command, sub);
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (line.lean && dynamic_cast<const CLI::CallForVersion*>(&error) == nullptr) {
            // Help and usage errors show the commands left out and read as the full
            // parser's; the version is the same text whatever was built.
            return std::nullopt;
        }
        if (error.get_exit_code() == 0) {
            // --help and --version
            std::ostringstream out;
            std::ostringstream unused;
            line.exit_status = app.exit(error, out, unused);
            line.out = out.str();
            return line;
        }
        const CLI::App* failing = &app;
        for (const CLI::App* sub : app.get_subcommands()) {
            failing = sub;
        }
        std::string usage = failing == &app ? app.help() : failing->help(std::string(PROGRAM));
        while (!usage.empty() && usage.back() == '\n') {
            usage.pop_back();
        }
        const std::string text = usage_error_text(error, app, choices, args);
        line.exit_status = EXIT_USAGE;
        if (failing->get_name() == "check") {
            // A monitoring system reads one line and the convention's status for it.
            line.check_usage_error = true;
            line.err = text;
        } else {
            line.err = "Ошибка: " + visible(text) + "\n\n" + usage;
        }
        return line;
    }

    for (const auto& [command, sub] : built) {
        if (sub->parsed()) {
            line.command = command;
            return line;
        }
    }
    if (line.lean) {
        // The help lists every command.
        return std::nullopt;
    }
    line.out = app.help();
    line.exit_status = 0;
    return line;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, ParserBuild build) {
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (build == ParserBuild::lean && args.size() == 1 && args[0] == "--version") {
        // As scripts and package checks ask for it, many times a day: the parser's answer
        // without the parser, which would build itself and throw to say it.
        CommandLine line;
        line.lean = true;
        line.exit_status = 0;
        line.out = version_text() + "\n";
        return line;
    }
    if (build == ParserBuild::lean) {
        const LeanChoice choice = lean_choice(args);
        if (!choice.all) {
            if (auto line = parse(argc, argv, args, choice)) {
                return *std::move(line);
            }
        }
    }
    // Anew, so that nothing of a lean parse's values remains.
    return *parse(argc, argv, args, LeanChoice{.all = true});
}

}  // namespace korvanta::cli
