// The widgets drawn on a canvas and read back as text; layout.
#include <gtest/gtest.h>

#include "tui/tui.hpp"

namespace korvanta::tui {
namespace {

// A screen whose widgets the test builds, recording the events they emit.
class TestScreen : public Screen {
  public:
    // Ids are appended in the order the events arrive and nothing clears the list, so comparing
    // the whole vector also catches an event that came twice or out of turn.
    void on_button_pressed(Button& b) override { pressed.push_back(b.id()); }
    void on_data_table_row_selected(DataTable& t, int row) override {
        // Joined as id and row, so row 1 of the table "models" reads "models:1" and one string
        // shows both who sent the event and for which row.
        selected.push_back(t.id() + ":" + std::to_string(row));
    }
    std::vector<std::string> pressed;
    std::vector<std::string> selected;
};

// Lays the screen's body out on a canvas of the given size (no header or footer) and draws it.
Canvas draw(Screen& s, int w, int h) {
    Canvas c(w, h);
    // Layout comes first because drawing uses the rectangles it sets. The last argument is the
    // height that percent sizes are taken of; here it equals the body's own height, while
    // VerticalSizes passes 40 for a body of 38 rows.
    s.layout(Rect{0, 0, w, h}, h);
    s.draw(c);
    return c;
}

// Of the 20 cells the frame and the side padding take two each, which leaves 16 for text. "длинный
// текст" is 13 cells and the next word would make it 20, so the line breaks there; "ошибки
// переносится" would need 18 and breaks too.
TEST(TuiStatic, PanelWrapsInsideItsFrame) {
    TestScreen s;
    auto& p = s.emplace<Static>("panel");
    p.style().border = rounded_border();
    p.style().padding = edges(0, 1);
    p.set_lines({line("Заголовок", bold()), {}, line("длинный текст ошибки переносится", red())});
    const Canvas c = draw(s, 20, 8);
    EXPECT_EQ(c.to_text(),
              "╭──────────────────╮\n"
              "│ Заголовок        │\n"
              "│                  │\n"
              "│ длинный текст    │\n"
              "│ ошибки           │\n"
              "│ переносится      │\n"
              "╰──────────────────╯\n");
    EXPECT_EQ(p.rect().h, 7);  // auto height: five lines and the frame
    // Column 0 is the frame and column 1 the padding, so the text begins at x = 2; row 1 is the
    // first line inside the frame.
    EXPECT_TRUE(c.style_at(2, 1).bold);
    EXPECT_EQ(c.style_at(2, 3).fg, Color::Red);
    // The border was made without a colour, and that gives Primary.
    EXPECT_EQ(c.style_at(0, 0).fg, Color::Primary);
}

// The string fills the canvas exactly: 14 cells up to and including the space, then the escape
// byte shown as the two cells "^[". The rest, "[31m", falls past column 16 and is cut, and with
// wrapping off and a height of one cell it cannot push the next widget down.
TEST(TuiStatic, TextIsNeverMarkupAndIsClippedToItsBox) {
    TestScreen s;
    auto& t = s.emplace<Static>("t");
    t.set_wrap(false);
    t.style().height = cells(1);
    t.set_text("[b]модель[/b] \x1b[31m");
    auto& below = s.emplace<Static>("below");
    below.set_text("ниже");
    const Canvas c = draw(s, 16, 3);
    EXPECT_EQ(c.to_text(), "[b]модель[/b] ^[\nниже\n");
    // A default style here shows that neither the bracketed tag nor the escape sequence changed
    // how the text is drawn.
    EXPECT_EQ(c.style_at(0, 0), Style{});
}

// Each of the two equal shares is 40 of the 80 cells with its margin counted in, so a panel is 39
// wide and the second starts at 40. The 100 percent height comes out as the row's ten cells, not
// the screen's 24.
TEST(TuiLayout, HorizontalSharesAndMargins) {
    TestScreen s;
    const BoxStyle panel{.height = percent(100),
                         .width = fr(1),
                         .margin = Edges{.right = 1},
                         .padding = edges(1, 2),
                         .border = rounded_border(Color::Primary)};
    auto& row = s.emplace<Horizontal>("panels");
    row.style().height = cells(10);
    auto& left = row.emplace<Static>("left");
    left.style() = panel;
    auto& right = row.emplace<Static>("right");
    right.style() = panel;
    draw(s, 80, 24);
    EXPECT_EQ(row.rect(), (Rect{0, 0, 80, 10}));
    EXPECT_EQ(left.rect(), (Rect{0, 0, 39, 10}));
    EXPECT_EQ(right.rect(), (Rect{40, 0, 39, 10}));
    // One cell of frame and the padding of 1 above and 2 at the side move the content to (3, 2);
    // taken off both sides, 39 by 10 becomes 33 by 6.
    EXPECT_EQ(left.content_rect(), (Rect{3, 2, 33, 6}));
}

TEST(TuiLayout, VerticalSizes) {
    // Heights in cells, percent of the screen, auto, fr, min_height, hidden, cut at the bottom.
    TestScreen s;
    // The children are stacked in the order they are added, so each expected y below is the sum of
    // the heights and margins before it. The hidden one adds nothing.
    auto& fixed = s.emplace<Static>("fixed");
    fixed.style().height = cells(3);
    auto& pct = s.emplace<Static>("pct");
    pct.style().height = percent(25);  // of the screen's 40 rows
    auto& text = s.emplace<Static>("text");
    text.set_text("a\nb");
    text.style().margin = Edges{.top = 1};
    auto& hidden = s.emplace<Static>("hidden");
    hidden.style().display = false;
    auto& rest = s.emplace<Static>("rest");
    rest.style().height = fr(1);
    auto& narrow = s.emplace<Static>("narrow");
    narrow.style().width = cells(20);
    narrow.style().min_height = 2;

    // The body starts at row 1 and has 38 of the screen's 40 rows, as with a header and a footer
    // around it. The fixed parts take 3 + 10 + 1 + 2 + 2 = 18 rows, and the fr child gets the
    // other 20.
    s.layout(Rect{0, 1, 100, 38}, 40);
    EXPECT_EQ(fixed.rect(), (Rect{0, 1, 100, 3}));
    EXPECT_EQ(pct.rect(), (Rect{0, 4, 100, 10}));
    EXPECT_EQ(text.rect(), (Rect{0, 15, 100, 2}));
    EXPECT_EQ(rest.rect(), (Rect{0, 17, 100, 20}));
    EXPECT_EQ(narrow.rect(), (Rect{0, 37, 20, 2}));

    fixed.style().height = cells(30);  // now the fr share is gone and the last one is cut
    s.layout(Rect{0, 1, 100, 38}, 40);
    EXPECT_EQ(rest.rect().h, 0);
    // 30 and 10 rows already exceed 38, so the last child is placed at the body's end, row 39,
    // with no height at all; its min_height does not force it out of the body.
    EXPECT_EQ(narrow.rect(), (Rect{0, 39, 20, 0}));
}

// In full the column needs 18 rows: 3 for the top line with its margins, 6 for the table, 5 for
// the box and 4 for the inner container with its own margin, the note's margin and the note.
TEST(TuiLayout, ChildrenGiveWayInTheStatedOrder) {
    TestScreen s;
    auto& top = s.emplace<Static>("top");
    top.set_text("top");
    top.style().margin = Edges{.top = 1, .bottom = 1};
    auto& table = s.emplace<Static>("table");
    table.style() = {.height = cells(6), .min_height = 3};
    auto& box = s.emplace<Static>("box");
    box.style() = {.height = cells(5), .border = rounded_border()};
    auto& inner = s.emplace<Vertical>("inner");
    inner.style().margin = Edges{.top = 1};
    auto& note = inner.emplace<Static>("note");
    note.set_text("note");
    note.style().margin = Edges{.top = 2};
    // The container has its own list of what it may give up. The entry rows_of(&inner) in the
    // root's list draws on it, so here the note's two margin rows go before the container's own
    // margin.
    inner.give_way({margin_of(&note)});
    // The order of this list is what the cases check: a later entry gives nothing while an earlier
    // one can still cover the missing rows.
    s.root().give_way(
        {margin_of(&top), rows_of(&table), border_of(&box), rows_of(&inner), margin_of(&inner)});

    // At 17 rows one is missing, yet both margins of the top line go, leaving 16 in use. At 14 the
    // table gives two rows, 6 to 4. At 12 it stops at 3, and the border goes with its two rows, so
    // the box shrinks from 5 to 3. At 9 the note's margin goes, and at 8 the container's.
    const struct {
        const char* name;
        int room;
        int top_y, table_y, table_h, box_y, box_h;
        bool border;
        int note_y;
    } cases[] = {
        {"everything fits", 18, 1, 3, 6, 9, 5, true, 17},
        {"a margin goes whole for one missing row", 17, 0, 1, 6, 7, 5, true, 15},
        {"rows go only as many as are missing", 14, 0, 1, 4, 5, 5, true, 13},
        {"down to min_height, then the border and its rows", 12, 0, 1, 3, 4, 3, false, 10},
        {"a container gives way inside itself", 9, 0, 1, 3, 4, 3, false, 8},
        {"and then its own margin", 8, 0, 1, 3, 4, 3, false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The room is passed as the screen height too; no child here has a percent size, so only
        // the rectangle matters.
        s.layout(Rect{0, 0, 40, c.room}, c.room);
        EXPECT_EQ(top.rect(), (Rect{0, c.top_y, 40, 1}));
        EXPECT_EQ(table.rect(), (Rect{0, c.table_y, 40, c.table_h}));
        EXPECT_EQ(box.rect(), (Rect{0, c.box_y, 40, c.box_h}));
        // A border that gave way is seen in the computed style, which layout fills in, so the test
        // reads that and not the style it set itself.
        EXPECT_EQ(box.computed().border.visible, c.border);
        EXPECT_EQ(note.rect(), (Rect{0, c.note_y, 40, 1}));
    }
}

// GoogleTest builds a new fixture for each test, so cursor, scroll and recorded events start
// fresh. The table belongs to the screen, and the pointer is good only as long as the screen
// lives.
struct TableFixture : ::testing::Test {
    TestScreen screen;
    DataTable* table = nullptr;

    void SetUp() override {
        table = &screen.emplace<DataTable>("models");
        table->style().height = cells(4);  // header and three rows
        table->add_column("Модель", ColumnKind::Text);
        // With no kind given a column holds figures: its cells and its header are aligned right.
        table->add_column("Запросы");
        fill(10);
        screen.set_focus(table);
    }
    // Clearing drops the rows but keeps the columns, so a refill need not add them again. Row i
    // reads "m" and i, then i times 100: row 2 is "m2" and "200".
    void fill(int rows) {
        table->clear();
        for (int i = 0; i < rows; ++i) {
            table->add_row({"m" + std::to_string(i), std::to_string(i * 100)});
        }
    }
    // This lays the table out as well as drawing it, so some tests call it and drop the result
    // just to bring the view up to date. The fifth row of the canvas lies below the table and
    // stays empty.
    std::string text() { return draw(screen, 30, 5).to_text(); }
    void key(Key::Code code) { table->on_key(Key::named(code)); }
};

TEST_F(TableFixture, DrawsHeaderRowsAndWholeRowCursor) {
    EXPECT_EQ(text(),
              " Модель  Запросы\n"
              " m0            0\n"
              " m1          100\n"
              " m2          200\n");
    const Canvas c = draw(screen, 30, 5);
    EXPECT_TRUE(c.style_at(1, 0).bold);
    // Row 1 of the canvas is the first data row, since the header has row 0. Column 29 is far past
    // the last figure, so a reversed cell there shows the highlight runs over the table's full
    // width.
    EXPECT_TRUE(c.style_at(0, 1).reverse);  // the cursor spans the whole row
    EXPECT_TRUE(c.style_at(29, 1).reverse);
    EXPECT_FALSE(c.style_at(0, 2).reverse);
    // Nothing has the focus from here on; the cursor row must still be marked so that the place is
    // not lost.
    screen.set_focus(nullptr);
    const Canvas unfocused = draw(screen, 30, 5);
    EXPECT_TRUE(unfocused.style_at(0, 1).reverse);  // still shown, dimmer
    EXPECT_TRUE(unfocused.style_at(0, 1).dim);
}

TEST_F(TableFixture, CursorKeysScrollTheView) {
    struct Step {
        Key::Code key;
        int cursor;
        int scroll;
    };
    // Three rows are in view. The third Down puts the cursor on row 3, one below the view, so the
    // scroll becomes 1. PageDown moves by the three visible rows, 3 to 6, and shows rows 4 to 6.
    // End stops at 10 - 3 = 7, and a key at either end leaves both values alone.
    const Step steps[] = {
        {Key::Code::Down, 1, 0},     {Key::Code::Down, 2, 0},   {Key::Code::Down, 3, 1},
        {Key::Code::PageDown, 6, 4}, {Key::Code::End, 9, 7},    {Key::Code::Down, 9, 7},
        {Key::Code::Up, 8, 7},       {Key::Code::PageUp, 5, 5}, {Key::Code::Home, 0, 0},
        {Key::Code::Up, 0, 0},
    };
    text();  // the first layout tells the table its height
    for (const auto& s : steps) {
        key(s.key);
        // The table is laid out and drawn again before the scroll is read, so the test sees the
        // view as the user would after the key.
        text();
        EXPECT_EQ(table->cursor_row(), s.cursor) << static_cast<int>(s.key);
        EXPECT_EQ(table->scroll_row(), s.scroll) << static_cast<int>(s.key);
    }
}

TEST_F(TableFixture, RefillPutsTheCursorOnTheFirstRow) {
    text();
    key(Key::Code::End);
    // Drawn once more so that the view really stands at the end before the rows are replaced;
    // otherwise the refill would have no scroll to take back.
    text();
    fill(2);  // fewer rows than before
    EXPECT_EQ(table->cursor_row(), 0);
    EXPECT_EQ(text(),
              " Модель  Запросы\n"
              " m0            0\n"
              " m1          100\n"
              "\n");
    fill(0);
    EXPECT_EQ(table->row_count(), 0);
    // The cursor is 0 for an empty table just as for one standing on its first row, so row_count()
    // is what tells the two apart.
    EXPECT_EQ(table->cursor_row(), 0);
    EXPECT_FALSE(table->on_key(Key::named(Key::Code::Enter)));  // nothing to select
    EXPECT_TRUE(screen.selected.empty());
}

TEST_F(TableFixture, EnterClickAndWheel) {
    text();
    // From row 0 to row 1, so that the row reported by Enter differs from the starting one.
    key(Key::Code::Down);
    key(Key::Code::Enter);
    // The table starts at y = 0 with its header, so y = 3 is the third data row, index 2 while
    // nothing is scrolled.
    table->on_mouse(MouseEvent{5, 3, MouseEvent::Kind::Press});    // a click acts on release
    table->on_mouse(MouseEvent{5, 3, MouseEvent::Kind::Release});  // the third row shown
    table->on_mouse(MouseEvent{5, 0, MouseEvent::Kind::Release});  // the header: nothing
    EXPECT_EQ(screen.selected, (std::vector<std::string>{"models:1", "models:2"}));
    EXPECT_EQ(table->cursor_row(), 2);

    // One notch moves the view by three rows, from 0 to 3. The cursor stood on row 2, which is now
    // above the view, so it is carried along to row 3.
    table->on_mouse(MouseEvent{5, 2, MouseEvent::Kind::WheelDown});
    text();
    EXPECT_EQ(table->scroll_row(), 3);
    EXPECT_EQ(table->cursor_row(), 3);  // kept in view
    // Two notches with no drawing between them would lead to 9, but the last full view of ten rows
    // starts at 7.
    table->on_mouse(MouseEvent{5, 2, MouseEvent::Kind::WheelDown});
    table->on_mouse(MouseEvent{5, 2, MouseEvent::Kind::WheelDown});
    text();
    EXPECT_EQ(table->scroll_row(), 7);  // not past the last row
    // With the view at 7, y = 2 is the second row shown: 7 + 1 = 8. A click is thus resolved
    // against the scrolled view.
    table->on_mouse(MouseEvent{5, 2, MouseEvent::Kind::Release});
    EXPECT_EQ(screen.selected.back(), "models:8");
}

TEST_F(TableFixture, CellsAreDrawnLiterally) {
    table->clear();
    table->add_row({"[red]x[/red]\x1b]0;t\x07", "1"});
    table->add_row({"\u202Eevil", "2"});
    // The first cell is 20 cells wide once its control bytes are shown as pairs. With the other
    // column and the padding that makes 31, so the 30 columns of text() would shorten it and the
    // search below would fail.
    const std::string t = draw(screen, 40, 5).to_text();
    EXPECT_NE(t.find("[red]x[/red]^[]0;t^G"), std::string::npos) << t;
    EXPECT_NE(t.find("\uFFFDevil"), std::string::npos) << t;
}

// A name column and two figures: 26 + 9 + 16 cells of text, 57 with the padding.
struct WideTable {
    TestScreen screen;
    // Initialised from the screen, so the screen has to be declared first: members are built in
    // the order of their declaration.
    DataTable* table = &screen.emplace<DataTable>("wide");

    WideTable() {
        table->add_column("Модель", ColumnKind::Text);
        table->add_column("Запросы", ColumnKind::Figure, Align::Right);
        table->add_column("Сумма", ColumnKind::Figure, Align::Right);
        table->add_row({"очень-длинное-имя-модели-x", "1 234 567", "123 456 789,12 ₽"});
        table->add_row({"короткое", "5", "0,00 ₽"});
        screen.set_focus(table);
    }
    std::string text(int width) { return draw(screen, width, 3).to_text(); }
};

// At 45 cells 12 are missing, and the name goes from 26 to 14 with the mark included. At 43 it is
// down to 12, its least. At 42 the amount column is dropped, and the remaining two need only 28 +
// 11 = 39 cells, so the name is whole again.
TEST(TuiDataTable, TextShrinksFirstAndFiguresAreNeverCut) {
    const struct {
        int width;
        std::string text;
    } cases[] = {
        {57,
         " Модель                        Запросы             Сумма\n"
         " очень-длинное-имя-модели-x  1 234 567  123 456 789,12 ₽\n"
         " короткое                            5            0,00 ₽"},
        // The name gives up what is missing, down to 12 cells, and says so with "…".
        {45,
         " Модель            Запросы             Сумма\n"
         " очень-длинное…  1 234 567  123 456 789,12 ₽\n"
         " короткое                5            0,00 ₽"},
        {43,
         " Модель          Запросы             Сумма\n"
         " очень-длинн…  1 234 567  123 456 789,12 ₽\n"
         " короткое              5            0,00 ₽"},
        // One cell short of the least: the last column is left out whole, the room it leaves
        // goes back to the name, and "›" says there is more.
        {42,
         " Модель                        Запросы   ›\n"
         " очень-длинное-имя-модели-x  1 234 567\n"
         " короткое                            5"},
    };
    for (const auto& c : cases) {
        // A new table for each width, so that no scroll or layout is carried over from the case
        // before.
        WideTable t;
        EXPECT_EQ(t.text(c.width), c.text) << c.width;
    }
}

TEST(TuiDataTable, LeftAndRightScrollByWholeColumns) {
    WideTable t;
    const auto key = [&](Key::Code code) { return t.table->on_key(Key::named(code)); };
    EXPECT_FALSE(key(Key::Code::Left));  // nothing further left
    // At 30 cells the name at its least, 14 with padding, and the 11 of the second column make 25;
    // the amount's 18 no longer fit. The keys work from the columns this layout found room for.
    t.text(30);
    EXPECT_EQ(t.table->first_shown_column(), 0);
    // The end is one past the last column shown, so 0 and 2 mean that columns 0 and 1 are in view
    // out of three.
    EXPECT_EQ(t.table->end_shown_column(), 2);
    EXPECT_TRUE(key(Key::Code::Right));
    // With the name gone the two figure columns need 11 + 18 = 29 of the 30 cells. The mark for
    // columns on the left takes the place of the first padding cell and so moves nothing.
    EXPECT_EQ(t.text(30),
              "‹  Запросы             Сумма\n"
              " 1 234 567  123 456 789,12 ₽\n"
              "         5            0,00 ₽");
    // False means that the table did not use the key, which is also how Left answers at the first
    // column.
    EXPECT_FALSE(key(Key::Code::Right));  // the last column is in view
    EXPECT_TRUE(key(Key::Code::Left));
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the header begins with the first column again.
    EXPECT_EQ(t.text(30).rfind(" Модель", 0), 0u);

    // Scrolled, then widened until everything fits: the view starts at the first column again.
    key(Key::Code::Right);
    t.text(30);
    EXPECT_EQ(t.table->first_shown_column(), 1);
    t.text(57);
    EXPECT_EQ(t.table->first_shown_column(), 0);
    EXPECT_EQ(t.table->end_shown_column(), 3);
    EXPECT_FALSE(key(Key::Code::Right));
}

// A date and an amount, both figures; one amount far wider than any table, with its exact form,
// and one without.
struct HugeFigureTable {
    TestScreen screen;
    DataTable* table = &screen.emplace<DataTable>("history");
    // 61 digits, the decimals and the currency sign make 66 cells.
    std::string huge = "1" + std::string(60, '0') + ",00 ₽";

    HugeFigureTable() {
        table->add_column("Дата");
        table->add_column("Сумма");
        table->add_column("Токены");
        table->add_row({"2024-03-20", "12,50 ₽", "7"});
        table->add_row({"2024-03-19", huge, "1 000"});
        table->add_row({"2024-03-18", huge, "3"});
        // The last row has no exact form of its amount.
        const std::vector<std::vector<std::string>> exact = {
            {{}, "12.5 ₽", "7"}, {{}, "1E+60 ₽", "1000"}, {{}, {}, "3"}};
        // The callback holds its own copy of the rows, because it is called long after this
        // constructor's local is gone. An empty string means there is no exact form for that cell.
        table->set_exact_form([exact](int row, int column) {
            return exact[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
        });
        screen.set_focus(table);
    }
    // Four rows of canvas hold the header and the three data rows.
    std::string text(int width) { return draw(screen, width, 4).to_text(); }
};

TEST(TuiDataTable, FiguresAndTheirHeadersAlignRightNamesLeft) {
    TestScreen s;
    auto& t = s.emplace<DataTable>("t");
    t.add_column("Имя", ColumnKind::Text);
    t.add_column("Запросы");
    t.add_column("Дата");
    t.add_row({"a", "5", "2024-03-20"});
    t.add_row({"длинное-имя", "1 234 567", "2024-03-19"});
    // The widest cell of each column sets its width: 11, 9 and 10, or 36 with the padding. That
    // fits in 40, so nothing is shortened and only the alignment is under test.
    EXPECT_EQ(draw(s, 40, 3).to_text(),
              " Имя            Запросы        Дата\n"
              " a                    5  2024-03-20\n"
              " длинное-имя  1 234 567  2024-03-19");
}

// The 66 cells of the huge amount would fit at neither width, so its column is measured by the
// forms that can be shown, 7 cells. All three columns then need 12 + 9 + 8 = 29 cells: they fit in
// 40, but in 24 the last one goes.
TEST(TuiDataTable, AFigureWiderThanTheTableShowsItsExactFormAndNoneIsCut) {
    const struct {
        int width;
        std::string text;
    } cases[] = {
        // Too wide for the table: the exact form where the row gives one, else the mark alone;
        // the other figures keep their usual form.
        {40,
         "       Дата    Сумма  Токены\n"
         " 2024-03-20  12,50 ₽       7\n"
         " 2024-03-19  1E+60 ₽   1 000\n"
         " 2024-03-18        …       3"},
        // Narrower than the columns: whole columns go, and the scroll marks show.
        {24,
         "       Дата    Сумма   ›\n"
         " 2024-03-20  12,50 ₽\n"
         " 2024-03-19  1E+60 ₽\n"
         " 2024-03-18        …"},
    };
    for (const auto& c : cases) {
        HugeFigureTable t;
        EXPECT_EQ(t.text(c.width), c.text) << c.width;
    }
    // Wider than the huge figure itself: it shows whole.
    HugeFigureTable t;
    // With the amount in full the columns need 12 + 68 + 8 = 88 cells, which 100 can hold.
    EXPECT_NE(t.text(100).find(t.huge), std::string::npos);
}

TEST(TuiDataTable, RightAndLeftStillScrollPastAFigureTooWideForTheTable) {
    HugeFigureTable t;
    const auto key = [&](Key::Code code) { return t.table->on_key(Key::named(code)); };
    // The date takes 12 of the 14 cells with its padding, so it is shown alone. Each Right then
    // brings the next column to the front even though the amount could never fit in full.
    t.text(14);
    EXPECT_EQ(t.table->end_shown_column(), 1);
    // The rest of the test builds on this move, so a failure ends it here instead of giving a row
    // of misleading mismatches.
    ASSERT_TRUE(key(Key::Code::Right));
    EXPECT_EQ(t.text(14),
              "‹  Сумма     ›\n"
              " 12,50 ₽\n"
              " 1E+60 ₽\n"
              "       …");
    ASSERT_TRUE(key(Key::Code::Right));
    EXPECT_EQ(t.text(14),
              "‹Токены\n"
              "      7\n"
              "  1 000\n"
              "      3");
    // Four cells inside the padding: the exact count in place of the grouped one, and the
    // label, not a figure, gives way.
    EXPECT_EQ(t.text(6),
              "‹Ток…\n"
              "    7\n"
              " 1000\n"
              "    3");
    // The view stands at column 2, the last, so Right has nowhere to go. Two Lefts lead back to
    // column 0, and the third finds nothing further left.
    EXPECT_FALSE(key(Key::Code::Right));
    EXPECT_TRUE(key(Key::Code::Left));
    EXPECT_TRUE(key(Key::Code::Left));
    EXPECT_FALSE(key(Key::Code::Left));
}

TEST(TuiDataTable, CellStylesDrawOverTheRowsStyle) {
    TestScreen s;
    auto& t = s.emplace<DataTable>("t");
    t.add_column("a");
    t.add_column("b");
    // One style for each cell; the default one leaves its cell to the row's look. A column of one
    // character is three cells with its padding, so "y" stands at x = 4.
    t.add_row({"x", "y"}, {Style{}, combine(red(), bold())});
    t.add_row({"x", "y"});
    s.set_focus(&t);
    const Canvas c = draw(s, 10, 3);
    EXPECT_EQ(c.style_at(4, 1).fg, Color::Red);  // on the cursor's row, still red
    EXPECT_TRUE(c.style_at(4, 1).reverse);
    EXPECT_EQ(c.style_at(1, 1).fg, Color::Default);
    EXPECT_EQ(c.style_at(4, 2), Style{});
}

TEST(TuiButton, PressedByEnterSpaceAndClick) {
    TestScreen s;
    auto& row = s.emplace<Horizontal>("actions");
    // The label comes first and the id second; it is the id that the press event carries.
    auto& save = row.emplace<Button>("Сохранить", "save", Button::Variant::Primary);
    auto& clear = row.emplace<Button>("Очистить кэш", "clear", Button::Variant::Error);
    save.style().width = cells(16);
    clear.style().width = cells(16);
    s.set_focus(&save);
    // A width of 16 leaves 14 cells between the frames. The longer label has 12 and gets one space
    // each side; the 9 cells of the shorter leave five, two before it and three after.
    const Canvas c = draw(s, 40, 3);
    EXPECT_EQ(c.to_text(),
              "╭──────────────╮╭──────────────╮\n"
              "│  Сохранить   ││ Очистить кэш │\n"
              "╰──────────────╯╰──────────────╯");
    EXPECT_EQ(c.style_at(0, 0).fg, Color::Primary);
    EXPECT_EQ(c.style_at(16, 0).fg, Color::Red);
    EXPECT_TRUE(c.style_at(3, 1).reverse);  // focused
    EXPECT_FALSE(c.style_at(18, 1).reverse);

    EXPECT_TRUE(save.on_key(Key::named(Key::Code::Enter)));
    EXPECT_TRUE(save.on_key(Key::chr(U' ')));
    EXPECT_FALSE(save.on_key(Key::chr(U'q')));
    // The button leaves the press of the mouse unused and acts on the release, as the table does.
    EXPECT_FALSE(clear.on_mouse(MouseEvent{20, 1, MouseEvent::Kind::Press}));
    EXPECT_TRUE(clear.on_mouse(MouseEvent{20, 1, MouseEvent::Kind::Release}));
    clear.set_variant(Button::Variant::Default);
    // The new variant shows only in a new drawing; x = 16 is the left frame of the second button.
    EXPECT_EQ(draw(s, 40, 3).style_at(16, 0).fg, Color::Muted);
    // Two entries for Enter and Space and one for the released click; the letter, the mouse press
    // and the change of variant added none.
    EXPECT_EQ(s.pressed, (std::vector<std::string>{"save", "save", "clear"}));
}

TEST(TuiIntInput, AdmitsOnlyWhatCanFormAWholeNumber) {
    struct Case {
        std::u32string typed;
        std::string value;
    };
    // Digits are the ASCII ones, and a sign is admitted only in front and only once. What is
    // refused is dropped without ending the input, so "1-2" gives "12" and "+-3" gives "+3". A
    // lone "-" may stand, since a number can still follow it.
    const Case cases[] = {
        {U"60", "60"},  {U"-5", "-5"},  {U"+15", "+15"}, {U"-", "-"},
        {U"1-2", "12"}, {U"--5", "-5"}, {U"1.5", "15"},  {U"q10", "10"},
        {U"й9 ", "9"},  {U"+-3", "+3"}, {U"", ""},       {U"٣", ""},  // Arabic-Indic 3
    };
    for (const auto& c : cases) {
        IntInput input;
        for (char32_t ch : c.typed) {
            // A refused character still counts as used, so it is not left over for whoever handles
            // the keys that the field returns.
            EXPECT_TRUE(input.on_key(Key::chr(ch)));  // taken, also when refused
        }
        EXPECT_EQ(input.value(), c.value);
    }
}

TEST(TuiIntInput, EditingKeysAndSetValue) {
    IntInput input("1234");
    EXPECT_EQ(input.cursor(), 4);
    input.on_key(Key::named(Key::Code::Backspace));  // 123|
    input.on_key(Key::named(Key::Code::Home));       // |123
    input.on_key(Key::named(Key::Code::Delete));     // |23
    input.on_key(Key::chr(U'-'));                    // -|23
    input.on_key(Key::named(Key::Code::Right));      // -2|3
    input.on_key(Key::chr(U'+'));                    // refused
    input.on_key(Key::chr(U'7'));                    // -27|3
    input.on_key(Key::named(Key::Code::End));
    input.on_key(Key::named(Key::Code::Left));
    input.on_key(Key::named(Key::Code::Left));
    EXPECT_EQ(input.value(), "-273");
    EXPECT_EQ(input.cursor(), 2);
    EXPECT_FALSE(input.on_key(Key::named(Key::Code::Tab)));  // focus moves on
    EXPECT_FALSE(input.on_key(Key::named(Key::Code::Escape)));
    EXPECT_FALSE(input.on_key(Key::ctrl_chr(U'c')));
    // A text that is not a whole number is rejected as a whole: neither a part of it nor an empty
    // value replaces what was there.
    EXPECT_FALSE(input.set_value("12a"));
    EXPECT_EQ(input.value(), "-273");
    EXPECT_TRUE(input.set_value("+30"));
    // A value that is accepted also puts the cursor behind its last character.
    EXPECT_EQ(input.cursor(), 3);
}

TEST(TuiIntInput, TheCursorStaysWithinTheText) {
    const auto k = [](Key::Code code) { return Key::named(code); };
    // Where a character is typed after the blocked key, it shows where the cursor really stands: a
    // Right that ran past the end of "12" would spoil the insertion of "3".
    const struct {
        const char* name;
        std::string value;
        std::vector<Key> keys;
        std::string after;
        int cursor;
    } cases[] = {
        {"Right at the right edge", "12", {k(Key::Code::Right), Key::chr(U'3')}, "123", 3},
        {"Delete at the right edge", "12", {k(Key::Code::Delete)}, "12", 2},
        {"Left at the left edge",
         "12",
         {k(Key::Code::Home), k(Key::Code::Left), Key::chr(U'-')},
         "-12",
         1},
        {"Backspace at the left edge",
         "12",
         {k(Key::Code::Home), k(Key::Code::Backspace)},
         "12",
         0},
    };
    for (const auto& c : cases) {
        IntInput input(c.value);
        for (const Key& key : c.keys) {
            input.on_key(key);
        }
        EXPECT_EQ(input.value(), c.after) << c.name;
        EXPECT_EQ(input.cursor(), c.cursor) << c.name;
    }
}

// Wider than the field, the text scrolls so that the cursor stays in view, also in the
// field's last cell.
TEST(TuiIntInput, ALongTextScrollsToKeepTheCursorInTheField) {
    // The cursor after the last digit needs a cell of its own. At the end the four cells therefore
    // hold "789" and a blank, with the cursor at x = 5; at the start they hold "1234" with the
    // cursor on the "1".
    const struct {
        const char* name;
        Key::Code key;
        std::string shown;
        int cursor_x;
    } cases[] = {
        {"at the end", Key::Code::End, "│ 789  │", 5},
        {"at the start", Key::Code::Home, "│ 1234 │", 2},
    };
    for (const auto& c : cases) {
        TestScreen s;
        auto& input = s.emplace<IntInput>("123456789", "interval-input");
        input.style().width = cells(8);  // four cells of text
        s.set_focus(&input);
        input.on_key(Key::named(c.key));
        const Canvas canvas = draw(s, 10, 3);
        EXPECT_EQ(canvas.row_text(1), c.shown) << c.name;
        // All four text cells are checked, so a second reversed cell would fail the test as much
        // as a missing one.
        for (int x = 2; x < 6; ++x) {
            EXPECT_EQ(canvas.style_at(x, 1).reverse, x == c.cursor_x) << c.name << " " << x;
        }
    }
}

TEST(TuiIntInput, DrawsAFramedFieldWithItsCursor) {
    TestScreen s;
    auto& input = s.emplace<IntInput>("60", "interval-input");
    input.style().width = cells(20);
    const Canvas blurred = draw(s, 30, 3);
    EXPECT_EQ(blurred.to_text(),
              "╭──────────────────╮\n"
              "│ 60               │\n"
              "╰──────────────────╯");
    EXPECT_EQ(blurred.style_at(0, 0).fg, Color::Muted);
    s.set_focus(&input);
    const Canvas focused = draw(s, 30, 3);
    EXPECT_EQ(focused.style_at(0, 0).fg, Color::Primary);
    EXPECT_TRUE(focused.style_at(4, 1).reverse);  // the cursor after the text
    // Moved to the start first, or the cursor would already be at 2 and the click would prove
    // nothing. The click lies 13 cells into a text of two and is held to its end; unlike the
    // button, the field acts on the press.
    input.on_key(Key::named(Key::Code::Home));
    input.on_mouse(MouseEvent{15, 1, MouseEvent::Kind::Press});  // past the text's end
    EXPECT_EQ(input.cursor(), 2);
}

TEST(TuiChrome, HeaderKeepsItsPartsInPlace) {
    Header h;
    h.set_busy_text(" обновление…");
    h.set_title("Korvanta ML Tokens");
    h.set_sub_title("online · 1 234,50 ₽");
    h.set_clock("14:05:09");
    h.layout(Rect{0, 0, 80, 1});
    Canvas idle(80, 1);
    h.draw(idle);
    // Title, dash and subtitle make 40 cells, so centred in 80 they start at 20. The clock's 8
    // cells begin at 71 and leave the last column free. The busy text was set but is not drawn
    // while the header is idle.
    EXPECT_EQ(idle.row_text(0), std::string(20, ' ') +
                                    "Korvanta ML Tokens — online · 1 234,50 ₽" +
                                    std::string(11, ' ') + "14:05:09");
    EXPECT_TRUE(idle.style_at(20, 0).bold);
    EXPECT_EQ(idle.style_at(0, 0).bg, Color::Surface);

    // The number picks the frame of the spinner. Spinner and text take 14 cells, which ends before
    // the title at column 20, so the title need not move when a refresh starts.
    h.set_busy(true, 3);
    Canvas busy(80, 1);
    h.draw(busy);
    EXPECT_EQ(busy.row_text(0).rfind(" ⠸ обновление…", 0), 0u) << busy.row_text(0);
    for (int x = 20; x < 80; ++x) {  // nothing else moved
        EXPECT_EQ(busy.at(x, 0), idle.at(x, 0)) << x;
    }
}

TEST(TuiChrome, HeaderClockIsLocalTime) {
    // The zone is a setting of the whole process and is not put back, so tests that run later in
    // the same program see UTC as well. tzset() makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    const auto t = std::chrono::system_clock::time_point{std::chrono::seconds(1700000000)};
    EXPECT_EQ(Header::format_clock(t), "22:13:20");
}

TEST(TuiChrome, FooterListsKeysWithLabels) {
    Footer f;
    f.set_items({{Key::chr(U'r'), "Обновить"}, {Key::named(Key::Code::Escape), "Назад"}});
    f.layout(Rect{0, 0, 40, 1});
    Canvas c(40, 1);
    f.draw(c);
    // One cell at the edge, then the key and its label one space apart, with two spaces between
    // the items. The key is bold and the label is not, which the two checks below read at x = 1
    // and x = 3.
    EXPECT_EQ(c.row_text(0), " r Обновить  Esc Назад");
    EXPECT_TRUE(c.style_at(1, 0).bold);
    EXPECT_FALSE(c.style_at(3, 0).bold);
}

// The note sits at the right end while every binding fits beside it, and is the first to go:
// a row one cell too short drops the note and still lists every binding whole.
TEST(TuiChrome, FooterNoteAtTheRightGoesFirst) {
    const std::string keys = " r Обновить  Esc Назад";  // 22 cells
    const std::string note = "обновлено 14:05:09";      // 18 cells
    const struct {
        int width;
        bool note_shown;
    } cases[] = {
        {60, true},
        {22 + 2 + 18 + 1, true},  // the gap, the note and one cell at the edge
        {22 + 2 + 18, false},
        {30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        Footer f;
        f.set_items({{Key::chr(U'r'), "Обновить"}, {Key::named(Key::Code::Escape), "Назад"}});
        f.set_note(note);
        f.layout(Rect{0, 0, c.width, 1});
        Canvas canvas(c.width, 1);
        f.draw(canvas);
        const std::string row = canvas.row_text(0);
        EXPECT_EQ(row.rfind(keys, 0), 0u) << row;
        EXPECT_EQ(row.ends_with(note), c.note_shown) << row;
        if (c.note_shown) {
            // Measured in cells, since size() would count the bytes of UTF-8. The note thus ends
            // at width - 2, where the next line looks for its dim style.
            EXPECT_EQ(display_width(row), c.width - 1);  // one cell free at the edge
            EXPECT_TRUE(canvas.style_at(c.width - 2, 0).dim);
        } else {
            // Without the note the row is exactly the bindings, so no piece of a shortened note
            // may be left behind.
            EXPECT_EQ(row, keys);
        }
    }
}

TEST(TuiChrome, ToastsStackInTheCornerAndWrap) {
    Canvas c(60, 12);
    const std::vector<Toast> toasts{
        {"Настройки сохранены", Severity::Information, {}},
        {"Ошибка обновления: соединение разорвано сервером после долгого ожидания",
         Severity::Error,
         {}},
    };
    // The longer text breaks after 39 cells; with padding and frame its box is 43 wide and, one
    // column from the edge, starts at 16. The shorter one has 19 + 4 = 23 cells and starts at 36.
    // Boxes of 4 and 3 rows leave five empty rows on top.
    draw_toasts(c, Rect{0, 0, 60, 12}, toasts, 40);
    // The newest lowest, each right-aligned one column from the edge, text at most 40 wide.
    EXPECT_EQ(c.to_text(),
              "\n\n\n\n\n"
              "                                    ╭─────────────────────╮\n"
              "                                    │ Настройки сохранены │\n"
              "                                    ╰─────────────────────╯\n"
              "                ╭─────────────────────────────────────────╮\n"
              "                │ Ошибка обновления: соединение разорвано │\n"
              "                │ сервером после долгого ожидания         │\n"
              "                ╰─────────────────────────────────────────╯");
    EXPECT_EQ(c.style_at(18, 9).fg, Color::Red);
    EXPECT_EQ(c.style_at(16, 8).fg, Color::Red);
    EXPECT_EQ(c.style_at(38, 6).fg, Color::Default);
    EXPECT_EQ(c.style_at(36, 5).fg, Color::Primary);

    Canvas small(30, 7);  // what does not fit is left out, the oldest first
    // In 30 columns the error needs at least three lines, five rows with its frame. Fewer than
    // three of the seven remain, too few for the other box, which is dropped whole.
    draw_toasts(small, Rect{0, 0, 30, 7}, toasts, 40);
    EXPECT_EQ(small.to_text().find("Настройки"), std::string::npos);
    EXPECT_NE(small.to_text().find("Ошибка"), std::string::npos) << small.to_text();
}

}  // namespace
}  // namespace korvanta::tui
