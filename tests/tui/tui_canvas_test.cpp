// The cell grid: clipping, wide and combining characters, frames, styles.
#include <gtest/gtest.h>

#include <functional>

#include "tui/canvas.hpp"

namespace korvanta::tui {
namespace {

TEST(TuiCanvas, DrawTextClipsAndCountsCells) {
    Canvas c(10, 2);
    EXPECT_EQ(c.draw_text(0, 0, "Привет мир", {}, 6), 6);
    EXPECT_EQ(c.draw_text(7, 1, "abcdef", {}), 3);  // to the right edge
    EXPECT_EQ(c.draw_text(0, 5, "outside", {}), 0);
    EXPECT_EQ(c.to_text(), "Привет\n       abc");
}

TEST(TuiCanvas, ControlCharactersAreDrawnVisibly) {
    Canvas c(20, 1);
    c.draw_text(0, 0, "a\x1b[2Jb\xc2\x9b\u202Ec\x7f", {});
    EXPECT_EQ(c.row_text(0), "a^[[2Jb\uFFFD\uFFFDc^?");
}

TEST(TuiCanvas, WideAndCombiningCharacters) {
    Canvas c(5, 3);
    // A wide character that would straddle the edge is left out whole.
    EXPECT_EQ(c.draw_text(0, 0, "中文字", {}), 4);
    EXPECT_EQ(c.at(0, 0).width, 2);
    EXPECT_EQ(c.at(1, 0).width, 0);
    // Combining marks stay with their letter and take no cell.
    EXPECT_EQ(c.draw_text(0, 1, "e\u0301x", {}), 2);
    EXPECT_EQ(c.row_text(1), "e\u0301x");
    // Overwriting half of a wide character blanks the other half.
    c.draw_text(0, 2, "中文", {});
    c.draw_text(1, 2, "z", {});
    EXPECT_EQ(c.row_text(2), " z文");
}

TEST(TuiCanvas, BoxFillAndClip) {
    Canvas c(6, 4);
    c.box(Rect{0, 0, 6, 4}, Color::Primary);
    EXPECT_EQ(c.to_text(), "╭────╮\n│    │\n│    │\n╰────╯");
    EXPECT_EQ(c.style_at(0, 0).fg, Color::Primary);

    c.clear();
    c.box(Rect{0, 0, 4, 3}, Color::Red, false);
    EXPECT_EQ(c.to_text(), "┌──┐\n│  │\n└──┘\n");

    c.clear();
    c.set_clip(Rect{1, 1, 3, 1});
    c.fill(Rect{0, 0, 6, 4}, Style{.bg = Color::Surface});
    c.draw_text(0, 1, "abcdef", {});
    c.reset_clip();
    EXPECT_EQ(c.row_text(1), " bcd");
    EXPECT_EQ(c.style_at(0, 1), Style{});
    // Text drawn with the default background keeps the filled one.
    EXPECT_EQ(c.style_at(2, 1).bg, Color::Surface);
    EXPECT_EQ(c.style_at(2, 2), Style{});
}

TEST(TuiCanvas, DrawLineKeepsSpanStyles) {
    Canvas c(20, 1);
    EXPECT_EQ(c.draw_line(0, 0, Line{Span{"Сумма: ", {}}, Span{"12,00 ₽", bold()}}, 11), 11);
    EXPECT_EQ(c.row_text(0), "Сумма: 12,0");
    EXPECT_FALSE(c.style_at(6, 0).bold);
    EXPECT_TRUE(c.style_at(7, 0).bold);
}

TEST(TuiCanvas, ReadingACellOutsideTheCanvasThrows) {
    const Canvas c(4, 3);
    // Just past each edge: never the first cell of the next row or the cell after the last.
    const struct { int x, y; } outside[] = {{-1, 0}, {0, -1}, {4, 0}, {4, 1}, {0, 3}, {3, 3}};
    for (const auto& p : outside) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        EXPECT_THROW((void)c.at(p.x, p.y), std::out_of_range);
    }
    EXPECT_EQ(c.at(3, 2).ch, U' ');
}

// The frame kept to skip presenting an unchanged one: any difference a terminal would show
// must count, also one that leaves the characters as they were.
TEST(TuiShownFrame, EveryVisibleDifferenceCountsAndTheFrameKeptIsTheLast) {
    // Two rows: a styled run, a wide character and a letter with a combining mark.
    const auto draw = [](int width, const std::function<void(Canvas&)>& change) {
        Canvas c(width, 2);
        c.draw_text(0, 0, "Итого: ", {});
        c.draw_text(7, 0, "1 234,50 ₽", Style{.bold = true, .fg = Color::Primary});
        c.draw_text(0, 1, "中 e\u0301", Style{.bg = Color::Surface});
        if (change) {
            change(c);
        }
        return c;
    };
    const Canvas base = draw(20, nullptr);
    const struct {
        const char* what;
        Canvas frame;
    } cases[] = {
        {"the last cell's character", draw(20, [](Canvas& c) { c.draw_text(19, 1, "x", {}); })},
        {"a style inside a run",
         draw(20, [](Canvas& c) { c.draw_text(9, 0, "2", Style{.fg = Color::Primary}); })},
        {"the first cell's style", draw(20, [](Canvas& c) { c.draw_text(0, 0, "И", dim()); })},
        {"an underline only",
         draw(20, [](Canvas& c) { c.draw_text(0, 0, "И", Style{.underline = true}); })},
        {"another combining mark",
         draw(20, [](Canvas& c) { c.draw_text(3, 1, "e\u0300", Style{.bg = Color::Surface}); })},
        {"the mark gone",
         draw(20, [](Canvas& c) { c.draw_text(3, 1, "e", Style{.bg = Color::Surface}); })},
        {"a mark on a letter that had none",
         draw(20, [](Canvas& c) { c.draw_text(0, 0, "И\u0301", {}); })},
        {"a wide character where two narrow ones were",
         draw(20,
              [](Canvas& c) {
                  c.draw_text(10, 0, "中", Style{.bold = true, .fg = Color::Primary});
              })},
        {"one column wider, the same text", draw(21, nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.frame == base);  // the case does change something
        ShownFrame shown;
        shown.keep(base);
        EXPECT_TRUE(shown.same(base));
        EXPECT_TRUE(shown.same(draw(20, nullptr)));
        EXPECT_FALSE(shown.same(c.frame));
        shown.keep(c.frame);
        EXPECT_TRUE(shown.same(c.frame));
        EXPECT_FALSE(shown.same(base));
    }
    // Nothing kept yet is the empty frame, as a default canvas is.
    EXPECT_TRUE(ShownFrame{}.same(Canvas{}));
    EXPECT_FALSE(ShownFrame{}.same(Canvas(1, 1)));
}

}  // namespace
}  // namespace korvanta::tui
