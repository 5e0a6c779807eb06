#include "ui/keys.hpp"

#include <algorithm>

#include "services/forecast.hpp"
#include "ui/fit.hpp"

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
// Border and padding of the budget box, on each axis.
constexpr int BUDGET_FRAME_ROWS = 2 + 2;
constexpr int BUDGET_FRAME_COLUMNS = 2 + 4;

constexpr Edges TITLE_MARGIN{.top = 1};
constexpr Edges BUDGET_MARGIN{.top = 1, .bottom = 1};
constexpr Edges TABLE_MARGIN{.top = 1};

tui::StyleSheet keys_sheet() {
    return {
        {"#keys-title", {.margin = TITLE_MARGIN, .text = tui::bold()}},
        {"#keys-budget",
         {.margin = BUDGET_MARGIN,
          .padding = tui::edges(1, 2),
          .border = tui::rounded_border(tui::Color::Primary)}},
        {"#keys-table", {.height = tui::percent(TABLE_PERCENT), .margin = TABLE_MARGIN}},
    };
}

}  // namespace

KeysScreen::KeysScreen(std::vector<ApiKeyUsage> keys, std::optional<BudgetInfo> budget)
    : Screen("keys"), keys_(std::move(keys)), budget_(std::move(budget)) {
    set_style_sheet(keys_sheet());
    title_ = &emplace<tui::Static>("keys-title");
    title_->set_text("API-ключи и лимиты");
    if (budget_) {
        budget_box_ = &emplace<tui::Static>("keys-budget");
    }
    table_ = &emplace<tui::DataTable>("keys-table");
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
        table_->add_column(std::string(KEYS_COLUMNS[i]), tui::ColumnKind::Figure,
                           tui::Align::Right);
    }
    for (const auto& key : keys_) {
        std::vector<tui::Style> styles(KEYS_COLUMNS.size());
        styles.back() = key_remaining_style(key);
        table_->add_row(key_row(key), std::move(styles));
    }
}

void KeysScreen::action_back() {
    app().pop_screen();
}

void KeysScreen::on_layout(int width, int height) {
    // Full size when it fits; otherwise margins go first, then the table gives up rows.
    const int body = height - 2;  // header and footer
    int budget_rows = 0;
    int margins = TITLE_MARGIN.top + TABLE_MARGIN.top;
    if (budget_box_ != nullptr) {
        budget_rows =
            BUDGET_FRAME_ROWS +
            static_cast<int>(budget_box_->laid_out_lines(width - BUDGET_FRAME_COLUMNS).size());
        margins += BUDGET_MARGIN.top + BUDGET_MARGIN.bottom;
    }
    const int table_rows = height * TABLE_PERCENT / 100;
    table_->style().height.reset();
    const int missing = give_up_margins(
        {{table_, TABLE_MARGIN}, {budget_box_, BUDGET_MARGIN}, {title_, TITLE_MARGIN}},
        1 + budget_rows + table_rows + margins - body);
    if (missing > 0) {
        table_->style().height = tui::cells(std::max(MIN_TABLE_ROWS, table_rows - missing));
    }
}

std::unique_ptr<tui::Screen> make_keys_screen(const std::vector<ApiKeyUsage>& keys,
                                              const std::optional<BudgetInfo>& budget) {
    return std::make_unique<KeysScreen>(keys, budget);
}

}  // namespace korvanta::ui
