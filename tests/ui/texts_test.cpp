// The program's words where the terminal layer shows them: an application set up as the
// program sets up its own.
#include "ui/texts.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/canvas_text.hpp"
#include "tui/tui.hpp"

namespace korvanta::ui {
namespace {

struct ProgramWords : ::testing::Test {
    ProgramWords() {
        set_up(app);
        app.push_screen(std::make_unique<tui::Screen>("below"));
    }
    tui::App app{"Korvanta ML Tokens", std::make_shared<tui::FakeClock>()};
};

TEST_F(ProgramWords, ATooSmallWindowSaysWhatItNeedsAndHas) {
    const tui::Canvas canvas = app.render(70, 20);
    EXPECT_TRUE(test::shows(canvas, "Окно слишком маленькое: нужно не менее 80×24, сейчас 70×20"))
        << canvas.to_text();
}

TEST_F(ProgramWords, TheHeaderSaysARefreshIsUnderWay) {
    app.set_busy(true);
    const tui::Canvas canvas = app.render(80, 24);
    EXPECT_NE(canvas.row_text(0).find(" обновление…"), std::string::npos) << canvas.row_text(0);
}

TEST_F(ProgramWords, QQuits) {
    app.feed(tui::Key::chr(U'q'));
    EXPECT_TRUE(app.quitting());
    EXPECT_EQ(app.exit_status(), 0);
}

TEST_F(ProgramWords, QQuitsOnTheRussianLayout) {
    app.feed(tui::Key::chr(U'й'));
    EXPECT_TRUE(app.quitting());
}

}  // namespace
}  // namespace korvanta::ui
