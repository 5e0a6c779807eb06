/*
 * Checks the keys screen at two levels: the table cells and budget text as strings, and the same
 * figures as drawn on a canvas of a given size. A typical test opens a KeysScreen in a
 * test::Harness, draws a frame, then compares the widget's rows with the text and style at cells
 * of that frame. The key helper builds the input, and drawn_row turns a search text into a drawn
 * row. After a key press a new frame has to be drawn, because a canvas holds only the picture of
 * its own moment. Expected dates depend on the time zone set before the tests start.
 */
#include "ui/keys.hpp"

#include <gtest/gtest.h>

#include "ui/screen_harness.hpp"

namespace korvanta::ui {
namespace {

using test::row_of;
using test::shows;

// Local times print in one fixed zone, three hours east of UTC, whatever the machine's.
const bool FIXED_ZONE = [] {
    // POSIX counts hours west of Greenwich as positive, so "MSK-3" means UTC+3: 21:00Z on 31
    // January reads as midnight on 1 February. The last argument, 1, replaces a TZ already set in
    // the environment.
    setenv("TZ", "MSK-3", 1);
    tzset();
    // The lambda runs for its effect while the file's globals are initialized; the value only
    // gives the constant something to hold. It stands above the tests so that the zone is in place
    // before any of them formats a date.
    return true;
}();

// Amounts come as text so that they are exact decimals, including ones such as 1E+500. The
// remainder is passed in, not computed from limit and spend, so a test can give figures that
// disagree. Requests and last use stay unset, which the table shows as "—".
ApiKeyUsage key(std::string name, std::string prefix, bool active, const char* limit,
                const char* spent, const char* remaining) {
    return ApiKeyUsage({.name = std::move(name),
                        .prefix = std::move(prefix),
                        .is_active = active,
                        .spend_limit_rub = Decimal::parse(limit),
                        .spend_rub = Decimal::parse(spent),
                        .remaining_rub = Decimal::parse(remaining)});
}

// The brackets in the first name look like style markup and must come out on the screen as plain
// text. Only this key has spent anything, so its share of the total is 100,0%, while the second
// one shows 0,0%.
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
    // Its text: tests/golden/keys/budget_without_limit.
    const tui::Rect content = budget->content_rect();
    // The first line in the box is its heading, in bold; the figures below it are in normal
    // weight. Both positions are taken from the content rectangle, since the widget's own
    // rectangle starts at the frame's corner.
    EXPECT_TRUE(canvas.style_at(content.x, content.y).bold);
    EXPECT_FALSE(canvas.style_at(content.x, content.y + 1).bold);
    EXPECT_EQ(canvas.at(budget->rect().x, budget->rect().y).ch, U'╭');
    // The window as the gateway names it, in words.
    EXPECT_TRUE(shows(canvas, "Период: месяц"));
    EXPECT_FALSE(shows(canvas, "month"));

