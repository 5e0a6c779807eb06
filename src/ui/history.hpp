// The history screen: the daily cost of the stored days as a bar chart and a table, over the
// last 7, 30 or 90 days.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records/models.hpp"
#include "core/store/storage.hpp"
#include "tui/tui.hpp"
#include "ui/figures.hpp"

namespace korvanta::ui {

// The periods offered, in days, in the order of their buttons.
inline constexpr std::array<int, 3> PERIOD_OPTIONS{7, 30, 90};
inline constexpr int DEFAULT_PERIOD_DAYS = 30;
// Rows of bars in the chart.
inline constexpr int BARS_HEIGHT = 7;

inline constexpr std::string_view NO_CHART_DATA = "Нет данных для графика";

inline constexpr std::string_view LOADING_TEXT = "Загрузка…";

// In the chart's place when no static token is configured: the days come from the bill, and
// the month-to-date totals the gateway gives are no day's spend.
inline constexpr std::string_view NO_DAILY_HISTORY =
    "История по дням приходит из биллинга: задайте статический токен (korvanta-ml-tui config)";

// The chart's text: `height` rows of "█" columns, one column per value in the given order,
// then "max: {maximum} ₽". A list that is empty or whose maximum is not above zero gives the
// single line NO_CHART_DATA. Every value gets a bar of at least one row; the maximum fills all.
// The maximum and its text are exact, as the amounts are; only the bar heights go through
// doubles.
std::vector<tui::Line> render_bars(const std::vector<Decimal>& data, int height = BARS_HEIGHT);
std::vector<tui::Line> render_bars(const std::vector<double>& data, int height = BARS_HEIGHT);

// A whole number of roubles: the value rounded half to even, in plain digits (1234.5 ->
// "1234", 1E+3 -> "1000").
std::string whole_text(const Decimal& value);

// The bar rows of `render_bars` cut to `width` columns keeping the right end (the newest
// days), the max line left as it is.
std::vector<tui::Line> fit_bars(std::vector<tui::Line> lines, int width);

// "История потребления · весь аккаунт (последние {days} дней)"; with `visible`, the number of
// days the chart has room for when that is fewer than it has ("…, видно 76)"); with `utc_days`
// (the user's zone is off UTC) "История потребления (UTC) · весь аккаунт (…)".
std::string history_title(int days, std::optional<int> visible = std::nullopt,
                          bool utc_days = false);

// The dim line under the title while the past days could not be filled in from the bill.
std::string backfill_failure_text(std::string_view reason);

// The token cells of a day whose tokens were never counted (filled in from the bill).
inline constexpr std::string_view UNKNOWN_TOKENS = "—";

// The chart's values: the points' amounts, oldest first like the points.
std::vector<Decimal> chart_values(const std::vector<HistoryPoint>& points);

// The table's cells: date, amount, input, output and cache (read plus write) per point,
// newest first.
inline constexpr std::array<std::string_view, 5> HISTORY_COLUMNS{"Дата", "Сумма", "Input", "Output",
                                                                 "Cache"};
std::vector<std::vector<std::string>> history_rows(const std::vector<HistoryPoint>& points);
// A point's row with its figures in their exact exponent forms, for cells wider than the table.
std::vector<std::string> history_exact_row(const HistoryPoint& point);

// The chart: one column of block characters per value, oldest left. When the box is narrower
// than the columns, the oldest are cut so that the newest day always shows; a maximum whose
// plain digits are wider than the box is written in its exact exponent form (1E+298).
class ConsumptionBars : public tui::Static {
  public:
    explicit ConsumptionBars(std::string id = {}, int height = BARS_HEIGHT);

    const std::vector<Decimal>& data() const { return data_; }
    // Draws the element anew from the values.
    void set_data(std::vector<Decimal> data);
    // A one-line text in place of the chart (loading, a failure) until the next set_data.
    void show_notice(std::string text, tui::Style style = {});
    int height() const { return height_; }
    // The chart's whole text, uncut.
    std::vector<tui::Line> render() const { return render_bars(data_, height_); }

  protected:
    void draw_content(tui::Canvas& canvas, tui::Rect content) const override;

  private:
    std::vector<Decimal> data_;
    int height_;
    bool notice_ = false;
};

class HistoryTitle;

// The daily history of the last 7, 30 or 90 days; opens at 30. Reads the store when it opens,
// on `r`, on a period button, and again whenever a refresh of the dashboard lands (it has just
// written today's point). The store is read in a task (another process may hold its lock for
// seconds): the chart says "Загрузка…" until the first rows arrive, and a failure is shown in
// its place and as a notice.
class HistoryScreen : public tui::Screen, public FollowsFigures {
  public:
    // Without `daily_history` (no static token) the screen reads nothing and says why.
    explicit HistoryScreen(std::shared_ptr<Storage> storage, bool daily_history = true);

    int days() const { return days_; }
    // A read of the store is under way.
    bool loading() const { return loading_; }

    static constexpr const char* LOAD_GROUP = "history";

    void on_mount() override;
    void on_button_pressed(tui::Button& button) override;
    // Reads the store again, with the rows shown meanwhile left in place.
    void show_figures(const services::DashboardData& data) override;

    void action_back();
    void action_refresh();

  private:
    // `quiet`: the rows shown stay until the new ones arrive (no "Загрузка…" once loaded).
    void reload(bool quiet = false);
    void show(std::vector<HistoryPoint> points);
    void show_failure(const std::string& reason);

    std::shared_ptr<Storage> storage_;
    bool daily_history_;
    int days_ = DEFAULT_PERIOD_DAYS;
    bool loading_ = false;
    bool loaded_ = false;  // rows of some period arrived once
    // A read's result reaches the screen only while it exists.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    HistoryTitle* title_;
    tui::Horizontal* period_buttons_;
    ConsumptionBars* bars_;
    tui::DataTable* table_;
};

// What the dashboard opens it with.
std::unique_ptr<tui::Screen> make_history_screen(std::shared_ptr<Storage> storage,
                                                 bool daily_history);

}  // namespace korvanta::ui
