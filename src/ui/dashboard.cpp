#include "ui/dashboard.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <utility>

#include "core/errors.hpp"
#include "core/records/models.hpp"
#include "core/services/alerts.hpp"
#include "core/services/forecast.hpp"
#include "core/store/storage.hpp"
#include "tui/cells.hpp"
#include "ui/keys.hpp"

namespace korvanta::ui {

using services::DashboardData;
using tui::Line;
using tui::Span;

namespace {

Line blank() {
    return Line{};
}

void append(std::vector<Line>& out, const std::vector<Line>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// "Input: 1 234" and the three others, for either panel.
std::vector<Line> token_lines(const TokenUsage& usage) {
    return {
        tui::line("Input: " + format_tokens(usage.input_tokens())),
        tui::line("Output: " + format_tokens(usage.output_tokens())),
        tui::line("Cache read: " + format_tokens(usage.cache_read_tokens())),
        tui::line("Cache write: " + format_tokens(usage.cache_write_tokens())),
    };
}

// A warning stays visible without colours (NO_COLOR) through its weight.
tui::Style warning_style() {
    return tui::combine(tui::red(), tui::bold());
}

}  // namespace

std::string local_date_time(const Timestamp& at) {
    // floor rounds towards the past on either side of the epoch: -0.5 s becomes -1, where a plain
    // cast would give 0.
    const auto seconds =
        std::chrono::floor<std::chrono::seconds>(at.to_sys()).time_since_epoch().count();
    const auto tt = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r writes into the caller's struct rather than shared storage, so a conversion on
    // another thread cannot overwrite this one. When it cannot convert the moment, the text falls
    // back to UTC.
    if (localtime_r(&tt, &local) == nullptr) {
        return at.to_utc().to_string();
    }
    char buf[32];
    // A four-digit year makes 16 characters, well within the buffer. strftime returns the length
    // without the closing zero, which is what the string needs.
    const std::size_t n = std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M", &local);
    return std::string(buf, n);
}

// Status and amount are chosen apart, so a record with no consumption that is not marked offline
// reads "online · —": the dash keeps missing data distinct from a sum of zero.
std::string dashboard_subtitle(const DashboardData& data) {
    const std::string status = data.offline ? "offline" : "online";
    const std::string amount =
        data.month_consumption ? format_rub(data.month_consumption->amount_rub()) : "—";
    return status + " · " + amount;
}

std::vector<Line> MonthPanelText::all() const {
    std::vector<Line> out;
    out.reserve(lines.size());
    for (const MonthPanelLine& entry : lines) {
        out.push_back(entry.line);
    }
    return out;
}

// Returns the first line of the kind. The pointer leads into lines, so it is good only until lines
// is changed or destroyed.
const Line* MonthPanelText::find(MonthLine kind) const {
    for (const MonthPanelLine& entry : lines) {
        if (entry.kind == kind) {
            return &entry.line;
        }
    }
    return nullptr;
}

std::string month_panel_title(const DashboardData& data) {
    std::string title = "Потребление за месяц";
    if (!data.month_consumption) {
        return title;
    }
    // Stored figures do not say whose they were: they name no scope rather than a wrong one.
    switch (services::month_source(data)) {
        case services::MonthSource::router:
            if (!data.router_name.empty()) {
                title += " · роутер " + data.router_name;
            }
            break;
        case services::MonthSource::billing:
            title += " · весь аккаунт";
            break;
        case services::MonthSource::unknown:
            break;
    }
    return title;
}

MonthPanelText month_panel_text(const DashboardData& data) {
    MonthPanelText text;
    const auto add = [&](MonthLine kind, Line line) {
        text.lines.push_back(MonthPanelLine{kind, std::move(line)});
    };
    const services::MonthSource source = services::month_source(data);
    // Projected from live figures only: stored ones may be from another month.
    std::optional<Decimal> forecast;
    add(MonthLine::Title, tui::line(month_panel_title(data), tui::bold()));
    add(MonthLine::TitleGap, blank());
    if (!data.month_consumption) {
        add(MonthLine::Amount, tui::line("Нет данных"));
    } else {
        const Consumption& month = *data.month_consumption;
        add(MonthLine::Amount,
            Line{Span{"Сумма: "}, Span{format_rub(month.amount_rub()), tui::bold()}});
        if (source == services::MonthSource::router && data.account_month_rub &&
            *data.account_month_rub != month.amount_rub()) {
            add(MonthLine::AccountTotal,
                tui::line("Весь аккаунт: " + format_rub(*data.account_month_rub), tui::dim()));
        }
        add(MonthLine::Requests, tui::line("Запросы: " + format_tokens(month.requests())));
        add(MonthLine::Tokens, tui::line("Токены: " + format_tokens(month.tokens_total())));
        if (data.today_amount_rub) {
            const Decimal& today = *data.today_amount_rub;
            // Billing's UTC day, the account's: said where the title names a router, as
            // a title of the account's says it already.
            std::string label = "Сегодня";
            if (local_offset_nonzero(data.updated_at ? *data.updated_at : month.period())) {
                label += " (UTC)";
            }
            if (source == services::MonthSource::router && !data.router_name.empty()) {
                label += " · весь аккаунт";
            }
            add(MonthLine::Today, tui::line(label + ": " +
                                                (today.is_negative() ? services::refund_text(today)
                                                                     : format_rub(today)),
                                            tui::dim()));
        }
        std::optional<services::Forecast> projected;
        if (!data.offline) {
            // The refresh works it out from the stored days; figures made without it (no
            // refresh behind them) get the rule that needs none.
            projected = data.forecast ? data.forecast
                                      : services::pick_forecast(month.amount_rub(), month.period(),
                                                                source, {});
        }
        if (projected) {
            add(MonthLine::Forecast, tui::line(services::forecast_line(*projected), tui::dim()));
            forecast = services::limit_forecast(projected->value, month.amount_rub(),
                                                month.period(), data.budget);
        }
        if (data.last_month && !data.offline) {
            add(MonthLine::LastMonth,
                tui::line(services::last_month_line(*data.last_month), tui::dim()));
        }
        // The service gives it only for live figures with a snapshot of about an hour ago.
        if (data.hour_spend && !data.offline) {
            add(MonthLine::LastHour,
                tui::line("За последний час: ≈ " + format_rub(*data.hour_spend), tui::dim()));
        }
        if (data.metrics) {
            const std::vector<Line> tokens = token_lines(data.metrics->tokens());
            const MonthLine kinds[] = {MonthLine::Input, MonthLine::Output, MonthLine::CacheRead,
                                       MonthLine::CacheWrite};
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                add(kinds[i], tokens[i]);
            }
        } else {
            add(MonthLine::IamGap, blank());
            add(MonthLine::IamNote, tui::line("(токены — только через IAM)", tui::dim()));
        }
    }
    if (data.budget) {
        const services::BudgetWarning warning = services::budget_warning(*data.budget, forecast);
        add(MonthLine::BudgetGap, blank());
        add(MonthLine::BudgetTitle, tui::line("Бюджет", tui::bold()));
        const Decimal& limit = data.budget->spend_limit_rub();
        add(MonthLine::BudgetLimit, tui::line("Лимит: " + limit_text(limit)));
        add(MonthLine::BudgetSpent,
            tui::line("Потрачено: " + format_rub(data.budget->spend_rub())));
        add(MonthLine::BudgetRemaining,
            tui::line("Остаток: " + remaining_text(limit, data.budget->remaining_rub()),
                      warning.low_remaining ? warning_style() : tui::Style{}));
        if (data.budget->resets_at()) {
            add(MonthLine::BudgetReset,
                tui::line("Сброс: " + local_date(*data.budget->resets_at())));
        }
        if (warning.forecast_over_limit) {
            add(MonthLine::BudgetOverLimit, tui::line("Прогноз превышает лимит", warning_style()));
        }
        // Only from live figures with the last hour's pace, and only when the remainder runs
        // out before the budget resets (the month's end, unless the budget says otherwise).
        if (data.updated_at) {
            if (const auto runout =
                    services::budget_runout(services::alert_inputs(data, {}, *data.updated_at))) {
                add(MonthLine::BudgetRunout, tui::line("Хватит до ≈ " + local_day_time(*runout) +
                                                           " при темпе последнего часа",
                                                       tui::dim()));
            }
        }
    }
    if (data.offline) {
        add(MonthLine::OfflineGap, blank());
        add(MonthLine::Offline, tui::line("офлайн (данные из кэша)", tui::dim()));
        if (data.month_consumption) {
            add(MonthLine::OfflineSince,
                tui::line("данные от " + local_date_time(data.month_consumption->period()),
                          tui::dim()));
        }
    }
    if (const auto error = data.error()) {
        add(MonthLine::ErrorGap, blank());
        add(MonthLine::Error, tui::line(*error, tui::red()));
    }
    return text;
}

namespace {

// The last row of a cut error: as much of `line` as fits before the gap mark.
Line cut_with_mark(const Line& line, int width) {
    Line out;
    // Wrapping one column narrower and keeping the first row leaves a column for the mark: at
    // width 20 the text gets at most 19. At width 1 the mark stands alone.
    if (width > 1) {
        const std::vector<Line> shorter = tui::wrap(line, width - 1);
        if (!shorter.empty()) {
            out = shorter.front();
        }
    }
    // The mark continues the style of the text before it and is red when no text was kept.
    const tui::Style style = out.empty() ? tui::red() : out.back().style;
    out.push_back(Span{GAP_MARK, style});
    return out;
}

// The title on one row: the router's name, at its end, gives way first, marked "…".
std::vector<Line> one_row(const Line& line, int width) {
    if (tui::display_width(line) <= width) {
        return {line};
    }
    std::string text;
    for (const Span& span : line) {
        text += span.text;
    }
    const tui::Style style = line.empty() ? tui::Style{} : line.front().style;
    return {tui::line(tui::clip_to_width(text, std::max(width - 1, 0)) + "…", style)};
}

// The month panel's lines, each wrapped to the panel's width, and which of them are left out.
class MonthLayout {
  public:
    MonthLayout(const MonthPanelText& text, int width) : text_(text), hidden_(text.lines.size()) {
        for (const MonthPanelLine& entry : text.lines) {
            wrapped_.push_back(entry.kind == MonthLine::Title ? one_row(entry.line, width)
                                                              : tui::wrap(entry.line, width));
        }
    }

