#include "ui/keys.hpp"

#include <algorithm>

namespace korvanta::ui {

std::vector<tui::Line> budget_lines(const BudgetInfo& budget) {
    return {tui::line("Бюджет роутера", tui::bold()),
            tui::line("Лимит: " + format_rub(budget.spend_limit_rub()) +
                      "  Потрачено: " + format_rub(budget.spend_rub()) +
                      "  Остаток: " + format_rub(budget.remaining_rub()))};
}

std::vector<std::string> key_row(const ApiKeyUsage& key) {
    return {key.name(),
            key.prefix(),
            key.is_active() ? "активен" : "неактивен",
            format_rub(key.spend_limit_rub()),
            format_rub(key.spend_rub()),
            format_rub(key.remaining_rub())};
}

namespace {

using tui::Edges;

constexpr int TABLE_PERCENT = 60;
constexpr int MIN_TABLE_ROWS = 1 + 3;  // the header and three keys
// Border and padding of the budget box, on each axis.
constexpr int BUDGET_FRAME_ROWS = 2 + 2;
constexpr int BUDGET_FRAME_COLUMNS = 2 + 4;

tui::StyleSheet keys_sheet() {
    return {
        {"#keys-title", {.margin = Edges{.top = 1}, .text = tui::bold()}},
        {"#keys-budget",
         {.margin = Edges{.top = 1, .bottom = 1},
          .padding = tui::edges(1, 2),
          .border = tui::rounded_border(tui::Color::Primary)}},
        {"#keys-table", {.height = tui::percent(TABLE_PERCENT), .margin = Edges{.top = 1}}},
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
    table_->add_column(std::string(KEYS_COLUMNS[0]));
    table_->add_column(std::string(KEYS_COLUMNS[1]));
    table_->add_column(std::string(KEYS_COLUMNS[2]));
    for (std::size_t i = 3; i < KEYS_COLUMNS.size(); ++i) {
        table_->add_column(std::string(KEYS_COLUMNS[i]), 0, tui::Align::Right);
    }
    for (const auto& key : keys_) {
        table_->add_row(key_row(key));
    }
}

void KeysScreen::action_back() {
    app().pop_screen();
}

void KeysScreen::on_layout(int width, int height) {
    // Full size when it fits; otherwise the vertical margins go, then the table gives up rows.
    const int body = height - 2;  // header and footer
    const int budget_rows =
        budget_box_ == nullptr
            ? 0
            : BUDGET_FRAME_ROWS +
                  static_cast<int>(
                      budget_box_->laid_out_lines(width - BUDGET_FRAME_COLUMNS).size());
    const int margins = 1 + (budget_box_ != nullptr ? 2 : 0) + 1;
    int table_rows = height * TABLE_PERCENT / 100;
    const auto need = [&] { return 1 + budget_rows + table_rows; };

    for (tui::Widget* widget :
         {static_cast<tui::Widget*>(title_), static_cast<tui::Widget*>(budget_box_),
          static_cast<tui::Widget*>(table_)}) {
        if (widget != nullptr) {
            widget->style().margin.reset();
        }
    }
    table_->style().height.reset();
    if (need() + margins <= body) {
        return;
    }
    for (tui::Widget* widget :
         {static_cast<tui::Widget*>(title_), static_cast<tui::Widget*>(budget_box_),
          static_cast<tui::Widget*>(table_)}) {
        if (widget != nullptr) {
            widget->style().margin = Edges{};
        }
    }
    if (need() > body) {
        table_rows = std::max(MIN_TABLE_ROWS, table_rows - (need() - body));
    }
    table_->style().height = tui::cells(table_rows);
}

}  // namespace korvanta::ui
