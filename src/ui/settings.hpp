// The settings screen: the settings in force (token masked), the refresh interval with its
// save button, and the button that empties the history database.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "tui/style.hpp"

namespace korvanta::ui {

// The six lines of the info block; every value is shown literally, the token masked.
std::vector<tui::Line> settings_info_lines(const Settings& settings,
                                           const Credentials& credentials,
                                           const std::filesystem::path& config_directory,
                                           const std::filesystem::path& data_directory);

// What saving the interval field's text against the interval in force comes to.
struct IntervalCheck {
    enum Outcome { NotWholeNumber, TooSmall, Unchanged, Save };
    Outcome outcome;
    int value = 0;  // the number read, for TooSmall, Unchanged and Save
};
IntervalCheck check_interval(std::string_view text, int current);

inline constexpr std::string_view NOT_WHOLE_NUMBER_MESSAGE = "Некорректное значение интервала";
inline constexpr std::string_view TOO_SMALL_MESSAGE = "Интервал должен быть не менее 10 секунд";
inline constexpr std::string_view SAVED_MESSAGE = "Настройки сохранены";

}  // namespace korvanta::ui