    auto* table = screen.find_as<tui::DataTable>("keys-table");
    ASSERT_NE(table, nullptr);
    // The table has the focus as soon as the screen opens. The scrolling tests below rely on this:
    // they send Left and Right without pressing Tab first.
    EXPECT_EQ(screen.focused(), table);
    // The cells in order: name, prefix, status, limit, spent, share of the total, remainder,
    // requests, last use.
    const std::vector<std::vector<std::string>> rows = {
        {"[bold red]prod[/]", "sk-pr", "активен", "1 000,00 ₽", "250,50 ₽", "100,0%",
         "749,50 ₽", "—", "—"},
        {"old", "sk-ol", "неактивен", "без лимита", "0,00 ₽", "0,0%", "—", "—", "—"},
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

// A limit of zero is no limit: never an exhausted key. Any other limit, however small, shows
// as money, also when nothing of it is left.
TEST(KeysScreen, ZeroLimitReadsAsNoLimit) {
    const struct {
        const char* limit;
        const char* spent;
        const char* remaining;
        const char* limit_cell;
        const char* remaining_cell;
    } cases[] = {
        {"0", "0", "0", "без лимита", "—"},
        {"0", "812.4", "0", "без лимита", "—"},
        {"0.01", "0.01", "0", "0,01 ₽", "0,00 ₽"},
        {"100", "20", "80", "100,00 ₽", "80,00 ₽"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.limit) + " / " + c.spent);
        const ApiKeyUsage k = key("k", "sk", true, c.limit, c.spent, c.remaining);
        // The second argument is the sum that the share is measured against; the key's own spend
        // is passed, as if it were the only key. The test looks only at the limit and remainder
        // cells.
        const std::vector<std::string> row = key_row(k, k.spend_rub());
        EXPECT_EQ(row[3], c.limit_cell);
        EXPECT_EQ(row[KEY_REMAINING_COLUMN], c.remaining_cell);
        // The same three amounts go through the budget text as well, so the table and the box must
        // agree on when a limit counts as none and when "0,00 ₽" is a real remainder.
        const BudgetInfo budget({.spend_limit_rub = Decimal::parse(c.limit),
                                 .spend_rub = Decimal::parse(c.spent),
                                 .remaining_rub = Decimal::parse(c.remaining)});
        const std::vector<tui::Line> lines = budget_lines(budget);
        ASSERT_EQ(lines.size(), 2u);
        std::string text;
        for (const tui::Span& span : lines[1]) {
            text += span.text;
        }
        // The spend is formatted with format_rub here too, so this line checks the wording and the
        // order of the figures, while the limit and the remainder are compared with literal text.
        EXPECT_EQ(text, std::string("Лимит: ") + c.limit_cell + "  Потрачено: " +
                            format_rub(budget.spend_rub()) + "  Остаток: " + c.remaining_cell);
    }
}

TEST(KeysScreen, WithoutBudgetOrKeys) {
    test::Harness ui;
    // With no budget argument the box is not created at all. A default BudgetInfo{}, as in the
    // next test, does get a box, so it is the missing argument that counts, not empty figures.
    auto& screen = ui.open(std::make_unique<KeysScreen>(std::vector<ApiKeyUsage>{}));
    const tui::Canvas canvas = ui.frame();
    EXPECT_EQ(screen.find("keys-budget"), nullptr);
    EXPECT_FALSE(shows(canvas, "Бюджет"));
    EXPECT_FALSE(shows(canvas, "╭"));  // not even an empty frame
    auto* table = screen.find_as<tui::DataTable>("keys-table");
    EXPECT_EQ(table->columns_count(), 9);
    EXPECT_FALSE(shows(canvas, "Сумма по ключам"));
    EXPECT_EQ(table->row_count(), 0);
    // The table follows the title and its one-row margin directly.
    EXPECT_EQ(row_of(canvas, "Ключ"), row_of(canvas, "API-ключи и лимиты") + 2);
}

TEST(KeysScreen, At80x24TheBudgetAndThreeKeysStay) {
    std::vector<ApiKeyUsage> many;
    for (int i = 0; i < 30; ++i) {
        // Thirty keys are more than 24 rows can hold, so the table has to give way. Their spends
        // are all zero, and ties keep the given order, so key-0, key-1 and key-2 are the first
        // three rows.
        many.push_back(key("key-" + std::to_string(i), "sk", true, "1", "0", "1"));
    }
    test::Harness ui;
    auto& screen = ui.open(std::make_unique<KeysScreen>(many, BudgetInfo{}));
    const tui::Canvas canvas = ui.frame(80, 24);
    EXPECT_TRUE(shows(canvas, "API-ключи и лимиты"));
    EXPECT_TRUE(shows(canvas, "Бюджет роутера"));
    EXPECT_TRUE(shows(canvas, "Остаток: —"));
    EXPECT_TRUE(shows(canvas, "key-2"));
    EXPECT_TRUE(shows(canvas, "Назад"));
    // Rows are numbered 0 to 23 and the footer takes the last one, so the table must end above row
    // 23.
    EXPECT_LE(screen.find("keys-table")->rect().bottom(), 23);
}

// The cells of the keys table's row that shows `text`, as drawn.
std::string drawn_row(const tui::Canvas& canvas, std::string_view text) {
    const int y = row_of(canvas, text);
    // row_of gives -1 for a text that is not drawn. Returning an empty string keeps that from
    // being used as a row number, and a find in it then fails the expectation in the ordinary way.
    return y < 0 ? std::string() : canvas.row_text(y);
}

TEST(KeysScreen, At80ColumnsNoFigureIsCut) {
    const std::string long_name(71, 'k');
    const std::vector<ApiKeyUsage> keys = {
        key(long_name, "sk-live-0123456789", true, "123456789.12", "12244.4", "123444544.72"),
        key("short", "sk-x", false, "50000", "0", "50000"),
    };
    test::Harness ui;
    auto& screen = ui.open(std::make_unique<KeysScreen>(keys));
    auto* table = screen.find_as<tui::DataTable>("keys-table");
    const tui::Canvas first = ui.frame(80, 24);
    SCOPED_TRACE(first.to_text());
    const std::string header = drawn_row(first, "Ключ");
    // The name and the prefix shrink to 12 cells with "…"; then the remainder's column no
    // longer fits and is left out whole, marked "›".
    EXPECT_NE(drawn_row(first, "short").find("sk-x"), std::string::npos);
    // Eleven characters and the "…" make the 12 cells: "sk-live-0123456789" becomes
    // "sk-live-012…".
    EXPECT_NE(drawn_row(first, "kkkkkkkkkkk…").find("sk-live-012…"), std::string::npos);
    for (const char* figure : {"123 456 789,12 ₽", "12 244,40 ₽"}) {
        EXPECT_NE(drawn_row(first, "kkkkkkkkkkk…").find(figure), std::string::npos) << figure;
    }
    // Only the first letters are searched for, so a header cut short would be noticed as well as a
    // whole one.
    EXPECT_EQ(header.find("Оста"), std::string::npos) << header;
    // Row text is UTF-8 and "›" takes three bytes, hence the last three bytes for one drawn
    // character.
    EXPECT_EQ(header.substr(header.size() - 3), "›");

    ui.key(tui::Key::Code::Right);
    const tui::Canvas scrolled = ui.frame(80, 24);
    SCOPED_TRACE(scrolled.to_text());
    EXPECT_EQ(table->first_shown_column(), 1);
    // The end is exclusive: columns 1 to 5 are shown, prefix to share. The remainder is column 6,
    // so it takes one more step to the right.
    EXPECT_EQ(table->end_shown_column(), 6);
    EXPECT_EQ(drawn_row(scrolled, "Префикс").rfind("‹", 0), 0u);
    // The remainder comes after the share: a column further.
    ui.key(tui::Key::Code::Right);
    const tui::Canvas further = ui.frame(80, 24);
    SCOPED_TRACE(further.to_text());
    EXPECT_EQ(table->first_shown_column(), 2);
    EXPECT_NE(drawn_row(further, "Статус").find("Остаток"), std::string::npos);
    EXPECT_NE(drawn_row(further, "активен").find("123 444 544,72 ₽"), std::string::npos);
    ui.key(tui::Key::Code::Left);
    ui.key(tui::Key::Code::Left);
    ui.frame(80, 24);
    EXPECT_EQ(table->first_shown_column(), 0);
}

TEST(KeysScreen, AnAmountWiderThanTheTableShowsInItsExactForm) {
    // Written out, 1E+500 has 501 digits and cannot fit 80 columns, so it keeps its exponent. The
    // spend in the same row fits and keeps the usual money format.
    const std::vector<ApiKeyUsage> keys = {key("prod", "sk-pr", true, "1E+500", "2.5", "1E+500")};
    test::Harness ui;
    ui.open(std::make_unique<KeysScreen>(keys));
    const tui::Canvas canvas = ui.frame(80, 24);
    SCOPED_TRACE(canvas.to_text());
    const std::string row = drawn_row(canvas, "prod");
    EXPECT_NE(row.find("1E+500 ₽"), std::string::npos) << row;
    EXPECT_NE(row.find("2,50 ₽"), std::string::npos) << row;
    // The figures and their headers end at the same cell.
    const std::string header = drawn_row(canvas, "Ключ");
    const auto start_of = [](const std::string& text, std::string_view what) {
        // Positions are measured in cells, not bytes: a Cyrillic letter is two bytes but one cell,
        // so byte offsets in the header and in the row could not be compared. A text that is not
        // found yields the width of the whole row.
        return tui::display_width(std::string_view(text).substr(0, text.find(what)));
    };
    const auto end_of = [&](const std::string& text, std::string_view what) {
        return start_of(text, what) + tui::display_width(what);
    };
    EXPECT_EQ(end_of(header, "Потрачено"), end_of(row, "2,50 ₽"));
    EXPECT_EQ(start_of(header, "Статус"), start_of(row, "активен"));  // a text stays left
}

TEST(KeysScreen, InvisibleCharactersInANameShow) {
    test::Harness ui;
    ui.open(std::make_unique<KeysScreen>(
        std::vector<ApiKeyUsage>{key("prod\u200Bkey", "sk-\u2060pr", true, "1", "0", "1")}));
    const tui::Canvas canvas = ui.frame(80, 24);
    // U+200B and U+2060 have no width, so without a visible mark this name would look the same as
    // "prodkey". Each is drawn as U+FFFD.
    EXPECT_TRUE(shows(canvas, "prod\uFFFDkey")) << canvas.to_text();
    EXPECT_TRUE(shows(canvas, "sk-\uFFFDpr")) << canvas.to_text();
}

// A key warns as the router's budget does: from 90 % of a non-zero limit, in red and bold.
TEST(KeysScreen, RemainderTurnsRedFromNinetyPercentOfTheLimit) {
    const struct {
        const char* name;
        ApiKeyUsage key;
        const char* remaining;
        bool warns;
    } cases[] = {
        {"89.99 %", key("a", "p", true, "10000", "8999", "1001"), "1 001,00 ₽", false},
        {"90 %", key("a", "p", true, "10000", "9000", "1000"), "1 000,00 ₽", true},
        {"over the limit", key("a", "p", true, "10000", "10500.5", "0"), "0,00 ₽", true},
        // What the gateway says is left does not matter once the spend is past the limit.
        {"over, with a remainder reported", key("a", "p", true, "100", "150", "40"), "0,00 ₽",
         true},
        {"no limit", key("a", "p", true, "0", "5000", "0"), "—", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Harness ui;
        auto& screen = ui.open(std::make_unique<KeysScreen>(std::vector<ApiKeyUsage>{c.key}));
        const tui::Canvas canvas = ui.frame(100, 24);
        const auto* table = screen.find_as<tui::DataTable>("keys-table");
        ASSERT_EQ(table->row(0)[KEY_REMAINING_COLUMN], c.remaining);
        // The header takes the first row of the content, so the only key is on the next one.
        const int y = table->content_rect().y + 1;
        const std::string row = canvas.row_text(y);
        // The search runs from the right because "0,00 ₽" is also the tail of the limit "10 000,00
        // ₽" further left. The byte offset found is then turned into a cell column for style_at.
        const int x = tui::display_width(row.substr(0, row.rfind(c.remaining)));
        const tui::Style style = canvas.style_at(x, y);
        EXPECT_EQ(style.fg == tui::Color::Red, c.warns);
        // The last cell is checked along with the first, so the colour has to reach both ends of
        // the figure.
        EXPECT_EQ(canvas.style_at(x + tui::display_width(c.remaining) - 1, y).fg == tui::Color::Red,
                  c.warns);
        // The row's own highlight is bold; a warning needs bold without it as well.
        EXPECT_TRUE(key_remaining_style(c.key).bold == c.warns);
        // Only the remainder warns.
        EXPECT_EQ(canvas.style_at(table->content_rect().x + 1, y).fg, tui::Color::Default);
    }
}

// The keys by spend, largest first (ties in the gateway's order), each with its share of the
// keys' total, which shows apart from the budget and named; requests and the last use where
// the key list has them.
TEST(KeysScreen, BySpendWithSharesRequestsAndLastUse) {
    auto used = [](ApiKeyUsage k, std::optional<std::int64_t> requests, const char* last_used) {
        // The key is rebuilt from its getters because requests and last use are set through the
        // fields struct. An empty last_used leaves the time unset, and "—" is shown for it.
        ApiKeyUsageFields f{.name = k.name(),
                            .prefix = k.prefix(),
                            .is_active = k.is_active(),
                            .spend_limit_rub = k.spend_limit_rub(),
                            .spend_rub = k.spend_rub(),
                            .remaining_rub = k.remaining_rub()};
        f.requests = requests;
        if (*last_used != '\0') {
            f.last_used_at = parse_iso_dt(last_used);
        }
        return ApiKeyUsage(f);
    };
    // The spends add up to 2214, so the shares are 1328.4 / 2214 = 60 %, 553.5 / 2214 = 25 % and
    // 332.1 / 2214 = 15 %. The two keys at zero tie and keep their order. Zero requests show as
    // "0", an unset count as "—". The budget's own spend, 1851.15, differs on purpose from the
    // sum, so the two cannot be mixed up.
    const std::vector<ApiKeyUsage> keys = {
        used(key("ci", "sk-ci", true, "5000", "553.5", "4446.5"), 1107, ""),
        used(key("бот", "sk-bot", true, "0", "1328.4", "0"), 265680, "2027-01-03T11:59:18Z"),
        used(key("старый", "sk-old", false, "1000", "0", "1000"), std::nullopt, ""),
        used(key("аналитика", "sk-an", true, "0", "332.1", "0"), 0, "2027-01-02T21:00:00Z"),
        used(key("ещё", "sk-e", true, "0", "0", "0"), std::nullopt, ""),
    };
    test::Harness ui;
    auto& screen = ui.open(
        std::make_unique<KeysScreen>(keys,
                                     BudgetInfo({.spend_limit_rub = Decimal(5000),
                                                 .spend_rub = Decimal::parse("1851.15"),
                                                 .remaining_rub = Decimal::parse("3148.85")}),
                                     RefreshAction{}, "main"));
    const tui::Canvas canvas = ui.frame(160, 30);
    SCOPED_TRACE(canvas.to_text());
    EXPECT_TRUE(shows(canvas, "API-ключи и лимиты · роутер main"));
    EXPECT_TRUE(shows(canvas, "Потрачено: 1 851,15 ₽"));
    EXPECT_TRUE(shows(canvas, "Сумма по ключам: 2 214,00 ₽"));
    // Apart from the budget box: below its frame.
    EXPECT_GT(row_of(canvas, "Сумма по ключам"), row_of(canvas, "╰"));

    const auto* table = screen.find_as<tui::DataTable>("keys-table");
    ASSERT_EQ(table->row_count(), 5);
    const std::vector<std::vector<std::string>> rows = {
        {"бот", "sk-bot", "активен", "без лимита", "1 328,40 ₽", "60,0%", "—", "265 680",
         "03.01.2027 14:59"},
        {"ci", "sk-ci", "активен", "5 000,00 ₽", "553,50 ₽", "25,0%", "4 446,50 ₽", "1 107",
         "—"},
        {"аналитика", "sk-an", "активен", "без лимита", "332,10 ₽", "15,0%", "—", "0",
         "03.01.2027 00:00"},
        {"старый", "sk-old", "неактивен", "1 000,00 ₽", "0,00 ₽", "0,0%", "1 000,00 ₽", "—",
         "—"},
        {"ещё", "sk-e", "активен", "без лимита", "0,00 ₽", "0,0%", "—", "—", "—"},
    };
    for (int i = 0; i < table->row_count(); ++i) {
        EXPECT_EQ(table->row(i), rows[static_cast<std::size_t>(i)]) << i;
    }
    // With a total of zero there is nothing to take a share of, so the text is a dash; a zero
    // spend within a non-zero total reads "0,0%".
    EXPECT_EQ(key_share_text(Decimal(0), Decimal(0)), "—");
}

// Long names and large amounts at 80x24: every figure on the first view is whole, the rest
// of the columns reached sideways; the budget, the sum and the title stay.
TEST(KeysScreen, At80x24LongNamesAndLargeAmountsStayWhole) {
    std::vector<ApiKeyUsage> keys;
    for (int i = 0; i < 12; ++i) {
        // Twelve spends of 123 456 789 012,34 make the expected sum of 1 481 481 468 148,08.
        keys.push_back(key(std::string(120, 'k') + std::to_string(i), std::string(60, 'p'), true,
                           "987654321098.76", "123456789012.34", "864197532086.42"));
    }
    test::Harness ui;
    ui.open(std::make_unique<KeysScreen>(
        keys,
        BudgetInfo({.spend_limit_rub = Decimal::parse("9876543210987.65"),
                    .spend_rub = Decimal::parse("1481481468148.08"),
                    .remaining_rub = Decimal::parse("8395061742839.57"),
                    .window = "month",
                    .resets_at = parse_iso_dt("2027-01-31T21:00:00Z")}),
        RefreshAction{}, std::string(200, 'r')));
    const tui::Canvas canvas = ui.frame(80, 24);
    SCOPED_TRACE(canvas.to_text());
    EXPECT_EQ(row_of(canvas, "API-ключи и лимиты · роутер rrr"), 1);
    // The router's name of 200 letters is cut to the screen's width; the "…" at the end is three
    // bytes in UTF-8.
    EXPECT_EQ(canvas.row_text(1).substr(canvas.row_text(1).size() - 3), "…");
    for (const char* whole :
         {"Сумма по ключам: 1 481 481 468 148,08 ₽", "Сброс: 01.02.2027",
          "9 876 543 210 987,65 ₽", "987 654 321 098,76 ₽", "Назад"}) {
        EXPECT_GE(row_of(canvas, whole), 0) << whole;
    }
    // The figures further right come whole, a column at a time.
    for (const char* whole : {"123 456 789 012,34 ₽", "864 197 532 086,42 ₽"}) {
        bool seen = false;
        // Eight steps are enough to bring the last of the nine columns to the front. The position
        // is not reset between the two figures, and a key is pressed before each look, so they
        // must be listed from left to right: spend first, then remainder.
        for (int step = 0; step < 8 && !seen; ++step) {
            ui.key(tui::Key::Code::Right);
            seen = row_of(ui.frame(80, 24), whole) >= 0;
        }
        EXPECT_TRUE(seen) << whole;
    }
}

}  // namespace
}  // namespace korvanta::ui