    void hide(std::size_t line, bool hidden) { hidden_[line] = hidden; }

    // The rows shown: the lines kept, one GAP_MARK row for each run of lines left out that
    // held more than blank lines.
    std::vector<Line> rows() const {
        std::vector<Line> out;
        // Remembers that a hidden line had text until the next shown line, or the end, puts out
        // the mark. Of A, blank, B, C with the middle two hidden, the rows are A, mark, C; with
        // only the blank hidden they are A, B, C and no mark.
        bool gap = false;
        for (std::size_t i = 0; i < wrapped_.size(); ++i) {
            if (hidden_[i]) {
                gap = gap || !text_.lines[i].line.empty();
                continue;
            }
            if (gap) {
                out.push_back(tui::line(GAP_MARK, tui::dim()));
                gap = false;
            }
            append(out, wrapped_[i]);
        }
        if (gap) {
            out.push_back(tui::line(GAP_MARK, tui::dim()));
        }
        return out;
    }

    const std::vector<Line>& wrapped(std::size_t line) const { return wrapped_[line]; }

  private:
    const MonthPanelText& text_;
    std::vector<std::vector<Line>> wrapped_;
    std::vector<bool> hidden_;
};

}  // namespace

// Counts the rows with no line hidden, hence without gap marks. It uses the same wrapping as
// fit_month_panel, so a panel given this height shows its whole text.
int month_panel_height(const MonthPanelText& text, int width) {
    return static_cast<int>(MonthLayout(text, std::max(width, 1)).rows().size());
}

// Works in stages: hide lines until the rest fits, bring back those there is still room for, and
// cut the error if hiding was not enough. The result never has more than height rows; a height of
// zero or less gives none.
std::vector<Line> fit_month_panel(const MonthPanelText& text, int width, int height) {
    width = std::max(width, 1);
    const auto room = static_cast<std::size_t>(std::max(height, 0));
    MonthLayout layout(text, width);
    std::vector<Line> rows = layout.rows();

    // The lines present, in the order they give way.
    std::vector<std::size_t> order;
    // The kinds set the order and the text supplies the indices. An absent kind adds nothing, and
    // lines sharing a kind go from the top down.
    for (const MonthLine kind : MONTH_GIVE_WAY) {
        for (std::size_t i = 0; i < text.lines.size(); ++i) {
            if (text.lines[i].kind == kind) {
                order.push_back(i);
            }
        }
    }
    std::size_t given = 0;
    // Hiding a line does not always save a row: a one-row line between two shown ones is replaced
    // by a one-row mark. The rows are therefore built anew after each step instead of being
    // counted down.
    while (rows.size() > room && given < order.size()) {
        layout.hide(order[given++], true);
        rows = layout.rows();
    }
    if (rows.size() <= room) {
        // The last line to go may have freed more rows than were missing (a wrapped one, or
        // one whose gap mark took its row): the lines given way come back, the latest first,
        // wherever they fit.
        for (std::size_t k = given; k-- > 0;) {
            // Example with room for 5: A, B and D take one row each, C three, and B gives way
            // before C. Hiding B leaves 6 rows because of the mark, and hiding C as well leaves 3.
            // C back makes 6 again, so it stays hidden; B back makes A, B, mark, D, which is 4, so
            // B returns.
            layout.hide(order[k], false);
            std::vector<Line> tried = layout.rows();
            if (tried.size() <= room) {
                rows = std::move(tried);
            } else {
                layout.hide(order[k], true);
            }
        }
        return rows;
    }

    // Even the lines that stay are too tall: the error, shown last, is cut to the rows left,
    // its first row always kept.
    const std::vector<Line>* error = nullptr;
    for (std::size_t i = 0; i < text.lines.size(); ++i) {
        if (text.lines[i].kind == MonthLine::Error) {
            error = &layout.wrapped(i);
        }
    }
    // With no error to cut, or no rows at all, the top rows are kept and the rest is dropped
    // without a mark.
    if (error == nullptr || room == 0) {
        rows.resize(std::min(rows.size(), room));
        return rows;
    }
    // Example: 4 rows stand above an error of 6. With room for 8, all 4 stay and the error gets 4,
    // three whole and the fourth cut with the mark. With room for 3, only 2 rows stay above and
    // the error keeps its first row, marked.
    const std::size_t before = rows.size() - error->size();
    // Below the smallest supported size the lines above give way to the error's first row.
    const std::size_t kept_before = std::min(before, room - 1);
    const std::size_t keep = room - kept_before;  // rows of the error, at least one
    // error points into the layout's wrapped lines, not into rows, so shortening rows leaves it
    // valid.
    rows.resize(kept_before);
    rows.insert(rows.end(), error->begin(), error->begin() + static_cast<std::ptrdiff_t>(keep - 1));
    rows.push_back(cut_with_mark((*error)[keep - 1], width));
    return rows;
}

std::vector<Line> metrics_panel_lines(const DashboardData& data) {
    return metrics_panel_text(data).lines;
}

MetricsPanelText metrics_panel_text(const DashboardData& data, const HourlySeries* trend) {
    MetricsPanelText text;
    const auto add = [&](Line line, bool is_trend = false) {
        text.lines.push_back(std::move(line));
        text.trend.push_back(is_trend);
    };
    const auto add_trend = [&](const std::vector<std::optional<double>>& series) {
        if (auto line = trend != nullptr ? trend_line(series) : std::nullopt) {
            add(std::move(*line), true);
        }
    };
    add(tui::line("Метрики за 24 часа", tui::bold()));
    add(blank());
    if (!data.metrics) {
        add(tui::line("Нет данных"));
        return text;
    }
    const Metrics& m = *data.metrics;
    add(tui::line("Доступность: " + format_percent(m.availability_pct())));
    if (trend != nullptr) {
        add_trend(trend->availability_pct);
    }
    add(tui::line("Средний TTFT: " + format_ms(m.avg_ttft_ms()) + " мс"));
    if (trend != nullptr) {
        add_trend(trend->avg_ttft_ms);
    }
    add(tui::line("Средняя задержка: " + format_ms(m.avg_latency_ms()) + " мс"));
    add(tui::line("Запросы: " + format_tokens(m.requests())));
    for (Line& line : token_lines(m.tokens())) {
        add(std::move(line));
    }
    return text;
}

std::vector<Line> fit_metrics_panel(const MetricsPanelText& text, int width, int height) {
    width = std::max(width, 1);
    std::vector<std::vector<Line>> rows;  // per line
    std::vector<std::size_t> trends;      // the sparklines' places, TTFT's last
    std::size_t total = 0;
    for (std::size_t i = 0; i < text.lines.size(); ++i) {
        const bool is_trend = i < text.trend.size() && text.trend[i];
        if (is_trend && width < SPARKLINE_WIDTH) {
            rows.emplace_back();
            continue;
        }
        rows.push_back(is_trend                ? std::vector<Line>{text.lines[i]}
                       : text.lines[i].empty() ? std::vector<Line>{Line{}}
                                               : tui::wrap(text.lines[i], width));
        total += rows.back().size();
        if (is_trend) {
            trends.push_back(i);
        }
    }
    for (auto it = trends.rbegin();
         it != trends.rend() && total > static_cast<std::size_t>(std::max(height, 0)); ++it) {
        total -= rows[*it].size();
        rows[*it].clear();
    }
    std::vector<Line> out;
    for (std::vector<Line>& line_rows : rows) {
        append(out, line_rows);
    }
    return out;
}

// Built on the first call and kept for the run, so the returned reference stays good. The labels
// must keep the order in which model_table_rows fills its cells.
const std::vector<std::string>& model_table_columns() {
    static const std::vector<std::string> columns = {"Модель", "Запросы", "Доступность", "TTFT, мс",
                                                     "Задержка, мс"};
    return columns;
}

// Gives one row per model in the order of data.models. on_data_table_row_selected uses the row
// number as an index into that vector, so sorting or filtering only here would open the wrong
// model.
std::vector<std::vector<std::string>> model_table_rows(const DashboardData& data) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(data.models.size());
    for (const ModelMetrics& model : data.models) {
        rows.push_back({model.model_name(), format_tokens(model.requests()),
                        format_percent(model.availability_pct()), format_ms(model.avg_ttft_ms()),
                        format_ms(model.avg_latency_ms())});
    }
    return rows;
}

