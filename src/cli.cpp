#include "cli.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "errors.hpp"
#include "export.hpp"
#include "platform.hpp"
#include "text.hpp"
#include "ui/app.hpp"

namespace korvanta::cli {

namespace {

constexpr std::string_view PROGRAM = "korvanta-ml-tui";
constexpr int EXIT_USAGE = 2;
constexpr const char* HELP_TEXT = "Показать эту справку и выйти";

// The user ended the input or pressed Ctrl-C at a prompt.
struct Aborted {};

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void println(std::string_view text) {
    print(text);
    std::fputc('\n', stdout);
}

void eprintln(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------- prompts

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) {
    interrupted = 1;
}

// While prompts are open, Ctrl-C interrupts the read instead of killing the process, so the
// terminal's echo is restored and the command ends like any other abort.
class InterruptGuard {
  public:
    InterruptGuard() {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: read() must return EINTR
        installed_ = sigaction(SIGINT, &action, &previous_) == 0;
    }
    ~InterruptGuard() {
        if (installed_) {
            sigaction(SIGINT, &previous_, nullptr);
        }
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

  private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

// Turns the terminal's echo off for the lifetime of the object, when `fd` is a terminal.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::isatty(fd_) == 0 || ::tcgetattr(fd_, &saved_) != 0) {
            return;
        }
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Input typed ahead was echoed already; dropping it keeps it out of the answer.
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) {
            ::tcsetattr(fd_, TCSANOW, &saved_);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return active_; }

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One line from standard input without its line end; Aborted at end of input or Ctrl-C.
// Reads byte by byte so that nothing beyond the line is taken from a shared input.
std::string read_answer() {
    std::string line;
    for (;;) {
        if (interrupted != 0) {
            throw Aborted{};
        }
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("Не удалось прочитать ввод: ") +
                                     std::strerror(errno));
        }
        if (got == 0) {
            if (line.empty()) {
                throw Aborted{};
            }
            break;
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// Asks for one value on the prompt's own line. An empty answer keeps `current`; any other
// answer is taken exactly as typed. Hidden input is not echoed and its current value is
// shown masked.
std::string prompt_str(std::string_view label, const std::string& current, bool hide_input = false,
                       std::string_view default_note = "(Enter — оставить)") {
    std::string shown = current.empty() ? "пусто" : hide_input ? mask_secret(current) : current;
    std::optional<EchoOff> echo_off;
    if (hide_input) {
        echo_off.emplace(STDIN_FILENO);
    }
    print(std::string(label) + " [" + visible(shown) + "] " + std::string(default_note) + ": ");
    std::fflush(stdout);
    std::string answer = read_answer();
    if (echo_off && echo_off->active()) {
        // The user's Enter was not echoed either.
        print("\n");
    }
    return answer.empty() ? current : answer;
}

// ---------------------------------------------------------------- config

std::string or_unset(const std::string& value, std::string_view unset = "(не задан)") {
    return value.empty() ? std::string(unset) : visible(value);
}

void print_config(const Settings& settings, const Credentials& credentials) {
    const auto line = [](std::string_view label, const std::string& value) {
        println(pad_right(label, 18) + value);
    };
    line("API base URL:", visible(settings.api_base_url));
    line("Identity URL:", visible(settings.identity_url));
    line("Refresh interval:", std::to_string(settings.refresh_interval) + " c");
    line("Router id:", or_unset(settings.router_id, "(не задан, будет выбран первый)"));
    if (!settings.region.empty()) {
        line("Region:", visible(settings.region));
    }
    line("Service user:", or_unset(credentials.service_user));
    line("Project id:", or_unset(credentials.project_id));
    line("Domain id:", or_unset(credentials.domain_id));
    line("Static token:", visible(mask_secret(credentials.static_token)));
    line("Password:", visible(mask_secret(credentials.password)));
}

void ask_refresh_interval(Settings& settings) {
    for (;;) {
        const std::string answer = prompt_str("Интервал обновления (сек, min 10)",
                                              std::to_string(settings.refresh_interval));
        const auto seconds = parse_whole_number(answer);
        if (!seconds) {
            println("Ошибка: введите целое число секунд");
            continue;
        }
        if (*seconds < MIN_REFRESH_INTERVAL) {
            println("Ошибка: интервал не может быть меньше 10 секунд");
            continue;
        }
        settings.refresh_interval = *seconds;
        return;
    }
}

int config(bool path, bool show, bool non_interactive) {
    if (path) {
        println("config dir: " + visible(config_dir().string()));
        println("data dir:   " + visible(data_dir().string()));
        return 0;
    }
    Settings settings = load_settings();
    Credentials credentials = load_credentials();
    if (show || non_interactive) {
        print_config(settings, credentials);
        return 0;
    }

    println("Настройка korvanta-ml-tui. Пустые значения сохраняют текущие.");
    {
        const InterruptGuard guard;
        settings.api_base_url = prompt_str("API base URL", settings.api_base_url);
        ask_refresh_interval(settings);
        settings.router_id = prompt_str("ID ИИ-роутера (необязательно)", settings.router_id);
        settings.region = prompt_str("Регион (необязательно)", settings.region);
        credentials.service_user = prompt_str("Сервисный пользователь", credentials.service_user);
        credentials.domain_id = prompt_str("Номер аккаунта (domain)", credentials.domain_id);
        credentials.project_id = prompt_str("ID проекта (ML)", credentials.project_id);
        credentials.password =
            prompt_str("Пароль сервисного пользователя", credentials.password, true);
        credentials.static_token =
            prompt_str("Статический токен (X-Token)", credentials.static_token, true);
    }
    save_settings(settings);
    save_credentials(credentials);
    println("Сохранено: " + visible(config_dir().string()));
    print_config(settings, credentials);
    return 0;
}

// ---------------------------------------------------------------- doctor

int doctor() {
    const PlatformInfo info = get_platform_info();
    println(pad_right("ОС:", 20) + visible(info.system));
    println(pad_right(RUNTIME_LABEL, 20) + visible(info.runtime_version));
    bool failed = false;
    for (const CheckResult& check : check_environment(info)) {
        failed = failed || !check.ok;
        println(std::string("[") + (check.ok ? "OK  " : "WARN") + "] " + check.name + ": " +
                visible(check.detail));
    }
    std::fflush(stdout);

    if (load_credentials().configured()) {
        println("[OK  ] token: настроен");
    } else {
        println("[WARN] token: не настроен — выполните: korvanta-ml-tui config");
    }
    println(pad_right("Config dir:", 20) + visible(config_dir().string()));
    println(pad_right("Data dir:", 20) + visible(data_dir().string()));
    return failed ? 1 : 0;
}

// ---------------------------------------------------------------- export and run

// The history export; the storage layer provides the writers.
int run_export(const std::string& fmt, const std::optional<std::string>& output) {
    std::optional<std::filesystem::path> path;
    if (output)
        path = std::filesystem::path(*output);
    return export_command(fmt, path);
}

// The full-screen dashboard. Failures to load the configuration or open the store throw
// before the terminal is touched; a stopping signal gives 128 + its number.
int run() {
    if (!load_credentials().configured()) {
        eprintln("Учётные данные не настроены. Выполните: korvanta-ml-tui config");
        return 1;
    }
    return ui::run_app();
}

// ---------------------------------------------------------------- the command group

void localise(CLI::App& app) {
    auto formatter = app.get_formatter();
    formatter->label("Usage", "Использование");
    formatter->label("OPTIONS", "ОПЦИИ");
    formatter->label("SUBCOMMAND", "КОМАНДА");
    formatter->label("SUBCOMMANDS", "КОМАНДЫ");
    formatter->label("REQUIRED", "ОБЯЗАТЕЛЬНО");
    app.option_defaults()->group("Опции");
    app.set_help_flag("-h,--help", HELP_TEXT);
}

int dispatch(int argc, char** argv) {
    CLI::App app{"TUI-приложение для отображения потребления ИИ-роутера Korvanta.",
                 std::string(PROGRAM)};
    localise(app);
    app.set_version_flag("--version", std::string(PROGRAM) + " " + KORVANTA_VERSION,
                         "Показать версию и выйти");
    app.require_subcommand(0, 1);

    bool path = false;
    bool show = false;
    bool non_interactive = false;
    CLI::App* config_cmd = app.add_subcommand(
        "config", "Настроить приложение (интерактивный мастер) или показать настройки.");
    config_cmd->add_flag("--path", path, "Показать пути к конфигурации и выйти");
    config_cmd->add_flag("--show", show, "Показать текущие настройки и выйти");
    config_cmd->add_flag("--non-interactive", non_interactive,
                         "Не запрашивать ввод (эквивалентно --show)");

    std::string fmt = "json";
    std::optional<std::string> output;
    CLI::App* export_cmd =
        app.add_subcommand("export", "Экспортировать историю потребления в CSV/JSON.");
    export_cmd->add_option("--format", fmt, "Формат экспорта")
        ->check(CLI::IsMember({"csv", "json"}))
        ->option_text("{csv,json}=json");
    export_cmd
        ->add_option("--output,-o", output,
                     "Путь к файлу экспорта (по умолчанию history.csv/json в каталоге "
                     "данных)")
        ->type_name("PATH");

    CLI::App* doctor_cmd =
        app.add_subcommand("doctor", "Проверить окружение (ОС, терминал, кодировку) и пути.");
    CLI::App* run_cmd = app.add_subcommand("run", "Запустить TUI-интерфейс (дашборд).");
    for (CLI::App* sub : {config_cmd, export_cmd, doctor_cmd, run_cmd}) {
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
        eprintln("Ошибка: " + visible(error.what()) + "\n\n" + usage);
        return EXIT_USAGE;
    }

    if (config_cmd->parsed()) {
        return config(path, show, non_interactive);
    }
    if (export_cmd->parsed()) {
        return run_export(fmt, output);
    }
    if (doctor_cmd->parsed()) {
        return doctor();
    }
    if (run_cmd->parsed()) {
        return run();
    }
    print(app.help());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int status = dispatch(argc, argv);
        // Output that never arrived (a full disk, a closed pipe) is a failure, not success.
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            eprintln("Ошибка: не удалось вывести результат: " + std::string(std::strerror(errno)));
            return 1;
        }
        return status;
    } catch (const Aborted&) {
        eprintln("\nПрервано.");
    } catch (const Cancelled&) {
        eprintln("\nПрервано.");
    } catch (const std::exception& error) {
        eprintln("Ошибка: " + visible(error.what()));
    } catch (...) {
        eprintln("Ошибка: непредвиденный сбой");
    }
    return 1;
}

}  // namespace korvanta::cli
