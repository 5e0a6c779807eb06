// The dashboard: the month's spend, the 24-hour metrics and the per-model table, refreshed on a
// timer and on demand. The text of each part is built by pure functions from the refresh's
// result, so the screen only places it.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/records/models.hpp"
#include "core/services/data_service.hpp"
#include "tui/app.hpp"
#include "tui/data_table.hpp"
#include "tui/screen.hpp"
#include "tui/style.hpp"
#include "tui/widget.hpp"
#include "ui/alerts.hpp"
#include "ui/costs.hpp"
#include "ui/figures.hpp"
#include "ui/trends.hpp"

namespace korvanta {
class Storage;
}

namespace korvanta::ui {

// The moment in the user's time zone as "15.12.2026 14:03".
std::string local_date_time(const Timestamp& at);

// "online · 1 234,50 ₽", "offline · —".
std::string dashboard_subtitle(const services::DashboardData& data);

// The lines the month panel can show, in the order shown.
enum class MonthLine {
    Title,
    TitleGap,
    Amount,
    AccountTotal,
    Requests,
    Tokens,
    Today,
    Forecast,
    LastMonth,
    LastHour,
    Input,
    Output,
    CacheRead,
    CacheWrite,
    IamGap,
    IamNote,
    BudgetGap,
    BudgetTitle,
    BudgetLimit,
    BudgetSpent,
    BudgetRemaining,
    BudgetReset,
    BudgetOverLimit,
    BudgetRunout,
    OfflineGap,
    Offline,
    OfflineSince,
    ErrorGap,
    Error,
};

// When the panel is too short, its lines give way one at a time in this order, first to go
// first: the blank lines (no row stays blank while a line with text is left out), then the
// 24-hour token counters (the metrics panel shows them too), the last hour's spend, last
// month's figure, the whole account's, the forecast, the budget's reset date, the budget from
// its top down, the run-out time below it with it (the remainder, which warns, last). The rest
// always stays; the error text is cut last (fit_month_panel).
// clang-format off
inline constexpr MonthLine MONTH_GIVE_WAY[] = {
    MonthLine::TitleGap,
    MonthLine::BudgetGap,
    MonthLine::IamGap,
    MonthLine::OfflineGap,
    MonthLine::ErrorGap,
    MonthLine::CacheWrite,
    MonthLine::CacheRead,
    MonthLine::Output,
    MonthLine::Input,
    MonthLine::IamNote,
    MonthLine::LastHour,
    MonthLine::LastMonth,
    MonthLine::AccountTotal,
    MonthLine::Forecast,
    MonthLine::BudgetReset,
    MonthLine::BudgetTitle,
    MonthLine::BudgetLimit,
    MonthLine::BudgetSpent,
    MonthLine::BudgetOverLimit,
    MonthLine::BudgetRunout,
    MonthLine::BudgetRemaining,
};
// clang-format on

struct MonthPanelLine {
    MonthLine kind;
    tui::Line line;
};

// The month panel's text, one entry per line that the data calls for, in the order shown.
struct MonthPanelText {
    std::vector<MonthPanelLine> lines;

