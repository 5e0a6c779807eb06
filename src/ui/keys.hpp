// The API keys screen: the router's keys with their spend limits, largest spend first, and the
// router's budget apart from the keys' own sum, as the dashboard's newest figures have them.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/models.hpp"
#include "tui/tui.hpp"
#include "ui/figures.hpp"

namespace korvanta::ui {

inline constexpr std::array<std::string_view, 9> KEYS_COLUMNS{
    "Ключ", "Префикс", "Статус",  "Лимит",           "Потрачено",
    "Доля", "Остаток", "Запросы", "Последний запрос"};
inline constexpr std::size_t KEY_REMAINING_COLUMN = 6;

// A limit of zero is the gateway's "no limit": it shows as NO_LIMIT, and what remains of it as
// NO_REMAINDER, never as an exhausted 0,00 ₽.
inline constexpr std::string_view NO_LIMIT = "без лимита";
inline constexpr std::string_view NO_REMAINDER = "—";
std::string limit_text(const Decimal& limit);
std::string remaining_text(const Decimal& limit, const Decimal& remaining);

// The budget box: "Бюджет роутера" in bold, then limit, spent and remaining on one line, then
// the budget's window and reset date where the gateway gives them ("Период: месяц  Сброс:
// 01.02.2027").
std::vector<tui::Line> budget_lines(const BudgetInfo& budget);

// "месяц" for the gateway's "month" (and the day's and week's likewise); any other window as
// the gateway writes it.
std::string window_text(std::string_view window);

// The keys by spend, largest first; keys that spent the same keep the gateway's order.
std::vector<ApiKeyUsage> keys_by_spend(std::vector<ApiKeyUsage> keys);

// What the keys spent together, exactly.
Decimal keys_total(const std::vector<ApiKeyUsage>& keys);

// "Сумма по ключам: 2 214,00 ₽": apart from the budget, which the gateway counts on
// its own.
std::string keys_total_text(const Decimal& total);

// A key's share of the keys' total, "60,0%"; "—" when the keys spent nothing.
std::string key_share_text(const Decimal& spend, const Decimal& total);

// One table row per key. A key over its non-zero limit has nothing left, whatever the gateway
// says it has. Requests and the last use show "—" where the key list has none.
std::vector<std::string> key_row(const ApiKeyUsage& key, const Decimal& total);
// The row's figures in their exact exponent forms, for cells wider than the table.
std::vector<std::string> key_exact_row(const ApiKeyUsage& key);

// The style of a key's "Остаток" cell: red and bold once the key has spent 90 % of a non-zero
// limit, as the router's budget warns; plain otherwise.
tui::Style key_remaining_style(const ApiKeyUsage& key);

// Opens with the keys and budget it is given and then follows the dashboard's refreshes.
class KeysScreen : public tui::Screen, public FollowsFigures {
  public:
    explicit KeysScreen(std::vector<ApiKeyUsage> keys,
                        std::optional<BudgetInfo> budget = std::nullopt, RefreshAction refresh = {},
                        std::string router_name = {});

    void on_mount() override;
    // The keys and budget of a newer result; the cursor stays on its row where the row is
    // still there.
    void show_figures(const services::DashboardData& data) override;

    void action_back();
    void action_refresh();

  private:
    void compose();
    void fill();

    std::vector<ApiKeyUsage> keys_;  // by spend
    std::optional<BudgetInfo> budget_;
    RefreshAction refresh_;
    std::string router_name_;
    tui::Static* title_ = nullptr;
    tui::Static* budget_box_ = nullptr;  // only with a budget
    tui::Static* keys_sum_ = nullptr;
    tui::DataTable* table_ = nullptr;
};

// What the dashboard opens it with: the keys and budget of its current figures.
std::unique_ptr<tui::Screen> make_keys_screen(const services::DashboardData& data,
                                              RefreshAction refresh);

}  // namespace korvanta::ui