std::vector<std::string> model_table_exact_row(const ModelMetrics& model) {
    // A percentage is at most "100,0%": it always fits.
    return {{},
            format_count_exact(model.requests()),
            {},
            format_ms_exact(model.avg_ttft_ms()),
            format_ms_exact(model.avg_latency_ms())};
}

// ---------------------------------------------------------------- the screen

namespace {

constexpr int PANELS_HEIGHT = 10;    // the panel row when its text fits
constexpr int MIN_TABLE_HEIGHT = 5;  // its header and four models

// Both panels take an equal fr(1) share of the row, and the right margin keeps a column between
// them.
tui::BoxStyle panel_style() {
    using namespace tui;
    return {.width = fr(1),
            .margin = Edges{.right = 1},
            .padding = edges(1, 2),
            .border = rounded_border(Color::Primary)};
}

}  // namespace

MonthPanel::MonthPanel() : tui::Static("month-panel") {
    style() = panel_style();
}

// The text is kept twice: with its kinds for draw_content to fit, and as bare lines in Static, so
// that lines() and plain_text() give the full text even when less is drawn. Both copies have to
// change together.
void MonthPanel::set_text(MonthPanelText text) {
    text_ = std::move(text);
    set_lines(text_.all());
}

// Fits the full text afresh on each draw, so lines that gave way return when the panel grows,
// without new data.
void MonthPanel::draw_content(tui::Canvas& canvas, tui::Rect content) const {
    const std::vector<Line> lines = fit_month_panel(text_, content.w, content.h);
    for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < content.h; ++i) {
        canvas.draw_line(content.x, content.y + static_cast<int>(i), lines[i], content.w);
    }
}

