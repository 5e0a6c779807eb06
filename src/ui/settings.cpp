#include "ui/settings.hpp"

namespace korvanta::ui {

std::vector<tui::Line> settings_info_lines(const Settings& settings,
                                           const Credentials& credentials,
                                           const std::filesystem::path& config_directory,
                                           const std::filesystem::path& data_directory) {
    const auto or_else = [](const std::string& value, std::string_view fallback) {
        return value.empty() ? std::string(fallback) : value;
    };
    return {tui::line("API base URL: " + settings.api_base_url),
            tui::line("Router id: " + or_else(settings.router_id, "(авто)")),
            tui::line("Сервисный пользователь: " + or_else(credentials.service_user, "(не задан)")),
            tui::line("Токен: " + mask_secret(credentials.static_token)),
            tui::line("Config dir: " + config_directory.string()),
            tui::line("Data dir: " + data_directory.string())};
}

IntervalCheck check_interval(std::string_view text, int current) {
    const auto value = parse_whole_number(text);
    if (!value) {
        return {IntervalCheck::NotWholeNumber};
    }
    if (*value < MIN_REFRESH_INTERVAL) {
        return {IntervalCheck::TooSmall, *value};
    }
    if (*value == current) {
        return {IntervalCheck::Unchanged, *value};
    }
    return {IntervalCheck::Save, *value};
}

}  // namespace korvanta::ui
