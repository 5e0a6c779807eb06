/*
 * Shows the settings in force, edits the refresh interval and clears the stored history. Saving
 * goes from the input field through check_interval to the configuration file, and only then to the
 * shared Settings record; both the save button and leaving the screen take this path. Clearing
 * runs as a background task whose completion may come after the screen is gone, so its callbacks
 * hold what they need themselves and touch the button only while alive_ exists. Outcomes are
 * reported as application notifications.
 */
#include "ui/settings.hpp"

#include "base/text.hpp"

namespace korvanta::ui {

// Table rows with an empty screen_label are skipped, so a setting appears here only if the table
// gives it a label. The token passes through mask_secret before it becomes text; keep it that way
// when adding lines.
std::vector<tui::Line> settings_info_lines(const Settings& settings, const Credentials& credentials,
                                           const std::filesystem::path& config_directory,
                                           const std::filesystem::path& data_directory) {
    std::vector<tui::Line> lines;
    for (const SettingRow& row : settings_table()) {
        if (!row.screen_label.empty()) {
            lines.push_back(tui::line(std::string(row.screen_label) + ": " + row.screen(settings)));
        }
    }
    const std::string& user = credentials.service_user;
    lines.push_back(tui::line("Сервисный пользователь: " + (user.empty() ? "(не задан)" : user)));
    lines.push_back(tui::line("Токен: " + mask_secret(credentials.static_token)));
    lines.push_back(tui::line("Config dir: " + config_directory.string()));
    lines.push_back(tui::line("Data dir: " + data_directory.string()));
    return lines;
}

// The order of the tests matters: the minimum is checked before equality, so a current value that
// is itself below the minimum reports TooSmall, not Unchanged. With 30 in force and a minimum of
// 10, "abc" gives NotWholeNumber, "5" TooSmall, "30" Unchanged and "45" Save with 45.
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

namespace {

using tui::Edges;

// How many rows went, and where their copy is.
std::string cleared_message(const ClearResult& cleared) {
    return "Кэш очищен: удалено записей: " + std::to_string(cleared.deleted) +
           "; копия: " + path_text(cleared.backup);
}

constexpr Edges BODY_MARGIN{1, 2, 1, 2};

}  // namespace

// Settings, credentials and environment are kept as references and must outlive the screen; the
// storage is shared. The widgets belong to the tree built here, and input_ and info_ merely point
// into it.
SettingsScreen::SettingsScreen(Settings& settings, const Credentials& credentials,
                               std::shared_ptr<Storage> storage, RefreshAction refresh,
                               const Environment& environment)
    : Screen("settings"),
      settings_(settings),
      credentials_(credentials),
      storage_(std::move(storage)),
      refresh_(std::move(refresh)),
      environment_(environment) {
    emplace<tui::Static>("settings-title").set_text("Настройки");
    auto& body = emplace<tui::Vertical>("settings-body");
    body.style().margin = BODY_MARGIN;
    auto& label = body.emplace<tui::Static>("interval-label");
    label.set_text("Интервал обновления, сек:");
    label.style().margin = Edges{.top = 1};
    // The field starts with the interval in force, so leaving the screen without editing ends in
    // Unchanged and writes nothing.
    input_ =
        &body.emplace<tui::IntInput>(std::to_string(settings_.refresh_interval), "interval-input");
    input_->style().width = tui::cells(20);
    auto& actions = body.emplace<tui::Horizontal>("settings-actions");
    actions.style().margin = Edges{.top = 1, .bottom = 1};
    const tui::BoxStyle button{.width = tui::cells(16), .margin = Edges{.right = 1}};
    actions.emplace<tui::Button>("Сохранить", "save-settings", tui::Button::Variant::Primary)
        .style() = button;
    actions.emplace<tui::Button>("Очистить кэш", "clear-cache", tui::Button::Variant::Error)
        .style() = button;
    info_ = &body.emplace<tui::Static>("settings-info");
    info_->style().margin = Edges{.top = 1};
    // The info block wraps long paths; when the screen cannot hold everything, margins go.
    body.give_way({tui::margin_of(info_), tui::margin_of(&actions), tui::margin_of(&label)});
    root().give_way({tui::rows_of(&body), tui::margin_of(&body)});
    bind(tui::Key::named(tui::Key::Code::Escape), "back", "Назад", true, [this] { action_back(); });
    // While the interval field has the focus, it takes the typed `r` for itself.
    if (refresh_) {
        bind(tui::Key::chr(U'r'), "refresh", "Обновить", true, [this] { action_refresh(); });
    }
}

void SettingsScreen::action_refresh() {
    refresh_();
}

void SettingsScreen::on_mount() {
    info_->set_lines(settings_info_lines(settings_, credentials_, config_dir(environment_),
                                         data_dir(environment_)));
}

// The ids must match those given to the buttons in the constructor; a press with another id is
// ignored.
void SettingsScreen::on_button_pressed(tui::Button& button) {
    if (button.id() == "save-settings") {
        save_interval();
    } else if (button.id() == "clear-cache") {
        clear_cache();
    }
}

// Saves before popping, while the input field is certainly still there to read. The screen closes
// whatever the outcome: a bad value is reported by notification and the old interval stays in
// force.
void SettingsScreen::action_back() {
    save_interval();
    app().pop_screen();
}

void SettingsScreen::save_interval() {
    const IntervalCheck check = check_interval(input_->value(), settings_.refresh_interval);
    switch (check.outcome) {
        case IntervalCheck::NotWholeNumber:
            app().notify(std::string(NOT_WHOLE_NUMBER_MESSAGE), tui::Severity::Error);
            return;
        case IntervalCheck::TooSmall:
            app().notify(std::string(TOO_SMALL_MESSAGE), tui::Severity::Error);
            return;
        case IntervalCheck::Unchanged:
            return;
        case IntervalCheck::Save:
            break;
    }
    // The new interval goes into a copy, so the file is written with the other settings as they
    // are in memory while the live record stays untouched until the write succeeds.
    Settings changed = settings_;
    changed.refresh_interval = check.value;
    // A failed write becomes a notification, and the return skips the assignment to settings_
    // below.
    try {
        save_settings(changed, environment_);
    } catch (const std::exception& error) {
        app().notify(std::string("Не удалось сохранить настройки: ") + error.what(),
                     tui::Severity::Error);
        return;
    }
    settings_.refresh_interval = check.value;
    app().notify(std::string(SAVED_MESSAGE));
}

void SettingsScreen::clear_cache() {
    // Besides preventing a second clear, this protects the label: a press let through now would
    // read CLEARING_LABEL as the text to restore, and the button would keep it for good.
    if (app().task_running(CLEAR_GROUP)) {
        return;  // the press before is still clearing
    }
    auto* button = find_as<tui::Button>("clear-cache");
    const std::string label = button->label();
    button->set_label(std::string(CLEARING_LABEL));
    // Shared by the task, which fills it, and the completion callback, which reads it; it lives as
    // long as either needs it, even after the screen has gone. The task likewise holds its own
    // share of the storage and captures nothing of the screen.
    auto cleared = std::make_shared<ClearResult>();
    // No question is asked before clearing, so the clear keeps a copy of what it deletes
    // (past days' token counts come from nowhere else); the copy and the delete may wait for
    // another process's lock, so both run in the task. The outcome is the application's to
    // tell, also once the screen has been left.
    app().run_exclusive(
        CLEAR_GROUP,
        [storage = storage_, cleared](std::stop_token stop) {
            *cleared = storage->clear_with_backup(std::move(stop));
        },
        [app = &app(), alive = std::weak_ptr<int>(alive_), button, label,
         cleared](const tui::TaskOutcome& outcome) {
            // The button goes with the screen, so the raw pointer may be used only while alive_
            // exists. The notifications below go through the captured application pointer and need
            // no such test.
            if (!alive.expired()) {
                button->set_label(label);
            }
            // An outcome that is neither failed nor finished gives no message. The result is read
            // only when the task finished, since otherwise it may not have been filled in.
            if (outcome.failed()) {
                app->notify("Не удалось очистить кэш: " + outcome.message, tui::Severity::Error);
            } else if (outcome.finished()) {
                app->notify(cleared_message(*cleared));
            }
        });
}

// Passes no environment, so the screen uses process_environment() for its directories and for
// saving.
std::unique_ptr<tui::Screen> make_settings_screen(Settings& settings,
                                                  const Credentials& credentials,
                                                  std::shared_ptr<Storage> storage,
                                                  RefreshAction refresh) {
    return std::make_unique<SettingsScreen>(settings, credentials, std::move(storage),
                                            std::move(refresh));
}

}  // namespace korvanta::ui
