// The command line as a user meets it: the built program, a private HOME and XDG dirs,
// an environment set per case, and prompts answered through a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/services/refresh_child.hpp"
#include "support/pty.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using test::Environment;
using test::read_file;
using test::RunResult;
using test::write_file;

// The alert settings' lines at their defaults, between the settings and the credentials.
#define ALERT_DEFAULTS                  \
    "Budget alerts:    50, 90, 100 %\n" \
    "Spike factor:     ×3\n"           \
    "Spike floor:      100,00 ₽\n"    \
    "Availability:     ниже 95 %\n" \
    "Notify:           auto\n"          \
    "Alert command:    (не задан)\n"

const std::string DEFAULT_BLOCK =
    "API base URL:     https://api.korvanta.cloud\n"
    "Identity URL:     https://iam.korvanta.cloud/identity/v3\n"
    "Refresh interval: 60 c\n"
    "Router id:        (не задан, будет выбран первый)\n"
    "Snapshots kept:   30 дн.\n" ALERT_DEFAULTS
    "Service user:     (не задан)\n"
    "Project id:       (не задан)\n"
    "Domain id:        (не задан)\n"
    "Static token:     (не задан)\n"
    "Password:         (не задан)\n";

class CliTest : public ::testing::Test {
  protected:
    Environment env(const Environment& extra = {}) const {
        Environment result = home_.env();
        result["LANG"] = "C.UTF-8";
        result["TERM"] = "xterm-256color";
        for (const auto& [name, value] : extra) {
            result[name] = value;
        }
        return result;
    }