MetricsPanel::MetricsPanel() : tui::Static("metrics-panel") {
    style() = panel_style();
}

void MetricsPanel::set_text(MetricsPanelText text) {
    text_ = std::move(text);
    set_lines(text_.lines);
}

std::vector<Line> MetricsPanel::lines_at(int content_width) const {
    return fit_metrics_panel(text_, content_width, std::numeric_limits<int>::max());
}

void MetricsPanel::draw_content(tui::Canvas& canvas, tui::Rect content) const {
    const std::vector<Line> lines = fit_metrics_panel(text_, content.w, content.h);
    for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < content.h; ++i) {
        canvas.draw_line(content.x, content.y + static_cast<int>(i), lines[i], content.w);
    }
}

DashboardScreen::DashboardScreen(std::shared_ptr<const services::DataService> service,
                                 int refresh_interval, std::shared_ptr<Storage> storage,
                                 Settings& settings, Credentials& credentials,
                                 std::shared_ptr<const services::Requests> requests)
    : DashboardScreen(
          [this, service, storage,
           requests = requests
                          ? requests
                          : std::shared_ptr<const services::Requests>(service)]() -> RefreshWork {
              return [service, requests, storage, inputs = service->inputs(),
                      show = early_figures()](std::stop_token stop) {
                  // The figures are shown as soon as their snapshot is in; the store's upkeep
                  // (past days, old snapshots) goes on behind them.
                  return requests->refresh(inputs, stop, [&](const services::DashboardData& data) {
                      if (!stop.stop_requested()) {
                          show(data);
                      }
                  });
              };
          },
          refresh_interval, storage, settings, credentials,
          [service,
           requests = requests ? requests : std::shared_ptr<const services::Requests>(service)](
              const std::vector<ApiKeyUsage>& keys) -> MonthWork {
              return [service, requests, inputs = service->inputs(), keys](std::stop_token stop) {
                  return requests->month_breakdown(inputs, keys, stop);
              };
          }) {}

