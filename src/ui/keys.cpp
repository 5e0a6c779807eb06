#include "ui/keys.hpp"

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

}  // namespace korvanta::ui
