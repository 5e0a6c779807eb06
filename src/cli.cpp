#include "cli.hpp"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "errors.hpp"
#include "export.hpp"
#include "fileio.hpp"
#include "platform.hpp"
#include "status.hpp"
#include "syserror.hpp"
#include "text.hpp"
#include "ui/app.hpp"

namespace korvanta::cli {

namespace {

constexpr std::string_view PROGRAM = "korvanta-ml-tui";
constexpr int EXIT_USAGE = 2;
constexpr const char* HELP_TEXT = "Показать эту справку и выйти";

// The user ended the input or pressed Ctrl-C at a prompt, or a signal that ends the program
// (SIGTERM, SIGHUP) arrived there; `signal` is that signal, 0 for the others.
struct Aborted {
    int signal = 0;
};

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

volatile std::sig_atomic_t caught_signal = 0;

extern "C" void on_prompt_signal(int signal) {
    caught_signal = signal;
}

// The signals that end the wizard at a prompt.
constexpr int PROMPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// While a PromptSignals is alive, the mask to wait for input with: the prompt signals are
// blocked everywhere else and let through only inside ppoll, so one that arrives between two
// reads is never lost. Null otherwise.
const sigset_t* prompt_wait_mask = nullptr;

// While prompts are open, Ctrl-C, SIGTERM and SIGHUP interrupt the wait for input instead of
// killing the process, so the terminal's echo is restored and the command ends like any other
// abort.
class PromptSignals {
  public:
    PromptSignals() {
        caught_signal = 0;
        struct sigaction action {};
        action.sa_handler = on_prompt_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigset_t block;
        sigemptyset(&block);
        for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i) {
            installed_[i] = sigaction(PROMPT_SIGNALS[i], &action, &previous_[i]) == 0;
            sigaddset(&block, PROMPT_SIGNALS[i]);
        }
        if (sigprocmask(SIG_BLOCK, &block, &saved_mask_) == 0) {
            prompt_wait_mask = &saved_mask_;
        }
    }
    ~PromptSignals() {
        // Unblocked while our handler is still in place: a signal that came after the last
        // read is caught here and seen by check_prompt_signal(), instead of killing the process.
        if (prompt_wait_mask != nullptr) {
            sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
            prompt_wait_mask = nullptr;
        }
        for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i) {
            if (installed_[i]) {
                sigaction(PROMPT_SIGNALS[i], &previous_[i], nullptr);
            }
        }
    }
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;

  private:
    struct sigaction previous_[std::size(PROMPT_SIGNALS)]{};
    bool installed_[std::size(PROMPT_SIGNALS)] = {};
    sigset_t saved_mask_{};
};

// Ends the wizard when a prompt signal has arrived. Ctrl-C ends it like the end of input.
void check_prompt_signal() {
    const int signal = caught_signal;
    if (signal != 0) {
        throw Aborted{signal == SIGINT ? 0 : signal};
    }
}

// Waits until standard input can be read, or a prompt signal arrives.
void wait_for_input() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (;;) {
        check_prompt_signal();
        const int ready = prompt_wait_mask != nullptr
                              ? ::ppoll(&input, 1, nullptr, prompt_wait_mask)
                              : ::poll(&input, 1, -1);
        if (ready > 0) {
            return;
        }
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("Не удалось прочитать ввод: ") +
                                     std::strerror(errno));
        }
    }
}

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

