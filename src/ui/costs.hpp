// The costs screen: where the money goes, today or this month, by billing item and by what was
// billed (a key, a router), each with its share of the period's total.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/models.hpp"
#include "core/services/breakdown.hpp"
#include "core/services/data_service.hpp"
#include "tui/tui.hpp"
#include "ui/figures.hpp"

namespace korvanta::ui {

inline constexpr std::string_view COSTS_TITLE = "Расходы";

enum class CostsPeriod { today, month };

// The two tables stand side by side from this many columns, one under the other below.
inline constexpr int COSTS_SIDE_BY_SIDE_WIDTH = 120;
// Cells of a share's bar: a whole bar is the whole period.
inline constexpr int SHARE_BAR_WIDTH = 10;

inline constexpr std::array<std::string_view, 5> ITEM_COLUMNS{"Статья", "Количество", "Сумма",
                                                              "Доля", ""};
inline constexpr std::array<std::string_view, 5> OBJECT_COLUMNS{"Объект", "Тип", "Сумма", "Доля",
                                                                ""};

// In the tables' place while no billing token is configured: the rows come from the bill.
inline constexpr std::string_view NO_BILLING_ROWS =
    "Расходы по статьям приходят из биллинга: задайте статический токен (korvanta-ml-tui config)";
inline constexpr std::string_view NO_TODAY_ROWS = "Нет данных о расходах за сегодня";

// A share of 0-1 as a percentage with one fraction digit ("37,9%"); "—" when there is none
// (the period's total is not above zero).
std::string share_text(const std::optional<Decimal>& share);
// `width` cells of blocks in eighths, as long as the share is of the whole width: a share above
// zero shows at least an eighth; none, or one not above zero, is blank.
std::string share_bar(const std::optional<Decimal>& share, int width = SHARE_BAR_WIDTH);
// The summed quantity with its unit ("1 234 567 токен"); "—" when the units differ or a row
// gave none.
std::string quantity_text(const services::ItemSpend& item);

// One row of cells per item (ITEM_COLUMNS) and per object (OBJECT_COLUMNS), in the order given.
std::vector<std::vector<std::string>> item_rows(const services::Breakdown& breakdown);
std::vector<std::vector<std::string>> object_rows(const services::Breakdown& breakdown);
// A row's figures in their exact exponent forms, for cells wider than the table.
std::vector<std::string> item_exact_row(const services::ItemSpend& item);
std::vector<std::string> object_exact_row(const services::ObjectSpend& object);

// "Итого за месяц: 2 250,06 ₽ · весь аккаунт": billing's rows are the
// whole account's.
std::string costs_total_text(CostsPeriod period, const Decimal& total_rub);
// In the tables' place when the month's rows could not be read.
std::string month_failure_text(std::string_view reason);

// The month's rows are read on demand: called on the interface thread with the keys that
// objects are named after, it gives the work, which runs in a task.
using MonthWork = std::function<services::Breakdown(std::stop_token)>;
using MonthSource = std::function<MonthWork(const std::vector<ApiKeyUsage>& keys)>;

class CostsTables;

// Opens on this month (its button focused), read once as the screen opens and again with each
// refresh of the dashboard that lands while it is open; today's rows are those of the
// dashboard's figures, which it follows. The month's read runs in a task: "Загрузка…" until
// it lands, and a failure in the tables' place and as a notice; once the month is shown, a
// newer read leaves it in place until its rows arrive.
class CostsScreen : public tui::Screen, public FollowsFigures {
  public:
    // Without `month` (no billing token) the screen reads nothing and says why.
    CostsScreen(const services::DashboardData& data, MonthSource month, RefreshAction refresh = {});

    CostsPeriod period() const { return period_; }
    // A read of the month is under way.
    bool loading() const { return loading_; }

    static constexpr const char* LOAD_GROUP = "costs-month";

    void on_mount() override;
    void on_button_pressed(tui::Button& button) override;
    // Today's rows and the keys of a newer result; a new refresh reads the month again.
    void show_figures(const services::DashboardData& data) override;

    void action_back();
    void action_refresh();

  private:
    void request_month();
    void show_month_failure(const std::string& reason);
    // Shows the chosen period's rows, or what stands in their place.
    void fill();
    void show_notice(std::string text, tui::Style style);

    std::optional<services::Breakdown> today_;
    std::vector<ApiKeyUsage> keys_;
    MonthSource month_source_;
    RefreshAction refresh_;
    std::optional<Timestamp> figures_at_;  // the refresh whose figures were last taken
    CostsPeriod period_ = CostsPeriod::month;
    std::optional<services::Breakdown> month_;
    std::optional<std::string> month_failure_;  // the last read's, while no month is shown
    bool loading_ = false;
    // A read's result reaches the screen only while it exists.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    tui::Static* total_ = nullptr;
    tui::Horizontal* period_buttons_ = nullptr;
    tui::Button* month_button_ = nullptr;
    tui::Static* notice_ = nullptr;
    CostsTables* tables_ = nullptr;
};

// What the dashboard opens it with: today's rows and keys of its current figures.
std::unique_ptr<tui::Screen> make_costs_screen(const services::DashboardData& data,
                                               MonthSource month, RefreshAction refresh);

}  // namespace korvanta::ui
