#include "ui/history.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvanta::ui {

namespace {

constexpr std::string_view BLOCK = "█";

double to_double(const Decimal& amount) {
    // from_chars reads the decimal text correctly rounded and ignores the locale.
    const std::string text = amount.to_string();
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The maximum rounded to a whole number, ties to even, in plain digits.
std::string whole_text(double value) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", std::nearbyint(value));
    return buf;
}

// Read plus write; two counts near the top of their range add up beyond it.
std::string cache_tokens(const TokenUsage& tokens) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(tokens.cache_read_tokens(), tokens.cache_write_tokens(), &sum)) {
        return format_tokens(sum);
    }
    return group_thousands(
        (Decimal(tokens.cache_read_tokens()) + Decimal(tokens.cache_write_tokens())).to_string());
}

}  // namespace

std::vector<tui::Line> render_bars(const std::vector<double>& data, int height) {
    if (data.empty()) {
        return {tui::line(std::string(NO_CHART_DATA))};
    }
    const double maximum = *std::max_element(data.begin(), data.end());
    if (!(maximum > 0.0)) {
        return {tui::line(std::string(NO_CHART_DATA))};
    }
    std::vector<int> bars;
    bars.reserve(data.size());
    for (double value : data) {
        const double scaled = std::trunc(value / maximum * height);
        bars.push_back(scaled >= 1.0 ? static_cast<int>(scaled) : 1);
    }
    std::vector<tui::Line> lines;
    for (int level = height; level >= 1; --level) {
        std::string row;
        for (int bar : bars) {
            row += bar >= level ? BLOCK : std::string_view(" ");
        }
        lines.push_back(tui::line(std::move(row)));
    }
    lines.push_back(tui::line("max: " + whole_text(maximum) + " ₽"));
    return lines;
}

std::vector<tui::Line> fit_bars(std::vector<tui::Line> lines, int width) {
    if (lines.size() < 2 || width < 0) {
        return lines;
    }
    // Every bar row is one span of one-cell characters: " " (1 byte) or "█" (3 bytes).
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string& row = lines[i].front().text;
        std::size_t columns = 0;
        std::size_t start = row.size();
        while (start > 0 && columns < static_cast<std::size_t>(width)) {
            --start;
            while (start > 0 && (static_cast<unsigned char>(row[start]) & 0xC0) == 0x80) {
                --start;
            }
            ++columns;
        }
        row.erase(0, start);
    }
    return lines;
}

std::string history_title(int days) {
    return "История потребления (последние " + std::to_string(days) + " дней)";
}

std::vector<double> chart_values(const std::vector<HistoryPoint>& points) {
    std::vector<double> values;
    values.reserve(points.size());
    for (const auto& point : points) {
        values.push_back(to_double(point.amount_rub()));
    }
    return values;
}

std::vector<std::vector<std::string>> history_rows(const std::vector<HistoryPoint>& points) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(points.size());
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        const TokenUsage& tokens = it->tokens();
        rows.push_back({it->timestamp().to_utc().date_string(), format_rub(it->amount_rub()),
                        format_tokens(tokens.input_tokens()), format_tokens(tokens.output_tokens()),
                        cache_tokens(tokens)});
    }
    return rows;
}

}  // namespace korvanta::ui