    std::vector<tui::Line> all() const;
    // The line of that kind; nullptr when the data has none.
    const tui::Line* find(MonthLine kind) const;
};

// "Потребление за месяц · роутер main" for the gateway's figure of that router, "… · весь
// аккаунт" for billing's, without a scope for stored figures, which do not say whose they were.
std::string month_panel_title(const services::DashboardData& data);
MonthPanelText month_panel_text(const services::DashboardData& data);
std::vector<tui::Line> metrics_panel_lines(const services::DashboardData& data);

// The metrics panel's text: its lines, with the account's 24-hour sparklines (each below its
// figure, availability and TTFT) where `trend` holds any.
struct MetricsPanelText {
    std::vector<tui::Line> lines;
    std::vector<bool> trend;  // per line: a sparkline
};
MetricsPanelText metrics_panel_text(const services::DashboardData& data,
                                    const HourlySeries* trend = nullptr);
// Its lines for a text area of `width` x `height` cells, wrapped: a sparkline gives way first,
// where the panel is narrower than it (it is never wrapped) or too short for every line (TTFT's
// first, then availability's).
std::vector<tui::Line> fit_metrics_panel(const MetricsPanelText& text, int width, int height);

// The line that stands for lines left out, one per run of them.
inline constexpr const char* GAP_MARK = "…";

// The month panel's lines for a text area of `width` x `height` cells. Every line wraps at
// word boundaries; none is cut. When they do not all fit, lines give way in MONTH_GIVE_WAY's
// order until the rest fits, and a line given way comes back whenever it fits again, so no
// row stays blank while a line is left out. When even the lines that stay are too tall, the
// error keeps its first rows and its last shown row ends in GAP_MARK.
std::vector<tui::Line> fit_month_panel(const MonthPanelText& text, int width, int height);

// Rows the month panel needs at `width` with nothing left out.
int month_panel_height(const MonthPanelText& text, int width);

// The model table's columns and one row of cells per model, in the gateway's order.
const std::vector<std::string>& model_table_columns();
std::vector<std::vector<std::string>> model_table_rows(const services::DashboardData& data);
// A model's row with its figures in their exact exponent forms, for cells wider than the table.
std::vector<std::string> model_table_exact_row(const ModelMetrics& model);

// The screens that the dashboard opens, each made by its own module (history.cpp, keys.cpp,
// model_detail.cpp, settings.cpp). A factory may return null while its screen is not built;
// the dashboard then stays as it is. `refresh` is the dashboard's refresh, for their `r`.
// `daily_history`: a static token is configured, so billing gives the days.
std::unique_ptr<tui::Screen> make_history_screen(std::shared_ptr<Storage> storage,
                                                 bool daily_history);
std::unique_ptr<tui::Screen> make_keys_screen(const services::DashboardData& data,
                                              RefreshAction refresh);
std::unique_ptr<tui::Screen> make_model_detail_screen(const services::DashboardData& data,
                                                      std::size_t row, RefreshAction refresh,
                                                      std::shared_ptr<const ModelExtras> extras);
std::unique_ptr<tui::Screen> make_settings_screen(Settings& settings,
                                                  const Credentials& credentials,
                                                  std::shared_ptr<Storage> storage,
                                                  RefreshAction refresh);

// The month panel: draws the fitted text for whatever size layout gave it.
class MonthPanel : public tui::Static {
  public:
    MonthPanel();
    void set_text(MonthPanelText text);
    const MonthPanelText& text() const { return text_; }

  protected:
    void draw_content(tui::Canvas& canvas, tui::Rect content) const override;

  private:
    MonthPanelText text_;
};

// The metrics panel: draws its fitted text for whatever size layout gave it.
class MetricsPanel : public tui::Static {
  public:
    MetricsPanel();
    void set_text(MetricsPanelText text);

  protected:
    std::vector<tui::Line> lines_at(int content_width) const override;
    void draw_content(tui::Canvas& canvas, tui::Rect content) const override;

  private:
    MetricsPanelText text_;
};

class DashboardScreen : public tui::Screen {
  public:
    // One refresh as it runs on its own thread.
    using RefreshWork = std::function<services::DashboardData(std::stop_token)>;
    // Called on the interface thread as a refresh starts: copies what the refresh reads of
    // the shared records, so the work never meets a record the interface is changing.
    using RefreshFn = std::function<RefreshWork()>;

    // The refresh keeps the service and the store alive while it runs, so a refresh thread
    // that the application leaves behind at exit never meets them destroyed.
    // The requests go to `requests`, the service's own when it is null.
    DashboardScreen(std::shared_ptr<const services::DataService> service, int refresh_interval,
                    std::shared_ptr<Storage> storage, Settings& settings, Credentials& credentials,
                    std::shared_ptr<const services::Requests> requests = nullptr);
    // For tests: the refresh done by `refresh` instead of a service, and the costs screen's
    // month read by `month`.
    DashboardScreen(RefreshFn refresh, int refresh_interval, std::shared_ptr<Storage> storage,
                    Settings& settings, Credentials& credentials, MonthSource month = {});

