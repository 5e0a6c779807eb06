#include "ui/app.hpp"

#include <utility>

#include "ui/dashboard.hpp"
#include "ui/texts.hpp"

namespace korvanta::ui {

namespace detail {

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
                             std::shared_ptr<tui::Clock> clock)
    : detail::AppParts(std::move(settings), std::move(credentials), std::move(storage),
                       std::move(service)),
      tui::App(TITLE, std::move(clock)) {
    set_up(*this);
    // A refresh waiting for the store's lock (another process holds it) must not hold up
    // quitting.
    on_quit([storage = _storage] { storage->interrupt(); });
}

void KorvantaMLTUI::start() {
    if (screen_count() > 0) {
        return;
    }
    push_screen(std::make_unique<DashboardScreen>(_service, _settings.refresh_interval, _storage,
                                                  _settings, _credentials));
    if (const auto notice = environment_notice(_settings)) {
        notify(*notice, tui::Severity::Information);
    }
}

int run_app() {
    KorvantaMLTUI app;
    return app.run();
}

}  // namespace korvanta::ui
