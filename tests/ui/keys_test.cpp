#include "ui/keys.hpp"

#include <gtest/gtest.h>

#include "ui/screen_harness.hpp"

namespace korvanta::ui {
namespace {

using test::row_of;
using test::shows;
using test::text_in;

ApiKeyUsage key(std::string name, std::string prefix, bool active, const char* limit,
                const char* spent, const char* remaining) {
    return ApiKeyUsage({.name = std::move(name),
                        .prefix = std::move(prefix),
                        .is_active = active,
                        .spend_limit_rub = Decimal::parse(limit),
                        .spend_rub = Decimal::parse(spent),
                        .remaining_rub = Decimal::parse(remaining)});
}

const std::vector<ApiKeyUsage> KEYS = {
    key("[bold red]prod[/]", "sk-pr", true, "1000", "250.5", "749.5"),
    key("old", "sk-ol", false, "0", "0", "0"),
};

TEST(KeysScreen, BudgetBoxTableAndFocus) {
    test::Harness ui;
    auto& screen =
        ui.open(std::make_unique<KeysScreen>(KEYS, BudgetInfo({.spend_limit_rub = Decimal(0),
                                                               .spend_rub = Decimal::parse("12.5"),
                                                               .remaining_rub = Decimal(0),
                                                               .window = "month"})));
    const tui::Canvas canvas = ui.frame();
    EXPECT_TRUE(shows(canvas, "API-ключи и лимиты"));
    auto* budget = screen.find_as<tui::Static>("keys-budget");
    ASSERT_NE(budget, nullptr);
    EXPECT_EQ(text_in(canvas, budget->content_rect()),
              "Бюджет роутера\n"
              "Лимит: 0,00 ₽  Потрачено: 12,50 ₽  Остаток: 0,00 ₽");
    const tui::Rect content = budget->content_rect();
    EXPECT_TRUE(canvas.style_at(content.x, content.y).bold);
    EXPECT_FALSE(canvas.style_at(content.x, content.y + 1).bold);
    EXPECT_EQ(canvas.at(budget->rect().x, budget->rect().y).ch, U'╭');
    EXPECT_FALSE(shows(canvas, "month"));

    auto* table = screen.find_as<tui::DataTable>("keys-table");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(screen.focused(), table);
    const std::vector<std::vector<std::string>> rows = {
        {"[bold red]prod[/]", "sk-pr", "активен", "1 000,00 ₽", "250,50 ₽", "749,50 ₽"},
        {"old", "sk-ol", "неактивен", "0,00 ₽", "0,00 ₽", "0,00 ₽"},
    };
    ASSERT_EQ(table->row_count(), 2);
    EXPECT_EQ(table->row(0), rows[0]);
    EXPECT_EQ(table->row(1), rows[1]);
    const int header = row_of(canvas, "Ключ");
    ASSERT_GE(header, 0);
    for (const char* label : {"Префикс", "Статус", "Лимит", "Потрачено", "Остаток"}) {
        EXPECT_NE(canvas.row_text(header).find(label), std::string::npos) << label;
    }
    EXPECT_TRUE(shows(canvas, "[bold red]prod[/]"));
    EXPECT_TRUE(shows(canvas, "неактивен"));

    // Selecting a key does nothing; Escape goes back.
    ui.key(tui::Key::Code::Enter);
    EXPECT_EQ(ui.app.top_screen(), &screen);
    ui.key(tui::Key::Code::Escape);
    EXPECT_EQ(ui.app.screen_count(), 1u);
}

TEST(KeysScreen, WithoutBudgetOrKeys) {
    test::Harness ui;
    auto& screen = ui.open(std::make_unique<KeysScreen>(std::vector<ApiKeyUsage>{}));
    const tui::Canvas canvas = ui.frame();
    EXPECT_EQ(screen.find("keys-budget"), nullptr);
    EXPECT_FALSE(shows(canvas, "Бюджет"));
    EXPECT_FALSE(shows(canvas, "╭"));  // not even an empty frame
    auto* table = screen.find_as<tui::DataTable>("keys-table");
    EXPECT_EQ(table->columns_count(), 6);
    EXPECT_EQ(table->row_count(), 0);
    // The table follows the title and its one-row margin directly.
    EXPECT_EQ(row_of(canvas, "Ключ"), row_of(canvas, "API-ключи и лимиты") + 2);
}

TEST(KeysScreen, At80x24TheBudgetAndThreeKeysStay) {
    std::vector<ApiKeyUsage> many;
    for (int i = 0; i < 30; ++i) {
        many.push_back(key("key-" + std::to_string(i), "sk", true, "1", "0", "1"));
    }
    test::Harness ui;
    auto& screen = ui.open(std::make_unique<KeysScreen>(many, BudgetInfo{}));
    const tui::Canvas canvas = ui.frame(80, 24);
    EXPECT_TRUE(shows(canvas, "API-ключи и лимиты"));
    EXPECT_TRUE(shows(canvas, "Бюджет роутера"));
    EXPECT_TRUE(shows(canvas, "Остаток: 0,00 ₽"));
    EXPECT_TRUE(shows(canvas, "key-2"));
    EXPECT_TRUE(shows(canvas, "Назад"));
    EXPECT_LE(screen.find("keys-table")->rect().bottom(), 23);
}

}  // namespace
}  // namespace korvanta::ui