DashboardScreen::DashboardScreen(RefreshFn refresh, int refresh_interval,
                                 std::shared_ptr<Storage> storage, Settings& settings,
                                 Credentials& credentials, MonthSource month)
    : tui::Screen("dashboard-screen"),
      refresh_(std::move(refresh)),
      month_(std::move(month)),
      _refresh_interval(refresh_interval),
      _storage(std::move(storage)),
      _settings(settings),
      _credentials(credentials) {
    compose();
    bind(tui::Key::chr(U'r'), "refresh", "Обновить", true, [this] { action_refresh(); });
    bind(tui::Key::chr(U'h'), "history", "История", true, [this] { action_history(); });
    bind(tui::Key::chr(U'k'), "keys", "Ключи", true, [this] { action_keys(); });
    bind(tui::Key::chr(U's'), "settings", "Настройки", true, [this] { action_settings(); });
    bind(tui::Key::chr(U'a'), "alerts", std::string(ALERTS_LABEL), true,
         [this] { action_alerts(); });
    bind(tui::Key::chr(U'c'), "costs", std::string(COSTS_TITLE), true, [this] { action_costs(); });
}

// The panel row grows to fit the taller panel's text while the table keeps its smallest
// height; the month panel fits its text into whatever height that leaves (MonthPanel). The
// table takes every row the panels leave, so a tall terminal shows more models, not blanks.
void DashboardScreen::compose() {
    auto& body = emplace<tui::Vertical>("dashboard");
    body.style() = {.height = tui::fr(1)};
    auto& panels = body.emplace<tui::Horizontal>("panels");
    panels.style().min_height = PANELS_HEIGHT;
    month_panel_ = &panels.emplace<MonthPanel>();
    metrics_panel_ = &panels.emplace<MetricsPanel>();
    auto& title =
        body.emplace<tui::Static>(std::vector<Line>{tui::line("По моделям")}, "models-title");
    title.style() = {.margin = tui::Edges{.top = 1}, .text = tui::bold()};
    models_table_ = &body.emplace<tui::DataTable>("models-table");
    models_table_->style() = {.height = tui::fr(1), .min_height = MIN_TABLE_HEIGHT};
    body.give_way({tui::rows_of(models_table_), tui::rows_of(&panels)});
}

