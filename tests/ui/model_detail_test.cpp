/*
 * Opens ModelDetailScreen in the harness, renders a frame and reads the cells back, so that the
 * checks cover position, frame, wrapping and cutting as they end up on the canvas. Each case
 * builds its own Harness, opens the screen, calls frame() and only then asks for rects, since the
 * layout belongs to the size given to that frame. The text inside the box is taken through
 * content_rect(), while the border is checked cell by cell through rect().
 */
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
    // What each shows: tests/golden/model_detail.
    const std::vector<ModelMetrics> cases = {model("", 99.95, 1234.56),
                                             model("[b]GPT[/b]", 99.94, 0.0)};
    // A fresh Harness for each model keeps the screen count at the end independent of the case
    // before.
    for (const ModelMetrics& m : cases) {
        test::Harness ui;
        auto& screen = ui.open(std::make_unique<ModelDetailScreen>(m));
        const tui::Canvas canvas = ui.frame();
        const tui::Widget* detail = screen.find("model-detail");
        ASSERT_NE(detail, nullptr);
        EXPECT_EQ(canvas.at(detail->rect().x, detail->rect().y).ch, U'╭');
        EXPECT_EQ(detail->rect().x, 4);
        EXPECT_EQ(screen.focused(), nullptr);
        // The first content row is expected to be the name in bold and the row below it plain;
        // without a name there is no such row to look at.
        if (!m.model_name().empty()) {
            const tui::Rect content = detail->content_rect();
            EXPECT_TRUE(canvas.style_at(content.x, content.y).bold);
            EXPECT_FALSE(canvas.style_at(content.x, content.y + 1).bold);
        }
        ui.key(tui::Key::Code::Escape);
        // The one screen left is the plain one the harness pushed, so Escape closed the detail and
        // nothing else.
        EXPECT_EQ(ui.app.screen_count(), 1u);
    }
}

// A name and an id wider than the box wrap inside it; "ID:" keeps the start of its value beside
// it, and nothing is drawn past the frame.
TEST(ModelDetailScreen, LongNameAndIdWrapInsideTheBox) {
    const std::string name = "korvanta/" + std::string(62, 'n');  // 71 cells, no blank
    const std::string id = "mdl-" + std::string(196, '7');        // 200 cells
    test::Harness ui;
    auto& screen = ui.open(std::make_unique<ModelDetailScreen>(
        ModelMetrics({.requests = 5, .model_id = id, .model_name = name})));
    const tui::Canvas canvas = ui.frame(80, 24);
    const tui::Widget* detail = screen.find("model-detail");
    const tui::Rect content = detail->content_rect();
    const std::string text = text_in(canvas, content);
    SCOPED_TRACE(canvas.to_text());
    std::string joined;  // the rows put back together
    int id_row = -1;
    for (int y = content.y; y < content.bottom(); ++y) {
        std::string row = text_in(canvas, tui::Rect{content.x, y, content.w, 1});
        // rfind with position 0 can match only at the start, so this asks whether the row begins
        // with "ID: " and does not search the rest of it.
        if (row.rfind("ID: ", 0) == 0) {
            id_row = y;
        }
        joined += row + "\n";
    }
    // Has to stop the test on failure: id_row is used as a coordinate next, and -1 is no row of
    // the content.
    ASSERT_GE(id_row, 0);
    // The label takes 4 cells and the id fills the other content.w - 4. Moving the unbroken id to
    // a row of its own would leave "ID:" alone here and fail.
    EXPECT_EQ(text_in(canvas, tui::Rect{content.x, id_row, content.w, 1}),
              "ID: " + id.substr(0, static_cast<std::size_t>(content.w) - 4));
    // Without the row breaks, the name, the label and the id must follow each other with no
    // character lost, repeated or added where a row was wrapped.
    std::string unwrapped = joined;
    std::erase(unwrapped, '\n');
    EXPECT_NE(unwrapped.find(name + "ID: " + id), std::string::npos) << joined;
    EXPECT_NE(joined.find("Запросы: 5"), std::string::npos);
    // Text running past the content would overwrite the right border, so each row of it is
    // checked, with the corners at both ends.
    for (int y = detail->rect().y; y < detail->rect().bottom(); ++y) {
        EXPECT_EQ(canvas.at(detail->rect().right() - 1, y).ch,
                  y == detail->rect().y ? U'╮' : (y == detail->rect().bottom() - 1 ? U'╯' : U'│'))
            << y;
    }
}

