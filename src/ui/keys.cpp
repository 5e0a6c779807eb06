/*
 * Turns the router's API keys and optional budget into display text and lays them out as a screen
 * with a title, a budget box, a sum line and a table. Free functions build each text, line or row
 * from the figures alone, and the screen class holds the figures and places the results. The
 * constructor sorts the keys and composes the elements, and fill writes the current figures into
 * them. A newer result replaces the figures in show_figures, recomposes only when the budget
 * appears or disappears, then fills again. Row i of the table is keys_[i], which the exact forms
 * of the cells depend on.
 */
#include "ui/keys.hpp"

#include <algorithm>
#include <charconv>

#include "core/services/forecast.hpp"
#include "ui/dashboard.hpp"

namespace korvanta::ui {

std::string limit_text(const Decimal& limit) {
    return limit.is_zero() ? std::string(NO_LIMIT) : format_rub(limit);
}

// The choice rests on the limit alone: a remainder of zero under a non-zero limit is still written
// as an amount.
std::string remaining_text(const Decimal& limit, const Decimal& remaining) {
    return limit.is_zero() ? std::string(NO_REMAINDER) : format_rub(remaining);
}

std::string window_text(std::string_view window) {
    if (window == "month") {
        return "месяц";
    }
    if (window == "week") {
        return "неделя";
    }
    if (window == "day") {
        return "день";
    }
    return std::string(window);
}

std::vector<tui::Line> budget_lines(const BudgetInfo& budget) {
    const Decimal& limit = budget.spend_limit_rub();
    std::vector<tui::Line> out = {
        tui::line("Бюджет роутера", tui::bold()),
        tui::line("Лимит: " + limit_text(limit) + "  Потрачено: " + format_rub(budget.spend_rub()) +
                  "  Остаток: " + remaining_text(limit, budget.remaining_rub()))};
    std::string when;
    if (!budget.window().empty()) {
        when = "Период: " + window_text(budget.window());
    }
    // Window and reset date are independent. The two spaces go in only after a window, so a reset
    // date alone starts the line, and with neither the box has two lines.
    if (budget.resets_at()) {
        when +=
            (when.empty() ? "" : "  ") + std::string("Сброс: ") + local_date(*budget.resets_at());
    }
    if (!when.empty()) {
        out.push_back(tui::line(when));
    }
    return out;
}

// Sorts its own copy, so the caller's list keeps its order. The comparison is strict, as the sort
// requires: spends of 5, 9, 5 become 9, 5, 5 with the first 5 still ahead of the second.
std::vector<ApiKeyUsage> keys_by_spend(std::vector<ApiKeyUsage> keys) {
    std::stable_sort(keys.begin(), keys.end(), [](const ApiKeyUsage& a, const ApiKeyUsage& b) {
        return a.spend_rub() > b.spend_rub();
    });
    return keys;
}

Decimal keys_total(const std::vector<ApiKeyUsage>& keys) {
    Decimal total;
    for (const ApiKeyUsage& key : keys) {
        total += key.spend_rub();
    }
    return total;
}

std::string keys_total_text(const Decimal& total) {
    return "Сумма по ключам: " + format_rub(total);
}

std::string key_share_text(const Decimal& spend, const Decimal& total) {
    // Keeps the division below away from a zero total, which is also what an empty key list sums
    // to.
    if (!(total > Decimal())) {
        return "—";
    }
    // Exact to the tenth of a percent before a double ever sees it.
    const std::string text = (spend * Decimal(100)).divided_by(total).to_string();
    double value = 0.0;
    // Reads the decimal text whatever the locale. Spend 600 of a total of 1000 gives 60 here; text
    // that cannot be converted would leave the 0.0 set above.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return format_percent(value);
}

namespace {

// Strictly more than the limit: with a limit of 100, a spend of 100 is not over and 100.01 is. A
// zero limit means no limit, so such a key is never over.
bool over_limit(const ApiKeyUsage& key) {
    return !key.spend_limit_rub().is_zero() && key.spend_rub() > key.spend_limit_rub();
}

}  // namespace

// The cells follow the order of KEYS_COLUMNS; a change here must be matched there, in
// key_exact_row and in KEY_REMAINING_COLUMN.
std::vector<std::string> key_row(const ApiKeyUsage& key, const Decimal& total) {
    return {
        key.name(),
        key.prefix(),
        key.is_active() ? "активен" : "неактивен",
        limit_text(key.spend_limit_rub()),
        format_rub(key.spend_rub()),
        key_share_text(key.spend_rub(), total),
        remaining_text(key.spend_limit_rub(), over_limit(key) ? Decimal(0) : key.remaining_rub()),
        key.requests() ? format_tokens(*key.requests()) : "—",
        key.last_used_at() ? local_date_time(*key.last_used_at()) : "—"};
}

// Holds a cell for each table column, because the table's callback picks one by column index.
// Cells with no exact form, such as name and share, stay empty to keep the figures in position.
std::vector<std::string> key_exact_row(const ApiKeyUsage& key) {
    return {{},
            {},
            {},
            format_rub_exact(key.spend_limit_rub()),
            format_rub_exact(key.spend_rub()),
            {},
            format_rub_exact(over_limit(key) ? Decimal(0) : key.remaining_rub()),
            key.requests() ? format_count_exact(Decimal(*key.requests())) : std::string(),
            {}};
}

tui::Style key_remaining_style(const ApiKeyUsage& key) {
    // The budget's own rule, so a key and the router warn at the same share.
    const BudgetInfo as_budget({.spend_limit_rub = key.spend_limit_rub(),
                                .spend_rub = key.spend_rub(),
                                .remaining_rub = key.remaining_rub()});
    if (!services::budget_warning(as_budget, std::nullopt).low_remaining) {
        return {};
    }
    return tui::combine(tui::red(), tui::bold());
}

namespace {

using tui::Edges;

// The title on one row: a router's name too long for it ends in "…".
class KeysTitle : public tui::Static {
  public:
    KeysTitle() : Static("keys-title") { set_wrap(false); }