void DashboardScreen::watch_alerts(AlertWork work, AlertDelivery delivery) {
    alert_work_ = std::make_shared<const AlertWork>(std::move(work));
    delivery_ = std::move(delivery);
}

void DashboardScreen::watch_trends(TrendsWork work) {
    trends_work_ = std::move(work);
}

void DashboardScreen::fetch_catalogue() {
    if (!trends_work_.catalogue || app().task_running(CATALOGUE_GROUP)) {
        return;  // a slow list goes on; the next period asks again
    }
    auto work = trends_work_.catalogue();
    auto result = std::make_shared<std::optional<services::ModelCatalogue>>();
    app().run_exclusive(
        CATALOGUE_GROUP,
        [work = std::move(work), result](std::stop_token stop) { *result = work(stop); },
        [this, result](const tui::TaskOutcome& outcome) {
            // A failure is quiet: the model detail simply lacks the lines, or keeps the last
            // good list's.
            if (outcome.finished() && result->has_value()) {
                extras_->catalogue = std::move(**result);
            }
        });
}

void DashboardScreen::read_trends() {
    if (!trends_work_.trends) {
        return;
    }
    auto result = std::make_shared<std::optional<HourlyTrends>>();
    app().run_exclusive(
        TRENDS_GROUP,
        [work = trends_work_.trends, result](std::stop_token stop) { *result = work(stop); },
        [this, result](const tui::TaskOutcome& outcome) {
            // A store that cannot be read now keeps the last trends; the refresh itself tells
            // of a broken store.
            if (outcome.finished() && result->has_value()) {
                extras_->trends = std::move(**result);
                _update_metrics_panel(data_);
            }
        });
}