    const services::DashboardData& data() const { return data_; }
    // Replaces the data and redraws from it.
    void set_data(services::DashboardData data);
    bool loading() const { return loading_; }
    // Refresh tasks that have ended so far, cancelled ones included.
    int refreshes_ended() const { return refreshes_ended_; }

    void on_mount() override;
    void on_data_table_row_selected(tui::DataTable& table, int row) override;

    void action_refresh();
    void action_history();
    void action_keys();
    void action_settings();
    void action_alerts();
    void action_costs();

    // Alerts from each refresh: `work` runs in the refresh's task once its figures are in,
    // and what it decided reaches the user here (notifications) and through `delivery`.
    // Without it the dashboard evaluates and sends nothing. Call before the screen is shown.
    void watch_alerts(AlertWork work, AlertDelivery delivery);
    // The model catalogue (as the screen opens, then every CATALOGUE_PERIOD) and the 24-hour
    // trends (after each refresh), each in a task; without it neither is fetched. Call before
    // the screen is shown.
    void watch_trends(TrendsWork work);
    // What they brought so far; the model detail screen reads it too.
    std::shared_ptr<const ModelExtras> extras() const { return extras_; }
    static constexpr const char* CATALOGUE_GROUP = "model-catalogue";
    static constexpr const char* TRENDS_GROUP = "trends";

    // What the last refresh found out about alerts.
    const AlertOutcome& alerts() const { return alerts_; }
    // Alerts another process sent since the alerts screen was last opened.
    std::size_t unseen_alerts() const { return alerts_.unseen; }

    static constexpr const char* REFRESH_GROUP = "refresh";

  private:
    void compose();
    void _refresh();
    void watch_data();
    void _update_month_panel(const services::DashboardData& data);
    void _update_metrics_panel(const services::DashboardData& data);
    void _update_models_table(const services::DashboardData& data);
    void set_loading(bool loading);
    // Shows a refresh's figures before its task ends.
    std::function<void(const services::DashboardData&)> early_figures();
    void open(std::unique_ptr<tui::Screen> screen);
    // On the interface thread: tells the user what a refresh's alert stage decided.
    void take_alerts(AlertOutcome outcome, bool current);
    void show_unseen(std::size_t count);
    void fetch_catalogue();
    void read_trends();

    // Names the dashboard is known by keep their leading underscore (`_refresh_interval`,
    // `_storage`, `_refresh`, …); the rest are ours and end in one.
    RefreshFn refresh_;
    MonthSource month_;  // the costs screen's month; empty: not read
    int _refresh_interval;
    std::shared_ptr<Storage> _storage;  // the history and settings screens read it in tasks
    Settings& _settings;
    Credentials& _credentials;

    services::DashboardData data_;
    bool loading_ = false;
    std::uint64_t generation_ = 0;  // the newest refresh task; older ones only clean up
    int refreshes_ended_ = 0;
    std::optional<tui::TimerId> timer_;

    MonthPanel* month_panel_ = nullptr;
    MetricsPanel* metrics_panel_ = nullptr;
    tui::DataTable* models_table_ = nullptr;

    std::shared_ptr<const AlertWork> alert_work_;  // null: no alerts
    AlertDelivery delivery_;
    AlertOutcome alerts_;
    Timestamp alerts_seen_at_{};       // when the alerts screen was last open (or the start)
    bool alert_failure_told_ = false;  // a run of failed decisions is told once

    TrendsWork trends_work_;
    std::shared_ptr<ModelExtras> extras_ = std::make_shared<ModelExtras>();
    std::optional<tui::TimerId> catalogue_timer_;
};

}  // namespace korvanta::ui
