#include "ui/history.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace korvanta::ui {

namespace {

constexpr std::string_view BLOCK = "█";

double to_double(const Decimal& amount) {
    // from_chars reads the decimal text correctly rounded and ignores the locale; a value
    // beyond a double's range leaves 0, which only a bar's height ever sees.
    const std::string text = amount.to_string();
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Adds one to a run of decimal digits.
void increment_digits(std::string& digits) {
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    digits.insert(digits.begin(), '1');
}

Decimal cache_sum(const TokenUsage& tokens) {
    return Decimal(tokens.cache_read_tokens()) + Decimal(tokens.cache_write_tokens());
}

// Read plus write; two counts near the top of their range add up beyond it.
std::string cache_tokens(const TokenUsage& tokens) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(tokens.cache_read_tokens(), tokens.cache_write_tokens(), &sum)) {
        return format_tokens(sum);
    }
    return group_thousands(cache_sum(tokens).to_string());
}

// The greatest value; 0 for none.
Decimal largest(const std::vector<Decimal>& data) {
    if (data.empty()) {
        return Decimal(0);
    }
    return *std::max_element(data.begin(), data.end(),
                             [](const Decimal& a, const Decimal& b) { return a < b; });
}

}  // namespace

std::string whole_text(const Decimal& value) {
    const Decimal::Parts parts = value.parts();
    std::string whole;
    bool up = false;
    if (parts.exponent >= 0) {
        whole =
            parts.digits == "0" ? parts.digits : parts.digits + std::string(parts.exponent, '0');
    } else {
        const auto places = static_cast<std::size_t>(-static_cast<long>(parts.exponent));
        std::string fraction;
        if (parts.digits.size() <= places) {
            whole = "0";
            fraction = std::string(places - parts.digits.size(), '0') + parts.digits;
        } else {
            whole = parts.digits.substr(0, parts.digits.size() - places);
            fraction = parts.digits.substr(parts.digits.size() - places);
        }
        // Half to even: above a half goes up, an exact half only from an odd number.
        const bool beyond_half = fraction.find_first_not_of('0', 1) != std::string::npos;
        up = fraction[0] > '5' || (fraction[0] == '5' && (beyond_half || (whole.back() - '0') % 2));
    }
    if (up) {
        increment_digits(whole);
    }
    return parts.negative && whole != "0" ? "-" + whole : whole;
}

