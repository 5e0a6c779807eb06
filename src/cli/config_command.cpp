/*
 * Shows the configuration or asks for it field by field and saves it. Settings and credentials are
 * loaded into two local records, which the prompts change in place. Nothing reaches the disk until
 * all the answers are in and both records have been checked, so leaving by an exception before
 * that keeps the stored files as they were.
 */
#include "cli/config_command.hpp"

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "cli/prompt.hpp"
#include "core/config/config.hpp"
#include "core/files/console.hpp"

namespace korvanta::cli {

namespace {

std::string or_unset(const std::string& value) {
    return value.empty() ? std::string("(не задан)") : visible(value);
}

void print_config(const Settings& settings, const Credentials& credentials) {
    // Pads the label to 18 columns so that the values line up, for table rows and credentials
    // alike.
    const auto line = [](std::string_view label, const std::string& value) {
        println(pad_right(label, 18) + value);
    };
    // A row whose show gives nothing for these settings is left out altogether.
    for (const SettingRow& row : settings_table()) {
        if (const auto shown = row.show(settings)) {
            line(row.show_label, *shown);
        }
    }
    line("Service user:", or_unset(credentials.service_user));
    line("Project id:", or_unset(credentials.project_id));
    line("Domain id:", or_unset(credentials.domain_id));
    // Secrets pass through mask_secret before they are printed; a new secret field needs the same,
    // since this also runs right after saving.
    line("Static token:", visible(mask_secret(credentials.static_token)));
    line("Password:", visible(mask_secret(credentials.password)));
}

// Asks again until the answer is a whole number not below MIN_REFRESH_INTERVAL, and changes the
// settings only then. The prompt and the error text spell the minimum out as 10, so they have to
// change together with the constant.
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

}  // namespace

int config_command(const ConfigOptions& options) {
    // Answered before anything is loaded, so the paths can be shown even when the settings cannot
    // be read.
    if (options.path) {
        println("config dir: " + visible(config_dir().string()));
        println("data dir:   " + visible(data_dir().string()));
        return 0;
    }
    Settings settings = load_settings();
    Credentials credentials = load_credentials();
    if (const auto notice = environment_notice(settings)) {
        // Goes to standard error, which keeps the output of --show to the settings alone.
        eprintln(*notice);
    }
    if (options.show || options.non_interactive) {
        print_config(settings, credentials);
        return 0;
    }

    println("Настройка korvanta-ml-tui. Пустые значения сохраняют текущие.");
    {
        // Lives only as long as the prompts: the block closes before the signal check and the
        // writes below.
        const PromptSignals signals;
        // A copy, because the next line overwrites the field. Comparing the two tells a changed
        // address from a kept one, whose recorded source must stay as it was.
        const std::string loaded_url = settings.api_base_url;
        settings.api_base_url = prompt_str("API base URL", settings.api_base_url);
        if (settings.api_base_url != loaded_url) {
            // Typed here: the user's own, wherever the one before came from.
            settings.origin.sources.insert_or_assign("api_base_url", SettingSource::ConfigFile);
        }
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
    // Settings go first, so an exception here leaves the stored credentials untouched.
    save_settings(settings);
    save_credentials(credentials);
    println("Сохранено: " + visible(config_dir().string()));
    // Prints the records in memory; the files are not read back.
    print_config(settings, credentials);
    return 0;
}

}  // namespace korvanta::cli
