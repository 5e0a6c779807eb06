#include "ui/app.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "core/services/alert_command.hpp"
#include "ui/alerts.hpp"
#include "ui/dashboard.hpp"
#include "ui/texts.hpp"

namespace korvanta::ui {

namespace {

constexpr std::string_view AHEAD_GROUP = "request-ahead";

// How long before a timed refresh its child is started: far more than the child takes to load
// libcurl, and a small part of the interval, so that the second process is there for seconds
// between refreshes, not all day.
std::chrono::milliseconds ahead_lead(std::chrono::milliseconds interval) {
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(3), interval / 4);
}

}  // namespace

namespace detail {

// The service default comes last because it reads the three members before it, which are in place
// by then. It gets the store as a plain pointer, so the shared pointer must stay alive beside it.
AppParts::AppParts(std::optional<Settings> settings, std::optional<Credentials> credentials,
                   std::shared_ptr<Storage> storage, std::shared_ptr<services::DataService> service)
    : _settings(settings ? std::move(*settings) : load_settings()),
      _credentials(credentials ? std::move(*credentials) : load_credentials()),
      _storage(storage ? std::move(storage) : std::make_shared<Storage>()),
      _service(service ? std::move(service)
                       : std::make_shared<services::DataService>(_settings, _credentials,
                                                                 _storage.get())) {}

}  // namespace detail

KorvantaMLTUI::KorvantaMLTUI(std::optional<Settings> settings,
                             std::optional<Credentials> credentials,
                             std::shared_ptr<Storage> storage,
                             std::shared_ptr<services::DataService> service,
                             std::shared_ptr<tui::Clock> clock, AlertOptions alerts)
    : detail::AppParts(std::move(settings), std::move(credentials), std::move(storage),
                       std::move(service)),
      tui::App(TITLE, std::move(clock)),
      alert_options_(std::move(alerts)),
      notify_mode_(tui::choose_notify_mode(alert_options_.notify, tui::process_env())) {
    set_up(*this);
    // A refresh waiting for the store's lock (another process holds it) must not hold up
    // quitting.
    on_quit([storage = _storage] { storage->interrupt(); });
}

void KorvantaMLTUI::start() {
    if (screen_count() > 0) {
        return;
    }
    std::shared_ptr<const services::Requests> requests =
        requests_ ? requests_ : std::shared_ptr<const services::Requests>(_service);
    auto dashboard = std::make_unique<DashboardScreen>(_service, _settings.refresh_interval,
                                                       _storage, _settings, _credentials, requests);
    // The record lies beside the store, where every process of the program finds it.
    AlertWork work{.ledger = book_ledger(_storage->path().parent_path()),
                   .settings = services::alert_settings(_settings),
                   .history = [storage = _storage] {
                       // The spike's baseline: the 30 days before today.
                       return storage->get_history(31);
                   }};
    AlertDelivery delivery;
    if (notify_mode_ != tui::NotifyMode::Off) {
        delivery.terminal = [this](const services::Alert& alert) {
            notify_terminal(tui::notification_bytes(
                {.id = alert.id,
                 .severity = std::string(services::severity_word(alert.severity)),
                 .text = alert.text},
                notify_mode_, tui::process_env()));
        };
    }
    if (!trim(alert_options_.command).empty()) {
        delivery.command = [this](std::vector<services::Alert> alerts) {
            run_alert_commands(std::move(alerts));
        };
    }
    dashboard->watch_alerts(std::move(work), std::move(delivery));
    dashboard->watch_trends({.catalogue =
                                 [service = _service, requests] {
                                     return [requests,
                                             inputs = service->inputs()](std::stop_token stop) {
                                         return requests->model_catalogue(inputs, stop);
                                     };
                                 },
                             .trends =
                                 [storage = _storage](std::stop_token stop) {
                                     return storage->hourly_trends(TREND_HOURS, stop);
                                 }});
    push_screen(std::move(dashboard));
    if (child_requests_) {
        // In step with the dashboard's timer, which started with the screen: a lead before
        // each of its ticks.
        const std::chrono::milliseconds interval = std::chrono::seconds(_settings.refresh_interval);
        set_timeout(interval - ahead_lead(interval), [this, interval] {
            start_child_ahead();
            set_interval(interval, [this] { start_child_ahead(); });
        });
    }
    if (const auto notice = environment_notice(_settings)) {
        notify(*notice, tui::Severity::Information);
    }
}

void KorvantaMLTUI::make_requests_in_child(services::ChildRequestsOptions options) {
    child_requests_ =
        std::make_shared<services::ChildRequests>(_storage->path(), std::move(options));
    requests_ = child_requests_;
}

void KorvantaMLTUI::start_child_ahead() {
    if (quitting() || task_running(AHEAD_GROUP)) {
        return;  // one waits already, or still serves the request that took it
    }
    // On a task's thread, which stays for as long as the child lives: it is the child's
    // parent, and its end (the dashboard's end) ends the child.
    run_exclusive(std::string(AHEAD_GROUP),
                  [child = child_requests_](std::stop_token stop) { child->start_ahead(stop); });
}

void KorvantaMLTUI::run_alert_commands(std::vector<services::Alert> alerts) {
    pending_commands_.insert(pending_commands_.end(), std::make_move_iterator(alerts.begin()),
                             std::make_move_iterator(alerts.end()));
    if (!command_running_) {
        start_alert_commands();
    }
}

void KorvantaMLTUI::start_alert_commands() {
    command_running_ = !pending_commands_.empty();
    if (!command_running_) {
        return;
    }
    std::vector<services::Alert> batch = std::exchange(pending_commands_, {});
    AlertCommand command{.line = alert_options_.command,
                         .working_directory = _storage->path().parent_path(),
                         .environment = nullptr,
                         .time_limit = ALERT_COMMAND_TIME_LIMIT,
                         .secrets = {_credentials.password, _credentials.static_token}};
    std::erase_if(command.secrets, [](const std::string& s) { return s.empty(); });
    auto failures = std::make_shared<std::vector<std::string>>();
    run_exclusive(
        "alert-command",
        [batch = std::move(batch), command = std::move(command), failures](std::stop_token stop) {
            for (const services::Alert& alert : batch) {
                if (stop.stop_requested()) {
                    return;
                }
                if (auto failure = run_alert_command(command, alert, stop)) {
                    failures->push_back(std::move(*failure));
                }
            }
        },
        [this, failures](const tui::TaskOutcome& outcome) {
            for (const std::string& failure : *failures) {
                notify(failure, tui::Severity::Error);
            }
            if (outcome.failed()) {
                notify(outcome.message, tui::Severity::Error);
            }
            if (!quitting()) {
                start_alert_commands();
            }
        });
}

int run_app() {
    // The settings say how alerts leave the program; an invalid `notify` was already put back
    // to its default when the settings were read.
    Settings settings = load_settings();
    AlertOptions alerts;
    alerts.notify = tui::parse_notify_mode(settings.notify).value_or(tui::NotifyMode::Auto);
    alerts.command = settings.alert_command;
    KorvantaMLTUI app(std::move(settings), std::nullopt, nullptr, nullptr, nullptr,
                      std::move(alerts));
    // libcurl, its thirty libraries and what the cloud sends stay in short-lived children:
    // the dashboard, open all day, never maps them.
    app.make_requests_in_child();
    return app.run();
}

}  // namespace korvanta::ui