std::vector<tui::Line> render_bars(const std::vector<Decimal>& data, int height) {
    if (data.empty()) {
        return {tui::line(std::string(NO_CHART_DATA))};
    }
    const Decimal maximum = largest(data);
    if (!(maximum > Decimal(0))) {
        return {tui::line(std::string(NO_CHART_DATA))};
    }
    std::vector<int> bars;
    bars.reserve(data.size());
    for (const Decimal& value : data) {
        // The ratio to the maximum is exact up to 34 digits and at most `height`, so it
        // fits a double whatever the amounts' size.
        const double scaled =
            value > Decimal(0)
                ? std::trunc(to_double((value * Decimal(height)).divided_by(maximum)))
                : 0.0;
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

std::vector<tui::Line> render_bars(const std::vector<double>& data, int height) {
    std::vector<Decimal> values;
    values.reserve(data.size());
    for (double value : data) {
        values.push_back(Decimal::from_double(value));
    }
    return render_bars(values, height);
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

std::string backfill_failure_text(std::string_view reason) {
    return "Прошлые дни не загружены: " + std::string(reason);
}

std::string history_title(int days, std::optional<int> visible, bool utc_days) {
    // The days are billing's, the account's and UTC's, whatever router the dashboard shows.
    std::string out = std::string("История потребления") + (utc_days ? " (UTC)" : "") +
                      " · весь аккаунт (последние " + std::to_string(days) + " дней";
    if (visible) {
        out += ", видно " + std::to_string(*visible);
    }
    return out + ")";
}

std::vector<Decimal> chart_values(const std::vector<HistoryPoint>& points) {
    std::vector<Decimal> values;
    values.reserve(points.size());
    for (const auto& point : points) {
        values.push_back(point.amount_rub());
    }
    return values;
}

std::vector<std::vector<std::string>> history_rows(const std::vector<HistoryPoint>& points) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(points.size());
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        const TokenUsage& tokens = it->tokens();
        if (!it->tokens_known()) {
            // A day filled in from the bill: its tokens were never counted, not zero.
            rows.push_back({it->timestamp().to_utc().date_string(), format_rub(it->amount_rub()),
                            std::string(UNKNOWN_TOKENS), std::string(UNKNOWN_TOKENS),
                            std::string(UNKNOWN_TOKENS)});
            continue;
        }
        rows.push_back({it->timestamp().to_utc().date_string(), format_rub(it->amount_rub()),
                        format_tokens(tokens.input_tokens()), format_tokens(tokens.output_tokens()),
                        cache_tokens(tokens)});
    }
    return rows;
}

std::vector<std::string> history_exact_row(const HistoryPoint& point) {
    std::vector<std::string> row{std::string(), format_rub_exact(point.amount_rub())};
    if (point.tokens_known()) {
        const TokenUsage& tokens = point.tokens();
        row.push_back(format_count_exact(tokens.input_tokens()));
        row.push_back(format_count_exact(tokens.output_tokens()));
        row.push_back(format_count_exact(cache_sum(tokens)));
    }
    row.resize(HISTORY_COLUMNS.size());
    return row;
}

// ---------------------------------------------------------------- the chart

ConsumptionBars::ConsumptionBars(std::string id, int height)
    : Static(std::move(id)), height_(height) {
    set_wrap(false);
    set_lines(render());
}

void ConsumptionBars::set_data(std::vector<Decimal> data) {
    data_ = std::move(data);
    notice_ = false;
    set_wrap(false);
    set_lines(render());
}

void ConsumptionBars::show_notice(std::string text, tui::Style style) {
    notice_ = true;
    set_wrap(true);
    set_lines({tui::line(std::move(text), style)});
}

void ConsumptionBars::draw_content(tui::Canvas& canvas, tui::Rect content) const {
    if (notice_) {
        Static::draw_content(canvas, content);
        return;
    }
    auto shown = fit_bars(lines(), content.w);
    if (shown.size() > 1 && tui::display_width(shown.back()) > content.w) {
        // Plain digits wider than the box: the exact exponent form, whole, in their place.
        shown.back() = tui::line("max: " + format_rub_exact(largest(data_)));
    }
    for (int row = 0; row < content.h && row < static_cast<int>(shown.size()); ++row) {
        canvas.draw_line(content.x, content.y + row, shown[row], content.w);
    }
}

// ---------------------------------------------------------------- the screen

namespace {

using tui::Edges;

// Rows the chart box takes: its eight lines and a border above and below.
constexpr int BARS_BOX_ROWS = BARS_HEIGHT + 1 + 2;
// The table shrinks to no fewer rows than its header and three days.
constexpr int MIN_TABLE_ROWS = 1 + 3;
constexpr int TABLE_PERCENT = 40;

std::string period_id(int days) {
    return "period-" + std::to_string(days);
}

}  // namespace

// The title, and under it the note of a failed fill-in of past days on one line: a reason
// wider than the screen ends in "…". Once a period is shown, the title says how many of its
// days the chart has room for when that is fewer than it has.
class HistoryTitle : public tui::Static {
  public:
    HistoryTitle() : Static("history-title") {}
    void set_bars(const ConsumptionBars* bars) { bars_ = bars; }
    void set_note(std::string note) { note_ = std::move(note); }
    void set_days(int days) { days_ = days; }

  protected:
    std::vector<tui::Line> lines_at(int content_width) const override {
        std::vector<tui::Line> out = lines();
        if (days_ > 0 && bars_ != nullptr) {
            // The chart spans the same width as the title, less its own frame.
            const tui::ComputedStyle& chart = bars_->computed();
            const int columns =
                content_width - chart.frame_width() - chart.margin.left - chart.margin.right;
            const int values = static_cast<int>(bars_->data().size());
            out = {tui::line(history_title(
                days_, values > columns ? std::optional(std::max(columns, 0)) : std::nullopt,
                local_offset_nonzero(Timestamp::now_utc())))};
        }
        if (!note_.empty()) {
            std::string note = note_;
            if (tui::display_width(note) > content_width) {
                note = tui::clip_to_width(note, std::max(content_width - 1, 0)) + "…";
            }
            out.push_back(tui::line(std::move(note), tui::dim()));
        }
        return out;
    }

  private:
    const ConsumptionBars* bars_ = nullptr;
    std::string note_;  // empty: the past days are in, or were never asked for
    int days_ = 0;      // 0: no period shown yet
};

HistoryScreen::HistoryScreen(std::shared_ptr<Storage> storage, bool daily_history)
    : Screen("history"), storage_(std::move(storage)), daily_history_(daily_history) {
    title_ = &emplace<HistoryTitle>();
    title_->set_text("История потребления");
    period_buttons_ = &emplace<tui::Horizontal>("period-buttons");
    period_buttons_->style() = {.height = tui::cells(3), .margin = Edges{.top = 1}};
    for (int option : PERIOD_OPTIONS) {
        period_buttons_
            ->emplace<tui::Button>(
                std::to_string(option) + " дней", period_id(option),
                option == days_ ? tui::Button::Variant::Primary : tui::Button::Variant::Default)
            .style() = {.width = tui::cells(10), .margin = Edges{.right = 1}};
    }
    auto& bars_title = emplace<tui::Static>("bars-title");
    bars_title.set_text("Стоимость, руб. (по дням)");
    bars_title.style() = {.margin = Edges{.top = 1}, .text = tui::bold()};
    bars_ = &emplace<ConsumptionBars>("history-bars");
    title_->set_bars(bars_);
    bars_->style() = {.height = tui::cells(BARS_BOX_ROWS),
                      .margin = Edges{.top = 1, .bottom = 1},
                      .padding = Edges{.right = 1, .left = 1},
                      .border = tui::rounded_border(tui::Color::Secondary)};
    table_ = &emplace<tui::DataTable>("history-table");
    table_->style() = {.height = tui::percent(TABLE_PERCENT),
                       .margin = Edges{.top = 1},
                       .min_height = MIN_TABLE_ROWS};
    // Everything at its full size when it fits; otherwise margins go first, then the table
    // gives up rows down to its minimum, then the chart its border.
    root().give_way({tui::margin_of(bars_), tui::margin_of(table_), tui::margin_of(&bars_title),
                     tui::margin_of(period_buttons_), tui::rows_of(table_), tui::border_of(bars_)});

    bind(tui::Key::named(tui::Key::Code::Escape), "back", "Назад", true, [this] { action_back(); });
    bind(tui::Key::chr(U'r'), "refresh", "Обновить", true, [this] { action_refresh(); });
}

void HistoryScreen::on_mount() {
    reload();
}

void HistoryScreen::action_back() {
    app().pop_screen();
}

void HistoryScreen::action_refresh() {
    reload();
}

void HistoryScreen::on_button_pressed(tui::Button& button) {
    constexpr std::string_view prefix = "period-";
    const std::string& id = button.id();
    if (!id.starts_with(prefix)) {
        return;
    }
    const std::string_view number = std::string_view(id).substr(prefix.size());
    int chosen = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), chosen);
    if (error != std::errc() || end != number.data() + number.size()) {
        return;
    }
    days_ = chosen;
    for (const auto& child : period_buttons_->children()) {
        if (auto* period = dynamic_cast<tui::Button*>(child.get())) {
            period->set_variant(period->id() == period_id(days_) ? tui::Button::Variant::Primary
                                                                 : tui::Button::Variant::Default);
        }
    }
    reload();
}

