// The application: owns the settings, the credentials, the history store and the refresh
// service for its whole run, and shows the dashboard as its first and lowest screen.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/services/alerts.hpp"
#include "core/services/data_service.hpp"
#include "core/services/refresh_child.hpp"
#include "core/store/storage.hpp"
#include "tui/app.hpp"
#include "tui/notify.hpp"

namespace korvanta::ui {

namespace detail {

// What the application owns. A base class of its own, constructed before the terminal
// application and destroyed after it, so that the refresh threads, which the terminal
// application stops and joins as it goes, find the records in place until then. (A refresh
// that will not end is left behind at exit; it holds the service and store itself.)
struct AppParts {
    AppParts(std::optional<Settings> settings, std::optional<Credentials> credentials,
             std::shared_ptr<Storage> storage, std::shared_ptr<services::DataService> service);

    Settings _settings;
    Credentials _credentials;
    std::shared_ptr<Storage> _storage;
    std::shared_ptr<services::DataService> _service;
};

}  // namespace detail

// How alerts leave the program besides the screen's notifications.
struct AlertOptions {
    tui::NotifyMode notify = tui::NotifyMode::Auto;  // the terminal's own notification
    std::string command{};                           // the user's alert command; blank: none
};

class KorvantaMLTUI : private detail::AppParts, public tui::App {
  public:
    static constexpr const char* TITLE = "Korvanta ML Tokens";

    // Each part that is absent is made here, in this order: the settings and the credentials
    // loaded from their files and the environment, the store opened in the data directory, a
    // service over those three. A given service is used as it is. Loading or opening failures
    // throw before anything touches the terminal. `clock` is for tests.
    explicit KorvantaMLTUI(std::optional<Settings> settings = std::nullopt,
                           std::optional<Credentials> credentials = std::nullopt,
                           std::shared_ptr<Storage> storage = nullptr,
                           std::shared_ptr<services::DataService> service = nullptr,
                           std::shared_ptr<tui::Clock> clock = nullptr, AlertOptions alerts = {});

    Settings& settings() { return _settings; }
    Credentials& credentials() { return _credentials; }
    Storage& storage() { return *_storage; }
    services::DataService& service() { return *_service; }

    // The dashboard's requests go to a child process of the program (refresh_child.hpp)
    // instead of the service; call before start().
    void make_requests_in_child(services::ChildRequestsOptions options = {});

    // Pushes the dashboard (once); run() does it before the first frame, tests call it.
    void start();

  protected:
    void on_start() override { start(); }

  private:
    // Alert commands run one batch at a time in a task, in the order the alerts came.
    void run_alert_commands(std::vector<services::Alert> alerts);
    void start_alert_commands();
    // The next timed refresh's child, started a little before the refresh is due.
    void start_child_ahead();

    AlertOptions alert_options_;
    tui::NotifyMode notify_mode_ = tui::NotifyMode::Auto;  // resolved once, at start
    std::vector<services::Alert> pending_commands_;
    bool command_running_ = false;
    std::shared_ptr<const services::Requests> requests_;             // null: the service's own
    std::shared_ptr<const services::ChildRequests> child_requests_;  // the same, in a child
};

// Builds the application from the user's configuration and runs it on the terminal until the
// user quits. Returns the exit status: 0 after `q`, 128 + the number of a stopping signal.
int run_app();

}  // namespace korvanta::ui
