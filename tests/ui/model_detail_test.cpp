#include "ui/model_detail.hpp"

#include <gtest/gtest.h>

#include "ui/screen_harness.hpp"

namespace korvanta::ui {
namespace {

using test::text_in;

ModelMetrics model(std::string name, double availability, double latency) {
    return ModelMetrics({.availability_pct = availability,
                         .avg_ttft_ms = 0.25,
                         .avg_latency_ms = latency,
                         .requests = 1234567,
                         .model_id = "m-1",
                         .model_name = std::move(name)});
}

TEST(ModelDetailScreen, ShowsTheModelsMetrics) {
    struct Case {
        ModelMetrics model;
        std::string text;
    };
    const std::vector<Case> cases = {
        {model("", 99.95, 1234.56),
         "\n"
         "ID: m-1\n"
         "\n"
         "Доступность: 100,0%\n"
         "Запросы: 1 234 567\n"
         "Средний TTFT: 0.2 мс\n"
         "Средняя задержка: 1234.6 мс"},
        {model("[b]GPT[/b]", 99.94, 0.0),
         "[b]GPT[/b]\n"
         "ID: m-1\n"
         "\n"
         "Доступность: 99,9%\n"
         "Запросы: 1 234 567\n"
         "Средний TTFT: 0.2 мс\n"
         "Средняя задержка: 0.0 мс"},
    };
    for (const auto& c : cases) {
        test::Harness ui;
        auto& screen = ui.open(std::make_unique<ModelDetailScreen>(c.model));
        const tui::Canvas canvas = ui.frame();
        const tui::Widget* detail = screen.find("model-detail");
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(text_in(canvas, detail->content_rect()), c.text);
        EXPECT_EQ(canvas.at(detail->rect().x, detail->rect().y).ch, U'╭');
        EXPECT_EQ(detail->rect().x, 4);
        EXPECT_EQ(screen.focused(), nullptr);
        if (!c.model.model_name().empty()) {
            const tui::Rect content = detail->content_rect();
            EXPECT_TRUE(canvas.style_at(content.x, content.y).bold);
            EXPECT_FALSE(canvas.style_at(content.x, content.y + 1).bold);
        }
        ui.key(tui::Key::Code::Escape);
        EXPECT_EQ(ui.app.screen_count(), 1u);
    }
}

}  // namespace
}  // namespace korvanta::ui