void DashboardScreen::on_mount() {
    // What other processes sent before the program started is not news.
    alerts_seen_at_ = timestamp_of(app().clock().wall_now());
    watch_data();
    // A tick finds a slow refresh still running and leaves it to finish: cancelling it would
    // start one that no answer slower than the interval ever lets end. Only `r` replaces it.
    timer_ = app().set_interval(std::chrono::seconds(_refresh_interval), [this] {
        if (!loading_) {
            _refresh();
        }
    });
    _refresh();
    if (trends_work_.catalogue) {
        fetch_catalogue();
        catalogue_timer_ = app().set_interval(CATALOGUE_PERIOD, [this] { fetch_catalogue(); });
    }
}

// Runs on the interface thread for early figures and final results alike. It replaces the whole
// record, which the key list and the model details are later opened from.
void DashboardScreen::set_data(services::DashboardData data) {
    // Every refresh carries the moment it started, so a new result always differs from the
    // one shown: it is always drawn.
    data_ = std::move(data);
    watch_data();
}

void DashboardScreen::watch_data() {
    app().set_sub_title(dashboard_subtitle(data_));
    set_fetched_at(figures_fetched_at(data_));
    _update_month_panel(data_);
    _update_metrics_panel(data_);
    _update_models_table(data_);
    // The screens above show the same figures: they follow.
    for (std::size_t i = 0; i < app().screen_count(); ++i) {
        tui::Screen* screen = app().screen_at(i);
        if (auto* follower = dynamic_cast<FollowsFigures*>(screen);
            follower != nullptr && screen != this) {
            follower->show_figures(data_);
        }
    }
}

void DashboardScreen::_update_month_panel(const services::DashboardData& data) {
    month_panel_->set_text(month_panel_text(data));
}

void DashboardScreen::_update_metrics_panel(const services::DashboardData& data) {
    metrics_panel_->set_text(metrics_panel_text(data, extras_->account_trend()));
}

void DashboardScreen::_update_models_table(const services::DashboardData& data) {
    if (models_table_->columns_count() == 0) {
        // The name shrinks before any figure is cut.
        for (const std::string& label : model_table_columns()) {
            models_table_->add_column(label, models_table_->columns_count() == 0
                                                 ? tui::ColumnKind::Text
                                                 : tui::ColumnKind::Figure);
        }
    }
    models_table_->clear();
    // The rows stay in step with the models shown: every new data refills the table.
    models_table_->set_exact_form([models = data.models](int row, int column) {
        const auto at = static_cast<std::size_t>(row);
        return at < models.size()
                   ? model_table_exact_row(models[at])[static_cast<std::size_t>(column)]
                   : std::string();
    });
    for (std::vector<std::string>& row : model_table_rows(data)) {
        models_table_->add_row(std::move(row));
    }
}

void DashboardScreen::set_loading(bool loading) {
    loading_ = loading;
    app().set_busy(loading);
}

std::function<void(const services::DashboardData&)> DashboardScreen::early_figures() {
    // Made on the interface thread for the refresh about to start (generation_ is already
    // its own); called on the refresh's thread, which stops calling it once asked to stop.
    return [app = &app(), this, generation = generation_](const services::DashboardData& data) {
        // The record is copied into the posted function, since the reference need not outlive this
        // call.
        app->post([this, generation, data] {
            // Tested when the posted function runs, not when it is posted. If refresh 4 posts its
            // figures and refresh 5 starts before they are handled, 4 no longer equals 5 and they
            // are dropped.
            if (generation == generation_) {
                set_data(data);
            }
        });
    };
}

