// The API keys screen: the router's keys with their spend limits, and the router's budget.
// It shows what it was given when opened.
#pragma once

#include "layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.hpp"
#include "tui/tui.hpp"

namespace korvanta::ui {

inline constexpr std::array<std::string_view, 6> KEYS_COLUMNS{"Ключ",  "Префикс",   "Статус",
                                                              "Лимит", "Потрачено", "Остаток"};

// The budget box: "Бюджет роутера" in bold, then limit, spent and remaining on one line.
std::vector<tui::Line> budget_lines(const BudgetInfo& budget);

// One table row per key, in the given order. A key over its non-zero limit has nothing left,
// whatever the gateway says it has.
std::vector<std::string> key_row(const ApiKeyUsage& key);
// The row's amounts in their exact exponent forms, for cells wider than the table.
std::vector<std::string> key_exact_row(const ApiKeyUsage& key);

// The style of a key's "Остаток" cell: red and bold once the key has spent 90 % of a non-zero
// limit, as the router's budget warns; plain otherwise.
tui::Style key_remaining_style(const ApiKeyUsage& key);

class KeysScreen : public tui::Screen {
  public:
    explicit KeysScreen(std::vector<ApiKeyUsage> keys,
                        std::optional<BudgetInfo> budget = std::nullopt);

    void on_mount() override;

    void action_back();

  private:
    std::vector<ApiKeyUsage> keys_;
    std::optional<BudgetInfo> budget_;
    tui::Static* budget_box_ = nullptr;  // only with a budget
    tui::DataTable* table_;
};

// What the dashboard opens it with.
std::unique_ptr<tui::Screen> make_keys_screen(const std::vector<ApiKeyUsage>& keys,
                                              const std::optional<BudgetInfo>& budget);

}  // namespace korvanta::ui
