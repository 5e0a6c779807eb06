#include "ui/keys.hpp"

#include "services/forecast.hpp"

namespace korvanta::ui {

std::vector<tui::Line> budget_lines(const BudgetInfo& budget) {
    return {tui::line("Бюджет роутера", tui::bold()),
            tui::line("Лимит: " + format_rub(budget.spend_limit_rub()) +
                      "  Потрачено: " + format_rub(budget.spend_rub()) +
                      "  Остаток: " + format_rub(budget.remaining_rub()))};
}

namespace {

bool over_limit(const ApiKeyUsage& key) {
    return !key.spend_limit_rub().is_zero() && key.spend_rub() > key.spend_limit_rub();
}

}  // namespace

std::vector<std::string> key_row(const ApiKeyUsage& key) {
    return {key.name(),
            key.prefix(),
            key.is_active() ? "активен" : "неактивен",
            format_rub(key.spend_limit_rub()),
            format_rub(key.spend_rub()),
            format_rub(over_limit(key) ? Decimal(0) : key.remaining_rub())};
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

KeysScreen::KeysScreen(std::vector<ApiKeyUsage> keys, std::optional<BudgetInfo> budget)
    : Screen("keys"), keys_(std::move(keys)), budget_(std::move(budget)) {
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
    bind(tui::Key::named(tui::Key::Code::Escape), "back", "Назад", true, [this] { action_back(); });
}

void KeysScreen::on_mount() {
    if (budget_box_ != nullptr) {
        budget_box_->set_lines(budget_lines(*budget_));
    }
    for (std::size_t i = 0; i < 3; ++i) {
        table_->add_column(std::string(KEYS_COLUMNS[i]), tui::ColumnKind::Text);
    }
    for (std::size_t i = 3; i < KEYS_COLUMNS.size(); ++i) {
        table_->add_column(std::string(KEYS_COLUMNS[i]), tui::ColumnKind::Figure);
    }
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

void KeysScreen::action_back() {
    app().pop_screen();
}

std::unique_ptr<tui::Screen> make_keys_screen(const std::vector<ApiKeyUsage>& keys,
                                              const std::optional<BudgetInfo>& budget) {
    return std::make_unique<KeysScreen>(keys, budget);
}

}  // namespace korvanta::ui