void DashboardScreen::_refresh() {
    const std::uint64_t generation = ++generation_;
    RefreshWork work = refresh_();
    auto result = std::make_shared<std::optional<services::DashboardData>>();
    auto alerts = std::make_shared<std::optional<AlertOutcome>>();
    set_loading(true);
    app().run_exclusive(
        REFRESH_GROUP,
        [work = std::move(work), result, alerts, alert_work = alert_work_,
         seen = alerts_seen_at_](std::stop_token stop) {
            try {
                *result = work(stop);
                if (alert_work && result->has_value() && !stop.stop_requested()) {
                    *alerts = run_alert_stage(*alert_work, **result, seen);
                }
            } catch (const Cancelled&) {
                // The stop was requested; the outcome says so.
            }
        },
        [this, generation, result, alerts](tui::TaskOutcome outcome) {
            ++refreshes_ended_;
            // The book has marked what it decided as sent: it is told even when a newer
            // refresh replaced this one, or it never would be.
            const bool current = generation == generation_;
            if (current) {
                set_loading(false);
                if (outcome.failed()) {
                    app().notify("Ошибка обновления: " + outcome.message, tui::Severity::Error);
                } else if (outcome.finished() && result->has_value()) {
                    set_data(std::move(**result));
                }
                if (!outcome.cancelled()) {
                    read_trends();  // the refresh's snapshot is in the store now
                }
            }
            if (alerts->has_value()) {
                take_alerts(std::move(**alerts), current);
            }
        });
}

void DashboardScreen::take_alerts(AlertOutcome outcome, bool current) {
    if (outcome.decision) {
        tell_decision(app(), *outcome.decision, delivery_, alert_failure_told_);
    }
    if (!current) {
        return;  // the newer refresh brings the conditions and the count
    }
    AlertsScreen* open = nullptr;
    for (std::size_t i = 0; i < app().screen_count(); ++i) {
        if (auto* screen = dynamic_cast<AlertsScreen*>(app().screen_at(i))) {
            open = screen;
        }
    }
    if (open != nullptr) {
        // The user is looking at the record: nothing in it is unseen.
        alerts_seen_at_ = timestamp_of(app().clock().wall_now());
        outcome.unseen = 0;
        open->show_alerts(outcome);
    }
    alerts_ = std::move(outcome);
    show_unseen(alerts_.unseen);
}

void DashboardScreen::show_unseen(std::size_t count) {
    set_binding_label("alerts",
                      count == 0 ? std::string(ALERTS_LABEL)
                                 : std::string(ALERTS_LABEL) + " (" + std::to_string(count) + ")");
}

void DashboardScreen::action_alerts() {
    alerts_seen_at_ = timestamp_of(app().clock().wall_now());
    alerts_.unseen = 0;
    show_unseen(0);
    AlertsScreen::Hooks hooks{.ledger = alert_work_ ? alert_work_->ledger : nullptr,
                              .delivery = delivery_,
                              .refresh = [this] { _refresh(); }};
    auto screen = std::make_unique<AlertsScreen>(alerts_.conditions, std::move(hooks));
    screen->set_fetched_at(figures_fetched_at(data_));
    open(std::move(screen));
}

void DashboardScreen::action_refresh() {
    _refresh();
}

// A null screen is ignored, so the actions can pass on what a maker returns without testing it.
void DashboardScreen::open(std::unique_ptr<tui::Screen> screen) {
    if (screen) {
        app().push_screen(std::move(screen));
    }
}

void DashboardScreen::action_history() {
    if (_storage != nullptr) {
        open(make_history_screen(_storage, !_credentials.static_token.empty()));
    }
}

void DashboardScreen::action_keys() {
    open(make_keys_screen(data_, [this] { _refresh(); }));
}

void DashboardScreen::action_costs() {
    // Without a static token billing gives no rows: the screen says so and reads nothing.
    open(make_costs_screen(data_, _credentials.static_token.empty() ? MonthSource{} : month_,
                           [this] { _refresh(); }));
}

void DashboardScreen::action_settings() {
    if (_storage != nullptr) {
        open(make_settings_screen(_settings, _credentials, _storage, [this] { _refresh(); }));
    }
}

void DashboardScreen::on_data_table_row_selected(tui::DataTable& table, int row) {
    if (&table != models_table_ || row < 0 ||
        static_cast<std::size_t>(row) >= data_.models.size()) {
        return;
    }
    open(make_model_detail_screen(
        data_, static_cast<std::size_t>(row), [this] { _refresh(); }, extras_));
}

}  // namespace korvanta::ui
