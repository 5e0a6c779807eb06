// The history screen: the daily cost of the stored days as a bar chart and a table, over the
// last 7, 30 or 90 days.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "models.hpp"
#include "storage.hpp"
#include "tui/tui.hpp"

namespace korvanta::ui {

// The periods offered, in days, in the order of their buttons.
inline constexpr std::array<int, 3> PERIOD_OPTIONS{7, 30, 90};
inline constexpr int DEFAULT_PERIOD_DAYS = 30;
// Rows of bars in the chart.
inline constexpr int BARS_HEIGHT = 7;

inline constexpr std::string_view NO_CHART_DATA = "Нет данных для графика";

// The chart's text: `height` rows of "█" columns, one column per value in the given order,
// then "max: {maximum} ₽". A list that is empty or whose maximum is not above zero gives the
// single line NO_CHART_DATA. Every value gets a bar of at least one row; the maximum fills all.
std::vector<tui::Line> render_bars(const std::vector<double>& data, int height = BARS_HEIGHT);

// The bar rows of `render_bars` cut to `width` columns keeping the right end (the newest
// days), the max line left as it is.
std::vector<tui::Line> fit_bars(std::vector<tui::Line> lines, int width);

// "История потребления (последние {days} дней)".
std::string history_title(int days);

// The chart's values: the points' amounts as doubles, oldest first like the points.
std::vector<double> chart_values(const std::vector<HistoryPoint>& points);

// The table's cells: date, amount, input, output and cache (read plus write) per point,
// newest first.
inline constexpr std::array<std::string_view, 5> HISTORY_COLUMNS{"Дата", "Сумма", "Input", "Output",
                                                                 "Cache"};
std::vector<std::vector<std::string>> history_rows(const std::vector<HistoryPoint>& points);

// The chart: one column of block characters per value, oldest left. When the box is narrower
// than the columns, the oldest are cut so that the newest day always shows.
class ConsumptionBars : public tui::Static {
  public:
    explicit ConsumptionBars(std::string id = {}, int height = BARS_HEIGHT);
    std::string_view type_name() const override { return "ConsumptionBars"; }

    const std::vector<double>& data() const { return data_; }
    // Draws the element anew from the values.
    void set_data(std::vector<double> data);
    int height() const { return height_; }
    // The chart's whole text, uncut.
    std::vector<tui::Line> render() const { return render_bars(data_, height_); }

  protected:
    void draw_content(tui::Canvas& canvas, tui::Rect content) const override;

  private:
    std::vector<double> data_;
    int height_;
};

// The daily history of the last 7, 30 or 90 days; opens at 30. Reads the store only when it
// opens, on `r` and on a period button, and does not follow later refreshes by itself.
class HistoryScreen : public tui::Screen {
  public:
    explicit HistoryScreen(Storage& storage);

    int days() const { return days_; }

    void on_mount() override;
    void on_button_pressed(tui::Button& button) override;
    void on_layout(int width, int height) override;

    void action_back();
    void action_refresh();

  private:
    void reload();

    Storage& storage_;
    int days_ = DEFAULT_PERIOD_DAYS;
    tui::Static* title_;
    tui::Horizontal* period_buttons_;
    tui::Static* bars_title_;
    ConsumptionBars* bars_;
    tui::DataTable* table_;
};

// What the dashboard opens it with.
std::unique_ptr<tui::Screen> make_history_screen(Storage& storage);

}  // namespace korvanta::ui
