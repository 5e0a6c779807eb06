// The real program in tmux against the fake cloud: from the dashboard to each of the other
// screens and back, then quit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/tmux_harness.hpp"

namespace korvanta {
namespace {

using namespace std::chrono_literals;

TEST(ScreensEndToEnd, DashboardToEveryScreenAndBack) {
    e2e::FakeCloudProcess fake("normal");
    e2e::TmuxDashboard tmux(fake, 120, 40);
    ASSERT_TRUE(tmux.shows("Доступность: ")) << tmux.screen();  // the first refresh is in

    // History: the refresh just stored today's point.
    tmux.keys("h");
    ASSERT_TRUE(tmux.shows("История потребления · весь аккаунт (последние 30 дней)"))
        << tmux.screen();
    EXPECT_TRUE(tmux.shows("max: ")) << tmux.screen();
    EXPECT_TRUE(tmux.shows("Esc Назад")) << tmux.screen();
    tmux.keys("Tab");
    tmux.keys("Tab");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.shows("История потребления · весь аккаунт (последние 90 дней)"))
        << tmux.screen();
    tmux.keys("Escape");
    ASSERT_TRUE(tmux.shows("По моделям")) << tmux.screen();

    // Keys with the router's budget.
    tmux.keys("k");
    ASSERT_TRUE(tmux.shows("API-ключи и лимиты")) << tmux.screen();
    EXPECT_TRUE(tmux.shows("sk-kv-3f9a")) << tmux.screen();
    EXPECT_TRUE(tmux.shows("Бюджет роутера")) << tmux.screen();
    tmux.keys("Escape");
    ASSERT_TRUE(tmux.shows("По моделям")) << tmux.screen();

    // The model table has the focus: Enter opens the highlighted model.
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.shows("Средняя задержка: ")) << tmux.screen();
    EXPECT_TRUE(tmux.shows("ID: ")) << tmux.screen();
    tmux.keys("Escape");
    ASSERT_TRUE(tmux.shows("По моделям")) << tmux.screen();

    // Settings: q typed into the field stays there; Escape saves the new interval and leaves.
    tmux.keys("s");
    ASSERT_TRUE(tmux.shows("Интервал обновления, сек:")) << tmux.screen();
    EXPECT_TRUE(tmux.shows("Токен: demo…(10)")) << tmux.screen();
    tmux.keys("q");
    tmux.keys("BSpace");
    tmux.keys("BSpace");
    tmux.keys("30");
    ASSERT_TRUE(tmux.shows("│ 30 ")) << tmux.screen();
    tmux.keys("Escape");
    ASSERT_TRUE(tmux.shows("Настройки сохранены")) << tmux.screen();
    EXPECT_TRUE(tmux.shows("По моделям")) << tmux.screen();
    EXPECT_NE(tmux.config_toml().find("refresh_interval = 30\n"), std::string::npos)
        << tmux.config_toml();

    tmux.keys("q");
    ASSERT_TRUE(tmux.ended(5s)) << tmux.screen();
    EXPECT_EQ(tmux.status(), 0);
}

}  // namespace
}  // namespace korvanta