// A name or id of a thousand characters and more is cut with "…" so that every figure keeps its
// row inside the frame, at the smallest terminal as at larger ones (where the cuts, if any, are
// smaller).
TEST(ModelDetailScreen, AHugeNameOrIdIsCutAndTheFiguresStayWhole) {
    std::string words;  // 1,200 characters
    for (int i = 0; i < 200; ++i) {
        words += "слово ";
    }
    const std::string solid(1200, 'n');
    const struct {
        const char* name;
        std::string model_name;
        std::string model_id;
        // What is expected at 80x24 only; the larger size skips these two checks.
        bool name_cut, id_cut;
    } cases[] = {
        {"a name of words", words, "m-1", true, false},
        {"a name without blanks", solid, "m-1", true, false},
        {"a huge id", "gpt", "id-" + solid, false, true},
        {"both", solid, "id-" + solid, true, true},
    };
    for (const auto& c : cases) {
        for (const auto& [width, height] : {std::pair{80, 24}, {100, 30}}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(width));
            test::Harness ui;
            auto& screen = ui.open(
                std::make_unique<ModelDetailScreen>(ModelMetrics({.availability_pct = 99.5,
                                                                  .avg_ttft_ms = 251.0,
                                                                  .avg_latency_ms = 98765.43,
                                                                  .requests = 1234567,
                                                                  .model_id = c.model_id,
                                                                  .model_name = c.model_name})));
            const tui::Canvas canvas = ui.frame(width, height);
            SCOPED_TRACE(canvas.to_text());
            const tui::Widget* detail = screen.find("model-detail");
            const tui::Rect box = detail->rect();
            // bottom() is one past the last row: at height 24 it may be 23 at most, which puts the
            // box's last row at 22 and leaves row 23 free.
            ASSERT_LE(box.bottom(), height - 1);  // above the footer
            EXPECT_EQ(canvas.at(box.right() - 1, box.bottom() - 1).ch, U'╯');
            const std::string text = text_in(canvas, detail->content_rect());
            // The line breaks on both sides make each figure a whole row of its own, neither
            // wrapped nor joined to a neighbour.
            for (const char* figure : {"\nДоступность: 99,5%\n", "\nЗапросы: 1 234 567\n",
                                       "\nСредний TTFT: 251.0 мс\n"}) {
                EXPECT_NE(text.find(figure), std::string::npos) << figure;
            }
            // No line break follows, so this figure must be the last text in the box; 98765.43 is
            // shown with one decimal.
            EXPECT_TRUE(text.ends_with("\nСредняя задержка: 98765.4 мс")) << text;
            const std::size_t id_at = text.find("\nID: ");
            ASSERT_NE(id_at, std::string::npos);
            if (width != 80) {
                continue;  // larger boxes may hold the whole of some
            }
            const std::string name_part = text.substr(0, id_at);
            EXPECT_EQ(name_part.ends_with("…"), c.name_cut) << name_part;
            // Only the first row of the id. With "gpt\nID: m-1\n", id_at is 3 and the next break
            // is at 11, so 11 - 3 - 1 = 7 characters are taken from position 4: "ID: m-1".
            const std::string id_part =
                text.substr(id_at + 1, text.find('\n', id_at + 1) - id_at - 1);
            if (!c.id_cut) {
                EXPECT_EQ(id_part, "ID: " + c.model_id);
            }
            // A long id covers several rows, so the search for "…" takes in everything from the
            // label to the first figure.
            const std::string after_id = text.substr(id_at + 1, text.find("\nДоступность") - id_at);
            EXPECT_EQ(after_id.find("…") != std::string::npos, c.id_cut) << after_id;
        }
    }
}

}  // namespace
}  // namespace korvanta::ui