void HistoryScreen::show_figures(const services::DashboardData& /*data*/) {
    reload(true);
}

void HistoryScreen::reload(bool quiet) {
    if (!daily_history_) {
        title_->set_text(
            history_title(days_, std::nullopt, local_offset_nonzero(Timestamp::now_utc())));
        bars_->show_notice(std::string(NO_DAILY_HISTORY), tui::dim());
        return;
    }
    loading_ = true;
    if (!quiet || !loaded_) {
        bars_->show_notice(std::string(LOADING_TEXT), tui::dim());
    }
    auto points = std::make_shared<std::vector<HistoryPoint>>();
    app().run_exclusive(
        LOAD_GROUP,
        [storage = storage_, points, days = days_](std::stop_token) {
            *points = storage->get_history(days);
        },
        [this, alive = std::weak_ptr<int>(alive_), points](const tui::TaskOutcome& outcome) {
            // A newer read replaced this one, or the screen is gone.
            if (outcome.cancelled() || alive.expired()) {
                return;
            }
            loading_ = false;
            if (outcome.failed()) {
                show_failure(outcome.message);
            } else {
                show(std::move(*points));
            }
        });
}

void HistoryScreen::show_failure(const std::string& reason) {
    // A store that cannot be read (locked by another process past the wait, a damaged file)
    // leaves the rows shown before and says so.
    const std::string text = "Не удалось прочитать историю: " + reason;
    if (loaded_) {
        bars_->set_data(bars_->data());
    } else {
        bars_->show_notice(text, tui::red());
    }
    app().notify(text, tui::Severity::Error);
}

void HistoryScreen::show(std::vector<HistoryPoint> points) {
    loaded_ = true;
    title_->set_days(days_);
    // Held in memory by the store, not read from its file: never a wait.
    const auto failure = storage_->backfill_failure();
    title_->set_note(failure ? backfill_failure_text(*failure) : std::string());
    bars_->set_data(chart_values(points));
    if (table_->columns_count() == 0) {
        // Every column holds a figure, the date included: never cut, aligned right.
        for (std::string_view label : HISTORY_COLUMNS) {
            table_->add_column(std::string(label));
        }
    }
    table_->clear();
    for (auto& row : history_rows(points)) {
        table_->add_row(std::move(row));
    }
    // The rows are the points newest first.
    table_->set_exact_form([points = std::make_shared<const std::vector<HistoryPoint>>(
                                std::move(points))](int row, int column) {
        const auto at = static_cast<std::size_t>(row);
        return at < points->size()
                   ? history_exact_row(
                         (*points)[points->size() - 1 - at])[static_cast<std::size_t>(column)]
                   : std::string();
    });
}

std::unique_ptr<tui::Screen> make_history_screen(std::shared_ptr<Storage> storage,
                                                 bool daily_history) {
    return std::make_unique<HistoryScreen>(std::move(storage), daily_history);
}

}  // namespace korvanta::ui
