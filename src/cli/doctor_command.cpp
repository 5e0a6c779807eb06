#include "cli/doctor_command.hpp"

#include <cstdio>
#include <string>

#include "base/text.hpp"
#include "cli/platform.hpp"
#include "core/config/config.hpp"
#include "core/files/console.hpp"

namespace korvanta::cli {

namespace {

// What the settings' sources mean for the refresh: an environment that goes unused, and the
// settings that .env in this directory gives, with the URLs the refresh will not send a
// credential to. None of it decides the exit status.
void report_settings() {
    Settings settings;
    try {
        settings = load_settings();
    } catch (const ConfigError& e) {
        println("[WARN] settings: " + visible(e.what()));
        return;
    }
    if (const auto notice = environment_notice(settings)) {
        eprintln(*notice);
    }
    for (const std::string& field : settings_from_dotenv(settings)) {
        const auto refusal = dotenv_url_refusal(settings, field);
        println(std::string(refusal ? "[WARN]" : "[INFO]") + " .env: " + settings_variable(field) +
                (refusal ? " — " + *refusal : std::string()));
    }
    if (!settings.alert_command.empty()) {
        println("[INFO] alert_command: " + command_summary(settings.alert_command));
    }
}

}  // namespace

int doctor_command() {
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
    report_settings();
    println(pad_right("Config dir:", 20) + visible(config_dir().string()));
    println(pad_right("Data dir:", 20) + visible(data_dir().string()));
    return failed ? 1 : 0;
}

}  // namespace korvanta::cli
