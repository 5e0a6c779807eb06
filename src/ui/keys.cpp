#include "ui/keys.hpp"

#include <algorithm>

#include "core/services/forecast.hpp"

namespace korvanta::ui {

std::string limit_text(const Decimal& limit) {
    return limit.is_zero() ? std::string(NO_LIMIT) : format_rub(limit);
}

std::string remaining_text(const Decimal& limit, const Decimal& remaining) {
    return limit.is_zero() ? std::string(NO_REMAINDER) : format_rub(remaining);
}

std::vector<tui::Line> budget_lines(const BudgetInfo& budget) {
    const Decimal& limit = budget.spend_limit_rub();
    return {
        tui::line("Бюджет роутера", tui::bold()),
        tui::line("Лимит: " + limit_text(limit) + "  Потрачено: " + format_rub(budget.spend_rub()) +
                  "  Остаток: " + remaining_text(limit, budget.remaining_rub()))};
}

namespace {

bool over_limit(const ApiKeyUsage& key) {
    return !key.spend_limit_rub().is_zero() && key.spend_rub() > key.spend_limit_rub();
}

}  // namespace

std::vector<std::string> key_row(const ApiKeyUsage& key) {
    return {
        key.name(),
        key.prefix(),
        key.is_active() ? "активен" : "неактивен",
        limit_text(key.spend_limit_rub()),
        format_rub(key.spend_rub()),
        remaining_text(key.spend_limit_rub(), over_limit(key) ? Decimal(0) : key.remaining_rub())};
}

std::vector<std::string> key_exact_row(const ApiKeyUsage& key) {
    return {{},
            {},
            {},
            format_rub_exact(key.spend_limit_rub()),
            format_rub_exact(key.spend_rub()),
            format_rub_exact(over_limit(key) ? Decimal(0) : key.remaining_rub())};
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

constexpr int TABLE_PERCENT = 60;
constexpr int MIN_TABLE_ROWS = 1 + 3;  // the header and three keys

}  // namespace

KeysScreen::KeysScreen(std::vector<ApiKeyUsage> keys, std::optional<BudgetInfo> budget,
                       RefreshAction refresh)
    : Screen("keys"),
      keys_(std::move(keys)),
      budget_(std::move(budget)),
      refresh_(std::move(refresh)) {
    compose();
    bind(tui::Key::named(tui::Key::Code::Escape), "back", "Назад", true, [this] { action_back(); });
    if (refresh_) {
        bind(tui::Key::chr(U'r'), "refresh", "Обновить", true, [this] { action_refresh(); });
    }
}

// The budget box exists only with a budget, so the elements are made anew whenever a budget
// comes or goes.
void KeysScreen::compose() {
    root().remove_children();
    budget_box_ = nullptr;
    auto& title = emplace<tui::Static>("keys-title");
    title.set_text("API-ключи и лимиты");
    title.style() = {.margin = Edges{.top = 1}, .text = tui::bold()};
    if (budget_) {
        budget_box_ = &emplace<tui::Static>("keys-budget");
        budget_box_->style() = {.margin = Edges{.top = 1, .bottom = 1},
                                .padding = tui::edges(1, 2),
                                .border = tui::rounded_border(tui::Color::Primary)};
    }
    table_ = &emplace<tui::DataTable>("keys-table");
    table_->style() = {.height = tui::percent(TABLE_PERCENT),
                       .margin = Edges{.top = 1},
                       .min_height = MIN_TABLE_ROWS};
    // Full size when it fits; otherwise margins go first, then the table gives up rows.
    root().give_way({tui::margin_of(table_), tui::margin_of(budget_box_), tui::margin_of(&title),
                     tui::rows_of(table_)});
    for (std::size_t i = 0; i < 3; ++i) {
        table_->add_column(std::string(KEYS_COLUMNS[i]), tui::ColumnKind::Text);
    }
    for (std::size_t i = 3; i < KEYS_COLUMNS.size(); ++i) {
        table_->add_column(std::string(KEYS_COLUMNS[i]), tui::ColumnKind::Figure);
    }
}

void KeysScreen::fill() {
    if (budget_box_ != nullptr) {
        budget_box_->set_lines(budget_lines(*budget_));
    }
    table_->clear();
    for (const auto& key : keys_) {
        std::vector<tui::Style> styles(KEYS_COLUMNS.size());
        styles.back() = key_remaining_style(key);
        table_->add_row(key_row(key), std::move(styles));
    }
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
    const int cursor = table_->cursor_row();
    const bool had_budget = budget_.has_value();
    keys_ = data.keys;
    budget_ = data.budget;
    set_fetched_at(figures_fetched_at(data));
    if (had_budget != budget_.has_value()) {
        compose();
        set_focus(table_);
    }
    fill();
    if (table_->row_count() > 0) {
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
    auto screen = std::make_unique<KeysScreen>(data.keys, data.budget, std::move(refresh));
    screen->set_fetched_at(figures_fetched_at(data));
    return screen;
}

}  // namespace korvanta::ui