  protected:
    // Joins a line's spans to measure it as a whole. In a width of 10, a title of 12 columns is
    // cut to at most 9 before the "…" is added; a cut line becomes a single new span, so separate
    // span styles do not survive.
    std::vector<tui::Line> lines_at(int content_width) const override {
        std::vector<tui::Line> out = lines();
        for (tui::Line& line : out) {
            std::string text;
            for (const tui::Span& span : line) {
                text += span.text;
            }
            if (tui::display_width(text) > content_width) {
                line = tui::line(tui::clip_to_width(text, std::max(content_width - 1, 0)) + "…");
            }
        }
        return out;
    }
};

constexpr int TABLE_PERCENT = 60;
constexpr int MIN_TABLE_ROWS = 1 + 3;  // the header and three keys

}  // namespace

KeysScreen::KeysScreen(std::vector<ApiKeyUsage> keys, std::optional<BudgetInfo> budget,
                       RefreshAction refresh, std::string router_name)
    : Screen("keys"),
      keys_(keys_by_spend(std::move(keys))),
      budget_(std::move(budget)),
      refresh_(std::move(refresh)),
      router_name_(std::move(router_name)) {
    // The elements must exist before on_mount, which fills them.
    compose();
    bind(tui::Key::named(tui::Key::Code::Escape), "back", "Назад", true, [this] { action_back(); });
    // Tests the member, since the parameter has already been moved from. Without a refresh action
    // the key is not bound, so it cannot call an empty refresh_.
    if (refresh_) {
        bind(tui::Key::chr(U'r'), "refresh", "Обновить", true, [this] { action_refresh(); });
    }
}

// The budget box exists only with a budget, so the elements are made anew whenever a budget
// comes or goes.
void KeysScreen::compose() {
    root().remove_children();
    // The old box went with the other children; the pointer must not outlive it, and fill takes
    // null to mean there is no budget.
    budget_box_ = nullptr;
    title_ = &emplace<KeysTitle>();
    title_->style() = {.margin = Edges{.top = 1}, .text = tui::bold()};
    auto& title = *title_;
    if (budget_) {
        budget_box_ = &emplace<tui::Static>("keys-budget");
        budget_box_->style() = {.margin = Edges{.top = 1, .bottom = 1},
                                .padding = tui::edges(1, 2),
                                .border = tui::rounded_border(tui::Color::Primary)};
    }
    // The keys' own sum, apart from the budget: the gateway counts the two on their own.
    keys_sum_ = &emplace<tui::Static>("keys-sum");
    table_ = &emplace<tui::DataTable>("keys-table");
    table_->style() = {.height = tui::percent(TABLE_PERCENT),
                       .margin = Edges{.top = 1},
                       .min_height = MIN_TABLE_ROWS};
    // Full size when it fits; otherwise margins go first, then the table gives up rows.
    root().give_way({tui::margin_of(table_), tui::margin_of(budget_box_), tui::margin_of(&title),
                     tui::rows_of(table_)});
    // The first three columns are text; the remaining six, the last request's time included, are
    // added as figures.
    for (std::size_t i = 0; i < 3; ++i) {
        table_->add_column(std::string(KEYS_COLUMNS[i]), tui::ColumnKind::Text);
    }
    for (std::size_t i = 3; i < KEYS_COLUMNS.size(); ++i) {
        table_->add_column(std::string(KEYS_COLUMNS[i]), tui::ColumnKind::Figure);
    }
}

void KeysScreen::fill() {
    title_->set_text(router_name_.empty() ? std::string("API-ключи и лимиты")
                                          : "API-ключи и лимиты · роутер " + router_name_);
    // The box exists exactly when budget_ has a value, because show_figures recomposes on a change
    // of that, so the dereference relies on this pairing.
    if (budget_box_ != nullptr) {
        budget_box_->set_lines(budget_lines(*budget_));
    }
    // Summed before the rows are built, as each row's share is measured against it.
    const Decimal total = keys_total(keys_);
    if (keys_.empty()) {
        keys_sum_->set_lines({});
    } else {
        keys_sum_->set_text(keys_total_text(total));
    }
    table_->clear();
    for (const auto& key : keys_) {
        std::vector<tui::Style> styles(KEYS_COLUMNS.size());
        styles[KEY_REMAINING_COLUMN] = key_remaining_style(key);
        table_->add_row(key_row(key, total), std::move(styles));
    }
    // Looks the key up when asked, so it follows keys_ as it is then. A row past the end gives
    // empty text, and so does a negative one, which the cast turns into a huge index.
    table_->set_exact_form([this](int row, int column) {
        const auto at = static_cast<std::size_t>(row);
        return at < keys_.size() ? key_exact_row(keys_[at])[static_cast<std::size_t>(column)]
                                 : std::string();
    });
}

void KeysScreen::on_mount() {
    fill();
}

void KeysScreen::show_figures(const services::DashboardData& data) {
    // Read first, because both compose and fill discard the rows the cursor stands on.
    const int cursor = table_->cursor_row();
    const bool had_budget = budget_.has_value();
    keys_ = keys_by_spend(data.keys);
    budget_ = data.budget;
    router_name_ = data.router_name;
    set_fetched_at(figures_fetched_at(data));
    if (had_budget != budget_.has_value()) {
        compose();
        // compose has replaced the table, so the focus has to be given to the new one.
        set_focus(table_);
    }
    fill();
    if (table_->row_count() > 0) {
        // When the list shrinks the cursor goes to the last row: from row 5 with three rows left
        // it lands on row 2. An empty table is skipped, as the bound would be -1.
        table_->set_cursor(std::min(cursor, table_->row_count() - 1));
    }
}

void KeysScreen::action_back() {
    app().pop_screen();
}

void KeysScreen::action_refresh() {
    refresh_();
}

std::unique_ptr<tui::Screen> make_keys_screen(const services::DashboardData& data,
                                              RefreshAction refresh) {
    auto screen =
        std::make_unique<KeysScreen>(data.keys, data.budget, std::move(refresh), data.router_name);
    // The constructor does not take the fetch time, so it is set here before the screen is handed
    // over; later results set it in show_figures.
    screen->set_fetched_at(figures_fetched_at(data));
    return screen;
}

}  // namespace korvanta::ui
