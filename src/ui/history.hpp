// The history screen: the daily cost of the stored days as a bar chart and a table, over the
// last 7, 30 or 90 days.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "models.hpp"
#include "tui/style.hpp"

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
inline constexpr std::array<std::string_view, 5> HISTORY_COLUMNS{"Дата", "Сумма", "Input",
                                                                  "Output", "Cache"};
std::vector<std::vector<std::string>> history_rows(const std::vector<HistoryPoint>& points);

}  // namespace korvanta::ui