// One line from standard input without its line end; Aborted at end of input or on a prompt
// signal. Reads byte by byte so that nothing beyond the line is taken from a shared input.
std::string read_answer() {
    std::string line;
    for (;;) {
        wait_for_input();
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            check_prompt_signal();  // a hang-up ends the terminal and the read together
            throw std::runtime_error("Не удалось прочитать ввод: " + system_error_text(errno));
        }
        if (got == 0) {
            check_prompt_signal();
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
// shown masked. A value that is not UTF-8 text could never be saved: the prompt says so and
// asks again.
std::string prompt_str(std::string_view label, const std::string& current, bool hide_input = false,
                       std::string_view default_note = "(Enter — оставить)") {
    const std::string shown = current.empty() ? "пусто"
                              : hide_input    ? mask_secret(current)
                                              : current;
    for (;;) {
        std::string answer;
        {
            std::optional<EchoOff> echo_off;
            if (hide_input) {
                echo_off.emplace(STDIN_FILENO);
            }
            print(std::string(label) + " [" + visible(shown) + "] " + std::string(default_note) +
                  ": ");
            std::fflush(stdout);
            answer = read_answer();
            if (echo_off && echo_off->active()) {
                // The user's Enter was not echoed either.
                print("\n");
            }
        }
        std::string value = answer.empty() ? current : std::move(answer);
        if (is_valid_utf8(value)) {
            return value;
        }
        println("Ошибка: значение должно быть текстом в UTF-8");
    }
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
    line("Snapshots kept:", settings.snapshot_retention_days == 0
                                ? std::string("все (0)")
                                : std::to_string(settings.snapshot_retention_days) + " дн.");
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
        const PromptSignals signals;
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
    check_prompt_signal();
    // Both records are checked before either file is written, so a failure writes neither.
    check_savable(settings, credentials);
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

// The text after `prefix` at the start of `text`, or nullopt.
std::optional<std::string> after(std::string_view text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    return std::string(text.substr(prefix.size()));
}

// `text` split once at the last `separator`, or nullopt when it does not occur.
std::optional<std::pair<std::string, std::string>> split_last(std::string_view text,
                                                              std::string_view separator) {
    const auto at = text.rfind(separator);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(text.substr(0, at)),
                     std::string(text.substr(at + separator.size()))};
}

// `text` split once at the first `separator`, or nullopt when it does not occur.
std::optional<std::pair<std::string, std::string>> split_first(std::string_view text,
                                                               std::string_view separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(text.substr(0, at)),
                     std::string(text.substr(at + separator.size()))};
}

// "{a,b}" as "a, b".
std::string choices_text(std::string_view set) {
    if (set.size() >= 2 && set.front() == '{' && set.back() == '}') {
        set = set.substr(1, set.size() - 2);
    }
    std::string out;
    for (const char c : set) {
        out += c == ',' ? std::string(", ") : std::string(1, c);
    }
    return out;
}

// Told by type: the name a parser error carries is not always its kind's (extra arguments
// carry the name of the command they were given to).
template <typename Kind>
bool is_kind(const CLI::ParseError& error) {
    return dynamic_cast<const Kind*>(&error) != nullptr;
}

// The parser's own texts are English; each kind of usage error gets ours, with what the user
// typed (the argument, the value, the allowed choices) kept after it. The forms matched here
// are the parser's, and a form not known falls back to the kind's text alone. `extras` are
// the arguments the parser could not place, in the order given.
std::string usage_error_text(const CLI::ParseError& error, const std::vector<std::string>& extras) {
    const std::string_view message = error.what();

    if (is_kind<CLI::ExtrasError>(error)) {
        // The parser's own text lists them in varying order; the list is in the order typed.
        std::string args;
        for (const auto& arg : extras) {
            args += (args.empty() ? "" : " ") + arg;
        }
        if (extras.empty()) {
            return "неожиданные аргументы";
        }
        return (extras.size() == 1 ? "неожиданный аргумент: " : "неожиданные аргументы: ") + args;
    }
    if (is_kind<CLI::ValidationError>(error)) {
        // "{option}: {value} not in {a,b}"
        if (auto named = split_first(message, ": ")) {
            if (auto set = split_last(named->second, " not in ")) {
                return "недопустимое значение " + named->first + ": " + set->first +
                       " (допустимо: " + choices_text(set->second) + ")";
            }
            return "недопустимое значение " + named->first;
        }
        return "недопустимое значение";
    }
    if (is_kind<CLI::ArgumentMismatch>(error)) {
        if (auto named = split_first(message, ": ")) {
            const std::string& option = named->first;
            const std::string& rest = named->second;
            if (auto counts = after(rest, "At Most ")) {
                if (auto parts = split_first(*counts, " required but received ")) {
                    return "слишком много значений " + option + ": допустимо " + parts->first +
                           ", получено " + parts->second;
                }
            }
            if (auto counts = after(rest, "At least ")) {
                if (auto parts = split_first(*counts, " required but received ")) {
                    return "слишком мало значений " + option + ": нужно не меньше " + parts->first +
                           ", получено " + parts->second;
                }
            }
            if (rest.find(" required ") != std::string::npos) {
                return "не указано значение " + option;
            }
        }
        // "Expected exactly|at least {n} arguments to {option}, got {m}"
        for (const auto& [prefix, words] :
             {std::pair{std::string_view("Expected exactly "), std::string_view("нужно ")},
              std::pair{std::string_view("Expected at least "),
                        std::string_view("нужно не меньше ")}}) {
            if (auto rest = after(message, prefix)) {
                if (auto count = split_first(*rest, " arguments to ")) {
                    if (auto option = split_last(count->second, ", got ")) {
                        return "неверное число значений " + option->first + ": " +
                               std::string(words) + count->first + ", получено " + option->second;
                    }
                }
            }
        }
        if (auto option = split_last(message, " was given a disallowed flag override")) {
            return "флаг не принимает значения: " + option->first;
        }
        return "неверное число значений";
    }
    if (is_kind<CLI::ConversionError>(error)) {
        if (auto rest = after(message, "The value ")) {
            if (auto parts = split_last(*rest, " is not an allowed value for ")) {
                return "недопустимое значение " + parts->second + ": " + parts->first;
            }
        }
        if (auto rest = after(message, "Could not convert: ")) {
            if (auto parts = split_first(*rest, " = ")) {
                return "не удалось прочитать значение " + parts->first + ": " + parts->second;
            }
        }
        if (auto option = split_last(message, ": too many inputs for a flag")) {
            return "флаг не принимает значения: " + option->first;
        }
        if (auto option = split_last(message, ": Should be true/false or a number")) {
            return "флаг принимает только true, false или число: " + option->first;
        }
        return "не удалось прочитать значение";
    }
    if (is_kind<CLI::RequiredError>(error)) {
        if (auto name = split_last(message, " is required")) {
            return "не указан обязательный аргумент: " + name->first;
        }
        return "не указаны обязательные аргументы";
    }
    if (is_kind<CLI::RequiresError>(error)) {
        if (auto parts = split_first(message, " requires ")) {
            return "аргумент " + parts->first + " требует также " + parts->second;
        }
        return "не хватает связанного аргумента";
    }
    if (is_kind<CLI::ExcludesError>(error)) {
        if (auto parts = split_first(message, " excludes ")) {
            return "аргументы несовместимы: " + parts->first + " и " + parts->second;
        }
        return "несовместимые аргументы";
    }
    if (is_kind<CLI::FileError>(error)) {
        if (auto name = split_last(message, " was not readable (missing?)")) {
            return "не удалось прочитать файл: " + name->first;
        }
        return "не удалось прочитать файл";
    }
    if (is_kind<CLI::ConfigError>(error)) {
        return "неверный файл параметров";
    }
    return "неверные аргументы командной строки";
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

    StatusOptions status_options;
    CLI::App* status_cmd = app.add_subcommand(
        "status", "Показать последние данные о расходах: строкой, JSON или для Prometheus.");
    status_cmd->add_flag("--refresh", status_options.refresh,
                         "Сначала обновить данные из облака, как это делает дашборд");
    status_cmd->add_option("--format", status_options.format, "Формат вывода")
        ->check(CLI::IsMember({"text", "json", "prometheus"}))
        ->option_text("{text,json,prometheus}=text");
    status_cmd
        ->add_option("--output,-o", status_options.output,
                     "Записать в файл (целиком) вместо вывода")
        ->type_name("PATH");

    CLI::App* doctor_cmd =
        app.add_subcommand("doctor", "Проверить окружение (ОС, терминал, кодировку) и пути.");
    CLI::App* run_cmd = app.add_subcommand("run", "Запустить TUI-интерфейс (дашборд).");
    for (CLI::App* sub : {config_cmd, export_cmd, status_cmd, doctor_cmd, run_cmd}) {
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
        eprintln("Ошибка: " + visible(usage_error_text(error, app.remaining(true))) + "\n\n" +
                 usage);
        return EXIT_USAGE;
    }

    if (config_cmd->parsed()) {
        return config(path, show, non_interactive);
    }
    if (export_cmd->parsed()) {
        return run_export(fmt, output);
    }
    if (status_cmd->parsed()) {
        return status_command(status_options);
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
            // For example, SIGINT (2) gives 130; a zero signal falls through to status 1.
            return 128 + aborted.signal;
        }
    } catch (const Cancelled&) {
        eprintln("\nПрервано.");
    } catch (const std::exception& error) {
        eprintln("Ошибка: " + visible(error_text(error)));
    } catch (...) {
        eprintln("Ошибка: непредвиденный сбой");
    }
    // Reached only from handlers that did not return a status themselves.
    return 1;
}

}  // namespace korvanta::cli
