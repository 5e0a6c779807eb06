// The settings screen: the settings in force (token masked), the refresh interval with its
// save button, and the button that empties the history database.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/store/storage.hpp"
#include "tui/tui.hpp"
#include "ui/figures.hpp"

namespace korvanta::ui {

// The info block: the settings the table gives a screen line, the service user, the token
// (masked) and the two directories; every value is shown literally.
std::vector<tui::Line> settings_info_lines(const Settings& settings, const Credentials& credentials,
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

// Changes `refresh_interval` of the application's one settings record, and only once
// config.toml holds the new value: a save that fails leaves the record as it was, so the
// record and the file never disagree and the next save tries again.
class SettingsScreen : public tui::Screen {
  public:
    // `refresh`: what `r` does (the dashboard's refresh); without it `r` is not bound. The
    // environment says where the configuration directory is.
    SettingsScreen(Settings& settings, const Credentials& credentials,
                   std::shared_ptr<Storage> storage, RefreshAction refresh = {},
                   const Environment& environment = process_environment());

    void on_mount() override;
    void on_button_pressed(tui::Button& button) override;

    void action_back();
    void action_refresh();

    // The clear runs in a task of this group (another process may hold the store's lock for
    // seconds); its button reads CLEARING_LABEL meanwhile.
    static constexpr const char* CLEAR_GROUP = "clear-cache";
    static constexpr std::string_view CLEARING_LABEL = "Очистка…";

  private:
    void save_interval();
    void clear_cache();

    Settings& settings_;
    const Credentials& credentials_;
    std::shared_ptr<Storage> storage_;
    RefreshAction refresh_;
    const Environment& environment_;
    // A clear's end reaches the screen only while it exists.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    tui::IntInput* input_;
    tui::Static* info_;
};

// What the dashboard opens it with.
std::unique_ptr<tui::Screen> make_settings_screen(Settings& settings,
                                                  const Credentials& credentials,
                                                  std::shared_ptr<Storage> storage,
                                                  RefreshAction refresh);

}  // namespace korvanta::ui