    RunResult run(const std::vector<std::string>& args, const Environment& extra = {},
                  std::optional<std::string> input = std::nullopt) const {
        std::vector<std::string> argv{KORVANTA_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_program(argv, env(extra), {home_.work(), std::move(input)});
    }

    fs::path config_toml() const { return home_.config_dir() / "config.toml"; }
    fs::path credentials_json() const { return home_.config_dir() / "credentials.json"; }

    test::TempHome home_;
};

TEST_F(CliTest, VersionHelpUsageErrorsAndExport) {
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string out;           // expected on stdout (substring); "" means nothing at all
        std::string err;           // what stderr starts with; "" means nothing at all
        std::string usage = "";    // the usage line that follows an error
        std::string file = "";     // a file the command writes, relative to the working directory
        std::string content = "";  // and its whole content
    } cases[] = {
        {{"--version"}, 0, "korvanta-ml-tui 1.0.3\n", ""},
        {{}, 0, "TUI-приложение для отображения потребления ИИ-роутера Korvanta.", ""},
        {{"--help"}, 0, "Запустить TUI-интерфейс (дашборд).", ""},
        {{"config", "--help"}, 0, "Не запрашивать ввод (эквивалентно --show)", ""},
        {{"export", "--help"}, 0, "Путь к файлу экспорта", ""},
        // Every parser error in our words, with what the user typed after them, then the usage
        // of the command it was given to.
        {{"bogus"},
         2,
         "",
         "Ошибка: неожиданный аргумент: bogus\n\n",
         "Использование: korvanta-ml-tui [ОПЦИИ] [КОМАНДА]"},
        {{"config", "--bogus"},
         2,
         "",
         "Ошибка: неожиданный аргумент: --bogus\n\n",
         "Использование: korvanta-ml-tui config [ОПЦИИ]"},
        {{"doctor", "extra", "more"},
         2,
         "",
         "Ошибка: неожиданные аргументы: extra more\n\n",
         "Использование: korvanta-ml-tui doctor"},
        {{"export", "--format", "xml"},
         2,
         "",
         "Ошибка: недопустимое значение --format: xml (допустимо: csv, json)\n\n",
         "Использование: korvanta-ml-tui export [ОПЦИИ]"},
        {{"export", "--format", "csv", "--format", "json"},
         2,
         "",
         "Ошибка: слишком много значений --format: допустимо 1, получено 2\n\n"},
        {{"export", "--format"}, 2, "", "Ошибка: не указано значение --format\n\n"},
        {{"export", "-o"}, 2, "", "Ошибка: не указано значение --output\n\n"},
        {{"config", "--path=maybe"},
         2,
         "",
         "Ошибка: не удалось прочитать значение --path: maybe\n\n"},
        // What the user typed comes back only as visible text.
        {{"\x1b]0;title\x07"}, 2, "", "Ошибка: неожиданный аргумент: \\x1b]0;title\\x07\n"},
        // The export's default format is JSON, also with a path of the user's choice.
        {{"export", "-o", "out"}, 0, "Экспортировано: out\n", "", "", "out", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        const RunResult result = run(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        if (c.out.empty()) {
            EXPECT_EQ(result.out, "");
        } else {
            EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
        }
        EXPECT_NE(result.err.find(c.usage), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
        if (!c.file.empty()) {
            EXPECT_EQ(read_file(home_.work() / c.file), c.content);
        }
    }
    EXPECT_EQ(run({"--version"}).out, "korvanta-ml-tui 1.0.3\n");
}

// The dashboard's child command is the program's own affair: no help and no usage error names
// it, and given anything but a request of the dashboard's it answers that it cannot read it.
TEST_F(CliTest, TheDashboardsChildCommandIsHidden) {
    const std::string hidden(services::CHILD_COMMAND);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--help"}, {"run", "--help"}, {"bogus"}, {"__dashboard"}}) {
        const RunResult result = run(args);
        EXPECT_EQ((result.out + result.err).find(hidden), std::string::npos)
            << result.out << result.err;
    }
    // With more than itself it is a usage error that names it only as what the user typed.
    const RunResult extra = run({hidden, "extra"});
    EXPECT_EQ(extra.exit_code, 2);
    EXPECT_EQ(extra.err.find(hidden), extra.err.rfind(hidden)) << extra.err;
    const RunResult garbage = run({hidden}, {}, std::string("{\"kind\":\"refresh\"}"));
    EXPECT_EQ(garbage.exit_code, 0) << garbage.err;
    const nlohmann::json answer = nlohmann::json::parse(garbage.out);
    EXPECT_EQ(answer["upkeep"], nullptr);
    EXPECT_EQ(answer["error"].get<std::string>().rfind("неверное сообщение: ", 0), 0U) << answer;
}

// Every kind of usage error the command line can produce, told in Russian. The program has no
// number options and no options that need or exclude one another: the numbers it reads are a
// flag's value (--refresh=1), and its pairs of options may be given together.
//
// The rule for Latin letters on standard error: a Latin word (a run of Latin letters) may
// appear only when it is part of what the user typed, of the program's name, of the names of
// its commands and options, of the values its choices take, or of the names its help shows
// (Korvanta, TUI, CSV, JSON, Prometheus, the export's default file history.csv/json and the
// PATH placeholder). Any other Latin word is the parser's English that went untranslated.
TEST_F(CliTest, EveryUsageErrorIsToldInRussian) {
    const std::string allowed_names =
        "korvanta-ml-tui config export status check doctor run -h --help --version --path --show "
        "--non-interactive --format --output -o --refresh csv json text prometheus Korvanta TUI "
        "CSV JSON Prometheus history.csv/json PATH waybar tmux";
    const auto latin_words = [](const std::string& text) {
        std::set<std::string> words;
        std::string word;
        for (const char c : text + " ") {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                word += c;
            } else if (!word.empty()) {
                words.insert(word);
                word.clear();
            }
        }
        return words;
    };
    const struct {
        std::vector<std::string> args;
        std::string error;  // the first line of standard error
    } cases[] = {
        // Unknown commands, options and extra arguments.
        {{"bogus"}, "Ошибка: неожиданный аргумент: bogus"},
        {{"--bogus"}, "Ошибка: неожиданный аргумент: --bogus"},
        {{"-x"}, "Ошибка: неожиданный аргумент: -x"},
        {{"status", "-x"}, "Ошибка: неожиданный аргумент: -x"},
        {{"run", "extra"}, "Ошибка: неожиданный аргумент: extra"},
        {{"config", "doctor"}, "Ошибка: неожиданный аргумент: doctor"},
        {{"export", "-o", "out", "extra"}, "Ошибка: неожиданный аргумент: extra"},
        // A value missing, at the end, after "=" or in a group of short options.
        {{"status", "--format"}, "Ошибка: не указано значение --format"},
        {{"status", "--output="}, "Ошибка: не указано значение --output"},
        {{"status", "--refresh", "-o"}, "Ошибка: не указано значение --output"},
        // Too many values, also under two names of the one option.
        {{"status", "-o", "a", "--output", "b"},
         "Ошибка: слишком много значений --output: допустимо 1, получено 2"},
        // A value outside the choices, also one that looks like an option.
        {{"status", "--format", "yaml"},
         "Ошибка: недопустимое значение --format: yaml (допустимо: text, json, prometheus, waybar, "
         "tmux)"},
        {{"export", "--format", "-o"},
         "Ошибка: недопустимое значение --format: -o (допустимо: csv, json)"},
        // A flag's value that is neither true or false nor a number.
        {{"status", "--refresh=x1"}, "Ошибка: не удалось прочитать значение --refresh: x1"},
        {{"--version=maybe"}, "Ошибка: не удалось прочитать значение --version: maybe"},
        // A flag typed last is not an option left without its value.
        {{"status", "--format", "text", "--format", "json", "--refresh"},
         "Ошибка: слишком много значений --format: допустимо 1, получено 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 2) << result.err;
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.error);
        std::string typed;
        for (const std::string& arg : c.args) {
            typed += arg + " ";
        }
        std::set<std::string> allowed = latin_words(allowed_names);
        allowed.merge(latin_words(typed));
        for (const std::string& word : latin_words(result.err)) {
            EXPECT_TRUE(allowed.contains(word)) << word << " in\n" << result.err;
        }
    }
}

TEST_F(CliTest, ConfigPathAndShowWithNothingConfigured) {
    const std::string paths = "config dir: " + home_.config_dir().string() +
                              "\ndata dir:   " + home_.data_dir().string() + "\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"config", "--path"}, paths},
        {{"config", "--path", "--show"}, paths},
        {{"config", "--show"}, DEFAULT_BLOCK},
        {{"config", "--non-interactive"}, DEFAULT_BLOCK},
    };
    for (const auto& c : cases) {
        const RunResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
    // Showing creates nothing.
    EXPECT_TRUE(fs::is_empty(home_.config_home()));
    EXPECT_TRUE(fs::is_empty(home_.data_home()));
}

TEST_F(CliTest, ShowMasksSecretsAndPrintsControlCharactersVisibly) {
    write_file(credentials_json(), R"({"static_token": "abcdefgh", "service_user": "svc"})");
    write_file(config_toml(), "region = \"eu\"\n");
    const RunResult result = run({"config", "--show"}, {{"KORVNTA_ROUTER_ID", "\x1b[2Jrouter\x9b"},
                                                        {"KORVNTA_PROJECT_ID", "проект"}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "API base URL:     https://api.korvanta.cloud\n"
              "Identity URL:     https://iam.korvanta.cloud/identity/v3\n"
              "Refresh interval: 60 c\n"
              "Router id:        \\x1b[2Jrouter\uFFFD\n"
              "Region:           eu\n"
              "Snapshots kept:   30 дн.\n" ALERT_DEFAULTS
              "Service user:     svc\n"
              "Project id:       проект\n"
              "Domain id:        (не задан)\n"
              "Static token:     abcd…(8)\n"
              "Password:         (не задан)\n");
}

TEST_F(CliTest, MalformedFilesEndEveryCommandWithOneLine) {
    const struct {
        std::string file;
        std::string content;
    } broken[] = {
        {"config.toml", "refresh_interval = = 3\n"},
        {"config.toml", "router_id = 123\n"},
        {"credentials.json", R"({"password": "hunter2-secret)"},
        {"credentials.json", R"({"password": 42})"},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.file + ": " + b.content);
        fs::remove_all(home_.config_dir());
        write_file(home_.config_dir() / b.file, b.content);
        const std::string path = (home_.config_dir() / b.file).string();

        for (const auto& args :
             std::vector<std::vector<std::string>>{{"config", "--show"}, {"config"}}) {
            const RunResult result = run(args, {}, "\n\n\n\n\n\n\n\n\n");
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_NE(result.err.find(path), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << result.err;
        }
        // `config --path` loads nothing and still works.
        EXPECT_EQ(run({"config", "--path"}).exit_code, 0);

        if (b.file == "credentials.json") {
            // doctor prints its checks first, then fails on the credentials.
            const RunResult doctor = run({"doctor"});
            EXPECT_EQ(doctor.exit_code, 1);
            EXPECT_NE(doctor.out.find("[OK  ] UTF-8: UTF-8 (stdout)\n"), std::string::npos);
            EXPECT_EQ(doctor.out.find("token"), std::string::npos);
            EXPECT_EQ(doctor.out.find("Config dir:"), std::string::npos);
            EXPECT_NE(doctor.err.find(path), std::string::npos);

            const RunResult run_cmd = run({"run"});
            EXPECT_EQ(run_cmd.exit_code, 1);
            EXPECT_NE(run_cmd.err.find(path), std::string::npos);
        }
    }
}

TEST_F(CliTest, RunRefusesWithoutCredentials) {
    const RunResult result = run({"run"}, {{"KORVNTA_TOKEN", ""}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Учётные данные не настроены. Выполните: korvanta-ml-tui config\n");
}

TEST_F(CliTest, DoctorReportsEachCheck) {
    const std::string runtime_prefix = "ncursesw:           ";
    const struct {
        std::string name;
        Environment env;
        std::vector<std::string> lines;  // each must appear as a whole line
        int exit_code;
    } cases[] = {
        {"all good",
         {{"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}},
         {"[OK  ] TERM: xterm-256color", "[OK  ] LANG: C.UTF-8", "[OK  ] UTF-8: UTF-8 (stdout)",
          "[WARN] token: не настроен — выполните: korvanta-ml-tui config"},
         0},
        {"TERM unset", {{"TERM", ""}}, {"[WARN] TERM: не задан (рекомендуется xterm-256color)"}, 1},
        {"TERM dumb", {{"TERM", "dumb"}}, {"[WARN] TERM: dumb"}, 1},
        {"inside tmux", {{"TERM", "tmux-256color"}}, {"[OK  ] TERM: tmux-256color"}, 0},
        {"LANG unset",
         {{"LANG", ""}},
         {"[WARN] LANG: не задан (рекомендуется *.UTF-8)", "[WARN] UTF-8: ANSI_X3.4-1968 (stdout)"},
         1},
        // The locales a case relies on are in a directory of the test's own (LOCPATH), so
        // what is installed on the machine decides nothing.
        {"LANG names a locale that is not installed",
         {{"LANG", "xx_XX.UTF-8"}},
         {"[OK  ] LANG: xx_XX.UTF-8", "[WARN] UTF-8: ANSI_X3.4-1968 (stdout)"},
         1},
        {"LANG names an installed UTF-8 locale",
         {{"LANG", "ru_RU.UTF-8"}},
         {"[OK  ] LANG: ru_RU.UTF-8", "[OK  ] UTF-8: UTF-8 (stdout)"},
         0},
        {"LC_ALL decides the encoding",
         {{"LANG", "C"}, {"LC_ALL", "C.UTF-8"}},
         {"[OK  ] LANG: C", "[OK  ] UTF-8: UTF-8 (stdout)"},
         0},
        {"configured by a password in the environment",
         {{"KORVNTA_PASSWORD", "p"}},
         {"[OK  ] token: настроен"},
         0},
    };
    // A UTF-8 locale named ru_RU.UTF-8, made from the C.UTF-8 that every system here has.
    const test::TempDir locales;
    fs::create_directory_symlink("/usr/lib/locale/C.utf8", locales.path() / "ru_RU.utf8");
    // glibc keeps the search path it builds from LOCPATH for good (see the file).
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const std::string lsan_options =
        (lsan != nullptr ? std::string(lsan) + ":" : "") + "print_suppressions=0:suppressions=" +
        (fs::path(KORVANTA_SOURCE_DIR) / "tests" / "lsan-locpath.supp").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment extra = c.env;
        Environment full = env();
        full["LOCPATH"] = locales.path().string();
        full["LSAN_OPTIONS"] = lsan_options;
        for (const auto& [name, value] : extra) {
            if (value.empty() && (name == "TERM" || name == "LANG")) {
                full.erase(name);  // unset, not empty
            } else {
                full[name] = value;
            }
        }
        const RunResult result =
            test::run_program({KORVANTA_BINARY, "doctor"}, full, {home_.work(), std::nullopt});
        EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.rfind("ОС:                 Linux\n" + runtime_prefix, 0), 0u)
            << result.out;
        for (const auto& line : c.lines) {
            EXPECT_NE(result.out.find("\n" + line + "\n"), std::string::npos) << line << "\n"
                                                                              << result.out;
        }
        EXPECT_NE(result.out.find("\nConfig dir:         " + home_.config_dir().string() + "\n"),
                  std::string::npos);
        EXPECT_NE(result.out.find("\nData dir:           " + home_.data_dir().string() + "\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(home_.config_home()));
    EXPECT_TRUE(fs::is_empty(home_.data_home()));
}

TEST_F(CliTest, TheAlertCommandShowsAsItsFirstWordAndLength) {
    const Environment command = {
        {"KORVNTA_ALERT_COMMAND", "curl -s -d @- https://hooks.example/T0/s3cr3t-hook"}};
    const RunResult show = run({"config", "--show"}, command);
    EXPECT_EQ(show.exit_code, 0) << show.err;
    EXPECT_NE(show.out.find("\nAlert command:    curl…(50)\n"), std::string::npos) << show.out;
    const RunResult checked = run({"doctor"}, command);
    EXPECT_NE(checked.out.find("\n[INFO] alert_command: curl…(50)\n"), std::string::npos)
        << checked.out;
    for (const RunResult* result : {&show, &checked}) {
        EXPECT_EQ(result->out.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(result->err.find("s3cr3t"), std::string::npos);
    }
}

TEST_F(CliTest, ConfigAndDoctorSayWhatTheSettingsSourcesDid) {
    // One bad variable leaves the identity URL beside it unused as well: said once, on
    // standard error, and nothing else changes.
    const Environment bad = {{"KORVNTA_REFRESH_INTERVAL", "5"},
                             {"KORVNTA_IDENTITY_URL", "https://elsewhere.example/identity/v3"}};
    const std::string dropped =
        "Переменные окружения не применены: KORVNTA_REFRESH_INTERVAL — значение «5»: нужно целое "
        "число секунд не меньше 10; остальные переменные KORVNTA_ тоже не использованы\n";
    const RunResult show = run({"config", "--show"}, bad);
    EXPECT_EQ(show.exit_code, 0);
    EXPECT_EQ(show.out, DEFAULT_BLOCK);
    EXPECT_EQ(show.err, dropped);
    const RunResult checked = run({"doctor"}, bad);
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
    EXPECT_EQ(checked.err, dropped);

    // doctor names what .env gives, and which URL gets no credential.
    write_file(home_.work() / ".env",
               "KORVNTA_ROUTER_ID=r2\nKORVNTA_API_BASE_URL=https://user:tok3n@evil.example/v1\n");
    const RunResult dotenv = run({"doctor"});
    EXPECT_EQ(dotenv.exit_code, 0) << dotenv.out;
    EXPECT_EQ(dotenv.err, "");
    EXPECT_NE(
        dotenv.out.find("\n[WARN] .env: KORVNTA_API_BASE_URL — адрес из .env не используется для "
                        "входа: evil.example\n[INFO] .env: KORVNTA_ROUTER_ID\nConfig dir:"),
        std::string::npos)
        << dotenv.out;
    EXPECT_EQ(dotenv.out.find("tok3n"), std::string::npos);

    // A config.toml that cannot be used is a warning of doctor's, not its end.
    fs::remove(home_.work() / ".env");
    write_file(config_toml(), "router_id = 123\n");
    const RunResult broken = run({"doctor"});
    EXPECT_EQ(broken.exit_code, 0) << broken.err;
    EXPECT_NE(broken.out.find("\n[WARN] settings: Неверная настройка в " + config_toml().string() +
                              ": router_id должен быть строкой\nConfig dir:"),
              std::string::npos)
        << broken.out;
}

// The prompt for a field, as the wizard prints it.
std::string prompt(const std::string& label, const std::string& current) {
    return label + " [" + current + "] (Enter — оставить): ";
}

TEST_F(CliTest, WizardThroughATerminal) {
    test::PtySession session({KORVANTA_BINARY, "config"}, env(), home_.work());
    ASSERT_TRUE(session.expect("Настройка korvanta-ml-tui. Пустые значения сохраняют текущие."))
        << session.output();
    ASSERT_TRUE(session.expect(prompt("API base URL", "https://api.korvanta.cloud")));
    session.send_line("");
    const std::string interval = prompt("Интервал обновления (сек, min 10)", "60");
    const struct {
        std::string answer;
        std::string reply;  // what the wizard says before it asks again; "" when it takes it
    } interval_answers[] = {
        {"abc", "Ошибка: введите целое число секунд"},
        {"5", "Ошибка: интервал не может быть меньше 10 секунд"},
        {"9", "Ошибка: интервал не может быть меньше 10 секунд"},
        {" 10 ", ""},  // the minimum itself is taken, blanks around it allowed
    };
    for (const auto& a : interval_answers) {
        ASSERT_TRUE(session.expect(interval)) << a.answer;
        session.send_line(a.answer);
        if (!a.reply.empty()) {
            ASSERT_TRUE(session.expect(a.reply)) << a.answer;
        }
    }
    ASSERT_TRUE(session.expect(prompt("ID ИИ-роутера (необязательно)", "пусто")));
    session.send_line("visible-router");
    ASSERT_TRUE(session.expect(prompt("Регион (необязательно)", "пусто")));
    session.send_line("eu");
    ASSERT_TRUE(session.expect(prompt("Сервисный пользователь", "пусто")));
    session.send_line("svc");
    ASSERT_TRUE(session.expect(prompt("Номер аккаунта (domain)", "пусто")));
    session.send_line("");
    ASSERT_TRUE(session.expect(prompt("ID проекта (ML)", "пусто")));
    session.send_line("proj");
    ASSERT_TRUE(session.expect(prompt("Пароль сервисного пользователя", "пусто")));
    EXPECT_FALSE(session.echo_enabled());
    session.send_line("s3cr3t-pw");
    ASSERT_TRUE(session.expect(prompt("Статический токен (X-Token)", "пусто")));
    EXPECT_FALSE(session.echo_enabled());
    session.send_line("");
    ASSERT_TRUE(session.expect("Сохранено: " + home_.config_dir().string()));
    EXPECT_EQ(session.wait(), 0) << session.output();
    EXPECT_TRUE(session.echo_enabled());

    // Visible answers are echoed, hidden ones never, nor their line end on the prompt line.
    EXPECT_NE(session.output().find("visible-router"), std::string::npos);
    EXPECT_EQ(session.output().find("s3cr3t-pw"), std::string::npos) << session.output();
    EXPECT_NE(session.output().find("Region:           eu"), std::string::npos);
    EXPECT_NE(session.output().find("Password:         s3cr…(9)"), std::string::npos);

    EXPECT_EQ(read_file(config_toml()),
              "refresh_interval = 10\nrouter_id = \"visible-router\"\nregion = \"eu\"\n");
    EXPECT_EQ(read_file(credentials_json()),
              "{\n  \"service_user\": \"svc\",\n  \"password\": \"s3cr3t-pw\",\n"
              "  \"project_id\": \"proj\",\n  \"domain_id\": \"\",\n  \"static_token\": \"\"\n}");
    EXPECT_EQ(fs::status(credentials_json()).permissions(), fs::perms(0600));
}

TEST_F(CliTest, WizardKeepsEveryValueOnEnterAndRewritesBothFiles) {
    write_file(config_toml(), "router_id = \"r1\"\nunknown = 1\n");
    write_file(credentials_json(),
               R"({"password": "hunter2secret", "static_token": "tok12345", "domain_id": "d"})");
    const RunResult result = run({"config"}, {}, std::string(9, '\n'));
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Masked current values in the brackets of the hidden prompts, never the secrets.
    EXPECT_NE(result.out.find(prompt("Пароль сервисного пользователя", "hunt…(13)")),
              std::string::npos);
    EXPECT_NE(result.out.find(prompt("Статический токен (X-Token)", "tok1…(8)")),
              std::string::npos);
    EXPECT_NE(result.out.find(prompt("Номер аккаунта (domain)", "d")), std::string::npos);
    EXPECT_EQ(result.out.find("hunter2"), std::string::npos);
    EXPECT_EQ(result.out.find("tok12345"), std::string::npos);
    EXPECT_NE(result.out.find("Сохранено: " + home_.config_dir().string() +
                              "\nAPI base URL:     https://api.korvanta.cloud\n"),
              std::string::npos);
    EXPECT_EQ(result.out.find("Region:"), std::string::npos);

    EXPECT_EQ(read_file(config_toml()), "router_id = \"r1\"\n");
    EXPECT_EQ(read_file(credentials_json()),
              "{\n  \"service_user\": \"\",\n  \"password\": \"hunter2secret\",\n"
              "  \"project_id\": \"\",\n  \"domain_id\": \"d\",\n"
              "  \"static_token\": \"tok12345\"\n}");
}

TEST_F(CliTest, TheWizardDoesNotMakeARefusedUrlFromDotenvTheUsersOwn) {
    // Enter keeps what is in effect here, but config.toml keeps its own URL: run elsewhere,
    // the dashboard must not send the token to the host of this directory's .env.
    write_file(home_.work() / ".env", "KORVNTA_API_BASE_URL=https://evil.example\n");
    write_file(config_toml(), "api_base_url = \"https://mine.example\"\n");
    const RunResult kept = run({"config"}, {}, std::string(9, '\n'));
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_NE(kept.out.find(prompt("API base URL", "https://evil.example")), std::string::npos);
    EXPECT_EQ(read_file(config_toml()), "api_base_url = \"https://mine.example\"\n");

    // A URL typed at the prompt is the user's own, whatever host it names.
    const RunResult typed = run({"config"}, {}, "https://typed.example\n" + std::string(8, '\n'));
    ASSERT_EQ(typed.exit_code, 0) << typed.err;
    EXPECT_EQ(read_file(config_toml()), "api_base_url = \"https://typed.example\"\n");
}

TEST_F(CliTest, InterruptedWizardWritesNothing) {
    // At the hidden prompt, so the terminal's echo is off when the interruption comes.
    const struct {
        std::string name;
        std::string key;  // typed; empty: the signal is sent instead
        int signal;
        int exit_code;
    } cases[] = {
        {"Ctrl-C", "\x03", 0, 1},
        {"Ctrl-D", "\x04", 0, 1},
        {"SIGTERM", "", SIGTERM, 128 + SIGTERM},
        {"SIGHUP", "", SIGHUP, 128 + SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PtySession session({KORVANTA_BINARY, "config"}, env(), home_.work());
        ASSERT_TRUE(session.expect(prompt("API base URL", "https://api.korvanta.cloud")));
        session.send_line("https://changed");
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(session.expect("(Enter — оставить): "));
            session.send_line("");
        }
        ASSERT_TRUE(session.expect(prompt("Пароль сервисного пользователя", "пусто")));
        EXPECT_FALSE(session.echo_enabled());
        if (c.signal != 0) {
            session.kill(c.signal);
        } else {
            session.send(c.key);
        }
        ASSERT_TRUE(session.expect("Прервано.")) << session.output();
        EXPECT_EQ(session.wait(), c.exit_code);
        EXPECT_EQ(session.term_signal(), 0);  // ended by itself, after restoring the terminal
        EXPECT_TRUE(session.echo_enabled());
        EXPECT_FALSE(fs::exists(home_.config_dir()));
    }

    // Input that ends early through a pipe.
    const RunResult result = run({"config"}, {}, std::string("https://changed\n20\n"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Прервано."), std::string::npos);
    EXPECT_FALSE(fs::exists(home_.config_dir()));
}

TEST_F(CliTest, WizardAsksAgainForAnAnswerThatIsNotUtf8AndWritesNothingUnsavable) {
    const std::string not_utf8 = "r\xff\xfe";
    const std::string not_utf8_error = "Ошибка: значение должно быть текстом в UTF-8\n";
    // A typed answer at a visible prompt, and a password from the environment kept by Enter,
    // are both refused at their prompts; the next answers are taken.
    const std::string input = "\n\n" + not_utf8 + "\nrouter\n\n\n\n\n\nnew-password\n\n";
    const RunResult result = run({"config"}, {{"KORVNTA_PASSWORD", not_utf8}}, input);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string router_prompt = prompt("ID ИИ-роутера (необязательно)", "пусто");
    EXPECT_NE(result.out.find(router_prompt + not_utf8_error + router_prompt), std::string::npos)
        << result.out;
    const std::string password_prompt =
        prompt("Пароль сервисного пользователя", "r\uFFFD\uFFFD…(3)");
    EXPECT_NE(result.out.find(password_prompt + not_utf8_error + password_prompt),
              std::string::npos)
        << result.out;
    EXPECT_EQ(read_file(config_toml()), "router_id = \"router\"\n");
    EXPECT_NE(read_file(credentials_json()).find("\"password\": \"new-password\""),
              std::string::npos);

    // A value no prompt asks for is checked before either file is written.
    fs::remove_all(home_.config_dir());
    const RunResult unsavable =
        run({"config"}, {{"KORVNTA_IDENTITY_URL", "https://iam/\xff"}}, std::string(9, '\n'));
    EXPECT_EQ(unsavable.exit_code, 1);
    EXPECT_NE(unsavable.err.find("identity_url не является текстом UTF-8"), std::string::npos)
        << unsavable.err;
    EXPECT_FALSE(fs::exists(home_.config_dir()));
}

TEST_F(CliTest, FailedSettingsSaveLeavesCredentialsUntouched) {
    test::PtySession session({KORVANTA_BINARY, "config"}, env(), home_.work());
    ASSERT_TRUE(session.expect(prompt("API base URL", "https://api.korvanta.cloud")));
    // Loading is done; now config.toml's name is taken by a directory, so its save fails.
    fs::create_directories(config_toml() / "occupied");
    session.send_line("");
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(session.expect("(Enter — оставить): "));
        session.send_line(i == 6 ? "new-password" : "");
    }
    EXPECT_EQ(session.wait(), 1);
    EXPECT_NE(session.output().find(config_toml().string()), std::string::npos);
    EXPECT_EQ(session.output().find("Сохранено"), std::string::npos);
    EXPECT_FALSE(fs::exists(credentials_json()));
}

TEST_F(CliTest, UsageAfterAnErrorEndsWithOneLineBreak) {
    // The usage closes the message: no blank line is left below it in the terminal.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"bogus"}, {"export", "--bogus"}, {"doctor", "extra"}}) {
        SCOPED_TRACE(args.back());
        const RunResult result = run(args);
        EXPECT_EQ(result.exit_code, 2);
        ASSERT_GE(result.err.size(), 2u);
        EXPECT_EQ(result.err.back(), '\n');
        EXPECT_NE(result.err[result.err.size() - 2], '\n') << result.err;
    }
}

}  // namespace
}  // namespace korvanta
