// The costs screen: the period's spend by billing item and by billed object, as billing's rows
// add up, and the month's read that only an open screen sends.
#include "ui/costs.hpp"
#include "support/billing_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/api/models_api.hpp"
#include "support/cloud_documents.hpp"
#include "support/fake_transport.hpp"
#include "support/tempdir.hpp"
#include "ui/app.hpp"
#include "ui/dashboard.hpp"
#include "ui/screen_harness.hpp"

namespace korvanta::ui {
namespace {

using korvanta::test::FakeSleep;
using korvanta::test::FakeTransport;
using korvanta::test::metric;
using korvanta::test::object;
using korvanta::test::Reply;
using nlohmann::json;
using services::Breakdown;
using test::row_of;
using test::shows;

// Every row falls on one fixed day, so only kopecks, item and object vary. The references are json
// rather than a struct so that a test can pass nullptr for a row that names no item or no object.
json row(json kopecks, json metric_ref, json object_ref) {
    return test::consumption_row("2027-01-03", std::move(kopecks), std::move(metric_ref),
                                 std::move(object_ref));
}

// Takes json rows along the parsing path, ConsumptionItem::from_json and then the builder. The
// keys enter only at finish(), after the last row is in; without them the objects go by the names
// in their own rows.
Breakdown breakdown_of(const json& rows, const std::vector<ApiKeyUsage>& keys = {}) {
    services::BreakdownBuilder builder;
    for (const json& r : rows) {
        builder.add(ConsumptionItem::from_json(r));
    }
    return builder.finish(keys);
}

// The first key is found by prefix: the object sk-kv-main-7f3a has an empty name and begins with
// sk-kv-main. The second is found by name in month_rows(), where the object id key-42 says nothing
// of it, and by prefix in figures().
const std::vector<ApiKeyUsage> KEYS = {
    ApiKeyUsage({.name = "Основной", .prefix = "sk-kv-main"}),
    ApiKeyUsage({.name = "Ночной ключ", .prefix = "sk-kv-night"}),
};

// 5,00 ₽ in all: an item with two units, a row without an item, one without an object, a key
// billed under its prefix and one under its name.
json month_rows() {
    // Shared by two rows, 250 and 25 kopecks, so the router's line must add up to 2,75 ₽ although
    // one of those rows has no item.
    const json router = object("gw-1", "Основной роутер", "ai_gateway", "ИИ-роутер");
    // By item: aig.out 250 + 25 = 275, aig.in 150 + 50 = 200, no item 25. By object: router 275,
    // main key 150, night key 50, no object 25. Both come to 500 kopecks. aig.in keeps a quantity,
    // 1000 + 500 = 1500, while aig.out mixes токен with шт and has none. The night key's row
    // leaves out the type's name, so its raw type shows instead.
    return json::array({
        row(150, metric("aig.in", "Входящие токены", "токен", 1000),
            object("sk-kv-main-7f3a", "", "ai_gateway_api_key", "API-ключ")),
        row(250, metric("aig.out", "Исходящие токены", "токен", 250), router),
        row(50, metric("aig.in", "Входящие токены", "токен", 500),
            object("key-42", "Ночной ключ", "ai_gateway_api_key")),
        row(25, nullptr, router),
        row(25, metric("aig.out", "Исходящие токены", "шт", 100), nullptr),
    });
}

TEST(CostsText, SharesBarsAndQuantities) {
    struct Case {
        const char* share;  // empty: none
        std::string text;
        std::string bar;
    };
    // A full bar is ten cells of eight eighths, 80 in all. 0.55 gives 44 eighths, five whole cells
    // and a half; a third gives 26.7, rounded to 27, three cells and three eighths. A positive
    // share below one eighth still draws one, while zero and negative shares draw nothing.
    const std::vector<Case> cases = {
        {"1", "100,0%", "██████████"},
        {"0.55", "55,0%", "█████▌"},
        {"0.3333333333333333333333333333333333", "33,3%", "███▍"},  // 26.7 eighths
        {"0.0001", "0,0%", "▏"},  // too small for an eighth, but there
        {"0", "0,0%", ""},
        {"-0.2", "-20,0%", ""},  // a refund's item
        {"", "—", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.share);
        const auto share =
            *c.share ? std::optional(Decimal::parse(c.share)) : std::optional<Decimal>();
        EXPECT_EQ(share_text(share), c.text);
        EXPECT_EQ(share_bar(share), c.bar);
    }

    // The unit is set and the quantity is not: a unit alone must not produce a figure.
    services::ItemSpend item;
    item.unit = "токен";
    EXPECT_EQ(quantity_text(item), "—");  // mixed units, or a row without a quantity
    // A whole quantity shows no decimals; a fractional one, as 1234.50 below, shows two after a
    // comma.
    item.quantity = Decimal::parse("1234567");
    EXPECT_EQ(quantity_text(item), "1 234 567 токен");
    item.quantity = Decimal::parse("1234.50");
    item.unit = "ч";
    EXPECT_EQ(quantity_text(item), "1 234,50 ч");
}

// The rows as the tables show them, figures taken by hand from the rows above.
TEST(CostsText, RowsAddUpToTheRowsOfTheAnswer) {
    const Breakdown b = breakdown_of(month_rows(), KEYS);
    // The rows are in kopecks and the breakdown in roubles: 500 kopecks are 5.
    EXPECT_EQ(b.total_rub, Decimal::parse("5"));
    EXPECT_EQ(costs_total_text(CostsPeriod::month, b.total_rub),
              "Итого за месяц: 5,00 ₽ · весь аккаунт");
    // Largest amount first, shares taken of the 5,00 ₽ total: 2,75 is 55%, 2,00 is 40% or 32
    // eighths, exactly four cells, and 0,25 is 5% or four eighths, half a cell. Rows without an
    // item keep a line of their own, so the column still adds up to the total.
    const std::vector<std::vector<std::string>> items = {
        {"Исходящие токены", "—", "2,75 ₽", "55,0%", "█████▌"},
        {"Входящие токены", "1 500 токен", "2,00 ₽", "40,0%", "████"},
        {"Без статьи", "—", "0,25 ₽", "5,0%", "▌"},
    };
    EXPECT_EQ(item_rows(b), items);
    // The same total split the other way. The second column holds the object's type where the
    // items have a quantity, and it is blank for the line without an object.
    const std::vector<std::vector<std::string>> objects = {
        {"Основной роутер", "ИИ-роутер", "2,75 ₽", "55,0%", "█████▌"},
        {"Основной", "API-ключ", "1,50 ₽", "30,0%", "███"},             // by its prefix
        {"Ночной ключ", "ai_gateway_api_key", "0,50 ₽", "10,0%", "█"},  // by its name
        {"Без объекта", "", "0,25 ₽", "5,0%", "▌"},
    };
    EXPECT_EQ(object_rows(b), objects);
}

// The month's read as a test gives it: counted, and answered by `answer` on the task's thread.
struct Month {
    // Runs on the task's thread, so replace it before the screen opens or once loading() is false,
    // not while a read is under way.
    std::function<Breakdown()> answer = [] { return breakdown_of(month_rows(), KEYS); };
    // Guards `threads`, which the reading task appends to. `keys_asked` is filled outside it, by
    // the call that hands out the work.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<std::vector<ApiKeyUsage>> keys_asked;

    // Works in two steps: the outer call notes the keys and returns the work, and the work, run
    // later as a task, notes its thread and answers. Both lambdas hold a pointer to this Month, so
    // neither may be called after it is gone.
    MonthSource source() {
        return [this](const std::vector<ApiKeyUsage>& keys) -> MonthWork {
            // One entry for each read asked for, which is why the tests count reads by the size of
            // this list, even before an answer has landed.
            keys_asked.push_back(keys);
            // The stop token is ignored, so an answer that blocks has to be released by the test
            // itself.
            return [this](std::stop_token) {
                {
                    // Held only for the note and dropped before answer(), which may block for as
                    // long as a test wants.
                    std::lock_guard lock(mutex);
                    threads.push_back(std::this_thread::get_id());
                }
                return answer();
            };
        };
    }
    // Call it from the test's own thread: that is the thread run_until() drives the loop on, and
    // the one each noted id is compared with.
    void expect_never_on_the_loop() {
        std::lock_guard lock(mutex);
        for (const std::thread::id id : threads) {
            EXPECT_NE(id, std::this_thread::get_id()) << "the month was read on the loop";
        }
    }
};

// `at` serves as the refresh's identity: figures with the same time count as the same refresh, and
// a later time makes an open screen read the month again. Today's spend is a single row of 300
// kopecks, so 3,00 ₽ can't be mistaken for the month's 5,00 ₽.
services::DashboardData figures(const char* at) {
    services::DashboardData data;
    data.updated_at = parse_iso_dt(at);
    data.keys = KEYS;
    data.today_breakdown =
        breakdown_of(json::array({
                         row(300, metric("aig.out", "Исходящие токены", "токен", 80),
                             object("sk-kv-night-01", "", "ai_gateway_api_key", "API-ключ")),
                     }),
                     KEYS);
    return data;
}

TEST(CostsScreen, OpensOnTheMonthAndSwitchesToToday) {
    test::Harness ui;
    Month month;
    auto& screen =
        ui.open(std::make_unique<CostsScreen>(figures("2027-01-03T09:00:00Z"), month.source()));
    EXPECT_EQ(screen.period(), CostsPeriod::month);
    auto* month_button = screen.find_as<tui::Button>("period-month");
    ASSERT_NE(month_button, nullptr);
    // The key presses below count from this focus: one BackTab from the month's button reaches
    // today's.
    EXPECT_EQ(screen.focused(), month_button);
    ASSERT_TRUE(ui.app.run_until([&] { return !screen.loading(); }));
    ASSERT_EQ(month.keys_asked.size(), 1u);
    // The keys in the dashboard's figures are handed on to the month's read, which needs them to
    // name the objects.
    EXPECT_EQ(month.keys_asked[0].size(), KEYS.size());

    // Side by side from 120 columns: both titles on one row.
    tui::Canvas wide = ui.frame(120, 40);
    EXPECT_TRUE(shows(wide, "Итого за месяц: 5,00 ₽ · весь аккаунт"))
        << wide.to_text();
    // Checked before the comparison, since two titles both missing from the frame would also have
    // equal rows.
    ASSERT_GE(row_of(wide, "По статьям"), 0);
    EXPECT_EQ(row_of(wide, "По статьям"), row_of(wide, "По объектам")) << wide.to_text();
    // Each is the largest in its table at 2,75 ₽, so both stand in the first line under the
    // titles.
    EXPECT_EQ(row_of(wide, "Исходящие токены"), row_of(wide, "Основной роутер"));

    // One under the other below, every figure whole.
    tui::Canvas narrow = ui.frame(80, 24);
    EXPECT_LT(row_of(narrow, "По статьям"), row_of(narrow, "По объектам")) << narrow.to_text();
    for (const char* whole : {"1 500 токен", "2,75 ₽", "55,0%", "█████▌", "Без статьи",
                              "Без объекта", "Ночной ключ", "API-ключ"}) {
        EXPECT_TRUE(shows(narrow, whole)) << whole << "\n" << narrow.to_text();
    }

    ui.key(tui::Key::Code::BackTab);
    ui.key(tui::Key::Code::Enter);
    EXPECT_EQ(screen.period(), CostsPeriod::today);
    narrow = ui.frame(80, 24);
    EXPECT_TRUE(
        shows(narrow, "Итого за сегодня: 3,00 ₽ · весь аккаунт"))
        << narrow.to_text();
    EXPECT_TRUE(shows(narrow, "Ночной ключ")) << narrow.to_text();
    // The router is billed only in the month's rows; finding it here would mean the tables still
    // held the month.
    EXPECT_FALSE(shows(narrow, "Основной роутер")) << narrow.to_text();
    // Switching the period reads nothing.
    EXPECT_EQ(month.keys_asked.size(), 1u);
    month.expect_never_on_the_loop();
}

// The read waits on the test; meanwhile the screen says so and answers keys.
TEST(CostsScreen, LoadingUntilTheMonthLandsWithTheLoopFree) {
    test::Harness ui;
    Month month;
    // Shared, because the lambda that captures it goes into a std::function, which must be
    // copyable, and a plain std::future is not.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Set before the screen opens, as opening is what starts the read.
    month.answer = [released] {
        released.wait();
        return breakdown_of(month_rows(), KEYS);
    };
    auto& screen =
        ui.open(std::make_unique<CostsScreen>(figures("2027-01-03T09:00:00Z"), month.source()));
    EXPECT_TRUE(screen.loading());
    EXPECT_TRUE(shows(ui.frame(80, 24), "Загрузка…"));
    // Today's breakdown came with the figures, so it can be shown while the month is still being
    // read.
    ui.key(tui::Key::Code::BackTab);
    ui.key(tui::Key::Code::Enter);
    EXPECT_TRUE(shows(ui.frame(80, 24),
                      "Итого за сегодня: 3,00 ₽ · весь аккаунт"));
    // Back on the month, the screen must still say it is loading: the detour through today neither
    // ended the read nor lost its state.
    ui.key(tui::Key::Code::Tab);
    ui.key(tui::Key::Code::Enter);
    EXPECT_TRUE(shows(ui.frame(80, 24), "Загрузка…"));
    // Has to come before run_until(): until then the task is blocked and loading() can't turn
    // false.
    release.set_value();
    ASSERT_TRUE(ui.app.run_until([&] { return !screen.loading(); }));
    const tui::Canvas canvas = ui.frame(80, 24);
    EXPECT_FALSE(shows(canvas, "Загрузка…"));
    EXPECT_TRUE(shows(canvas, "Итого за месяц: 5,00 ₽ · весь аккаунт"))
        << canvas.to_text();
    month.expect_never_on_the_loop();
}

TEST(CostsScreen, TheMonthsFailureStandsInItsPlace) {
    test::Harness ui;
    Month month;
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which a std::function returning Breakdown doesn't accept. The exception's text becomes the
    // end of the message on the screen.
    month.answer = []() -> Breakdown { throw std::runtime_error("биллинг недоступен"); };
    auto& screen =
        ui.open(std::make_unique<CostsScreen>(figures("2027-01-03T09:00:00Z"), month.source()));
    // A failed read ends the loading too, so the same wait serves both outcomes.
    ASSERT_TRUE(ui.app.run_until([&] { return !screen.loading(); }));
    const std::string text = "Не удалось загрузить расходы за месяц: биллинг недоступен";
    tui::Canvas canvas = ui.frame(80, 24);
    EXPECT_TRUE(shows(canvas, text)) << canvas.to_text();
    EXPECT_FALSE(shows(canvas, "По статьям"));
    // The same sentence goes to the screen and to exactly one toast.
    EXPECT_EQ(ui.toasts(), std::vector<std::string>{"E: " + text});

    // A later read that lands replaces it; one that fails after it leaves the month shown.
    month.answer = [] { return breakdown_of(month_rows(), KEYS); };
    // The time must differ from the opening one, or the screen would take this for the same
    // refresh and read nothing.
    screen.show_figures(figures("2027-01-03T09:01:00Z"));
    ASSERT_TRUE(ui.app.run_until([&] { return !screen.loading(); }));
    EXPECT_TRUE(shows(ui.frame(80, 24), "Итого за месяц: 5,00 ₽"));
    // With a month already shown, the failure is told only by a toast and the older figures stay.
    month.answer = []() -> Breakdown { throw std::runtime_error("снова"); };
    screen.show_figures(figures("2027-01-03T09:02:00Z"));
    ASSERT_TRUE(ui.app.run_until([&] { return !screen.loading(); }));
    canvas = ui.frame(80, 24);
    EXPECT_TRUE(shows(canvas, "Итого за месяц: 5,00 ₽")) << canvas.to_text();
    EXPECT_EQ(ui.toasts().back(), "E: Не удалось загрузить расходы за месяц: снова");
}

// The same refresh's figures come twice (early, then as it ends): the month is read once each.
TEST(CostsScreen, EachNewRefreshReadsTheMonthOnce) {
    test::Harness ui;
    Month month;
    auto& screen =
        ui.open(std::make_unique<CostsScreen>(figures("2027-01-03T09:00:00Z"), month.source()));
    ASSERT_TRUE(ui.app.run_until([&] { return !screen.loading(); }));
    // The time the screen was opened with, so the count stays at one.
    screen.show_figures(figures("2027-01-03T09:00:00Z"));
    EXPECT_EQ(month.keys_asked.size(), 1u);
    // The first call carries a new time and starts a read; the second repeats that time and adds
    // none, which makes two reads in all and not three.
    screen.show_figures(figures("2027-01-03T09:01:00Z"));
    screen.show_figures(figures("2027-01-03T09:01:00Z"));
    ASSERT_TRUE(ui.app.run_until([&] { return !screen.loading(); }));
    EXPECT_EQ(month.keys_asked.size(), 2u);
}

TEST(CostsScreen, WithoutBillingItReadsNothingAndSaysWhy) {
    test::Harness ui;
    // An empty source stands for having no billing. The screen must test it before use, since
    // calling an empty std::function throws.
    ui.open(std::make_unique<CostsScreen>(services::DashboardData{}, MonthSource{}));
    const tui::Canvas canvas = ui.frame(80, 24);
    EXPECT_TRUE(shows(canvas, "Расходы по статьям приходят из биллинга")) << canvas.to_text();
    // Beyond the text, no load task may have been started.
    EXPECT_FALSE(ui.app.task_running(CostsScreen::LOAD_GROUP));
}

// Side by side, the objects' table takes only what it needs: at 160 columns an item's name as
// long as a model's shows whole (halves would cut it with room to spare on the right).
TEST(CostsScreen, SideBySideTheItemsTakeWhatTheObjectsLeave) {
    // 42 characters, long enough that an even split of the width would cut it.
    const char* name = "Входящие токены · Qwen3 235B A22B Instruct";
    // 92845 of 97089 kopecks is the 95,6% looked for below, and that row leads both tables.
    const json rows = json::array({
        row(92845, metric("aig.in.qwen3", name, "шт.", 15475920),
            object("sk-kv-3f9a-5e21c0", "Бот поддержки", "ai_gateway_api_key",
                   "API-ключ ИИ-роутера")),
        row(4244, metric("aig.out.qwen3", "Исходящие токены · Qwen3", "шт.", 176833),
            object("gw-c09d5512", "Эксперименты", "ai_gateway", "ИИ-роутер")),
    });
    test::Harness ui;
    Month month;
    month.answer = [rows] { return breakdown_of(rows); };
    auto& screen =
        ui.open(std::make_unique<CostsScreen>(figures("2027-01-03T09:00:00Z"), month.source()));
    ASSERT_TRUE(ui.app.run_until([&] { return !screen.loading(); }));
    // Both widths are past the 120 columns from which the tables stand side by side.
    for (const int width : {160, 200}) {
        const tui::Canvas canvas = ui.frame(width, 40);
        const int y = row_of(canvas, name);
        ASSERT_GE(y, 0) << width << "\n" << canvas.to_text();
        EXPECT_EQ(y, row_of(canvas, "Бот поддержки")) << canvas.to_text();
        // One screen row spans both tables, so the item's figures and the object's type are looked
        // for in the same text.
        const std::string text = canvas.row_text(y);
        for (const char* whole : {"15 475 920 шт.", "928,45 ₽", "95,6%", "API-ключ ИИ-роутера"}) {
            EXPECT_NE(text.find(whole), std::string::npos) << width << ": " << whole << "\n"
                                                           << text;
        }
    }
}

// 200 items and 200 objects, each named in 200 characters: the names give way, the figures
// never, down to the last row.
TEST(CostsScreen, TwoHundredLongNamesAt80x24) {
    json rows = json::array();
    // Amounts grow by one kopeck with i, which makes each distinct and fixes the order: item 199
    // comes first and item 0 last. They are so close that each share is about 1/200, hence 0,5% on
    // every row.
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        const std::string name = "Статья " + n + " " + std::string(190, 'x');
        const std::string object_name = "Объект " + n + " " + std::string(190, 'y');
        json r{{"period", "2027-01-03"},
               {"value", 100'000'000 + i},
               {"metric",
                {{"id", "m" + n}, {"name", name}, {"unit", "токен"}, {"quantity", 123456789}}},
               {"object",
                {{"id", "o" + n},
                 {"name", object_name},
                 {"type", "ai_gateway_api_key"},
                 {"type_name", std::string(200, 'T')}}}};
        rows.push_back(std::move(r));
    }
    test::Harness ui;
    Month month;
    month.answer = [rows] { return breakdown_of(rows); };
    auto& screen =
        ui.open(std::make_unique<CostsScreen>(figures("2027-01-03T09:00:00Z"), month.source()));
    ASSERT_TRUE(ui.app.run_until([&] { return !screen.loading(); }));
    auto* items = screen.find_as<tui::DataTable>("costs-items");
    auto* objects = screen.find_as<tui::DataTable>("costs-objects");
    ASSERT_NE(items, nullptr);
    ASSERT_NE(objects, nullptr);
    ASSERT_EQ(items->row_count(), 200);
    ASSERT_EQ(objects->row_count(), 200);

    // The row must be visible in the canvas given. Row 0 is item 199 with 100 000 199 kopecks, or
    // 1 000 001,99 ₽; row 199 is item 0 with 1 000 000,00 ₽.
    const auto expect_whole = [&](const tui::Canvas& canvas, int row) {
        // Largest first: the row `row` is the item 199 - row.
        const std::string amount = format_rub(Decimal(100'000'000 + 199 - row).divided_by(100));
        // The closing space ends the number, so that a search for 19 can't stop at 190 or 199.
        const int y = row_of(canvas, "Статья " + std::to_string(199 - row) + " ");
        ASSERT_GE(y, 0) << row << "\n" << canvas.to_text();
        const std::string text = canvas.row_text(y);
        EXPECT_NE(text.find(amount), std::string::npos) << text;
        EXPECT_NE(text.find("123 456 789 токен"), std::string::npos) << text;
        EXPECT_NE(text.find("0,5%"), std::string::npos) << text;
        // The ellipsis proves that the name was cut, while the figures checked above are whole.
        EXPECT_NE(text.find("…"), std::string::npos) << text;
        // The end is exclusive: from 0 to 5 means that all five columns are in view and none was
        // scrolled away to make room.
        EXPECT_EQ(items->first_shown_column(), 0);
        EXPECT_EQ(items->end_shown_column(), 5);
    };
    tui::Canvas canvas = ui.frame(80, 24);
    expect_whole(canvas, 0);
    EXPECT_GE(row_of(canvas, "Объект 199 "), 0) << canvas.to_text();
    EXPECT_EQ(objects->end_shown_column() - objects->first_shown_column(), 5);

    // The End key goes to the focused widget, so the items' table needs the focus before it can
    // jump to its last row.
    screen.set_focus(items);
    ui.key(tui::Key::Code::End);
    canvas = ui.frame(80, 24);
    expect_whole(canvas, 199);
}

// ---------------------------------------------------------------- over the real service

struct CostsApp : ::testing::Test {
    // Declared before the store, so the directory is removed only after the fixture has let go of
    // the database file in it.
    test::TempDir dir;
    std::shared_ptr<Storage> store = std::make_shared<Storage>(dir.path() / "cache.db");
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    Settings settings;
    Credentials credentials;
    std::unique_ptr<KorvantaMLTUI> app;
    // Guards `month_threads`, which the transport's handler fills from whichever thread sends the
    // request.
    std::mutex mutex;
    std::vector<std::thread::id> month_threads;

    // The routes are set before start(), which sends the first requests at once. The closing
    // settle() lets that first refresh finish, so each test begins with an idle dashboard.
    void SetUp() override {
        settings.api_base_url = "http://127.0.0.1:9";
        credentials.static_token = "static-tok";
        transport->route("summary_stats").always(Reply::json(200, test::month_doc(500)));
        // One route serves every consumption request, and the handler tells them apart by URL: the
        // month's gets month_rows() and has its thread noted, the others get an empty list.
        transport->route("statistic/consumption")
            .always(Reply::handler([this](const api::HttpRequest& request) {
                api::HttpResponse response;
                response.status = 200;
                response.body = test::envelope(json::array()).dump();
                if (is_month(request)) {
                    std::lock_guard lock(mutex);
                    month_threads.push_back(std::this_thread::get_id());
                    response.body = test::envelope(month_rows()).dump();
                }
                return response;
            }));
        // The service gets a bare pointer to the store; the fixture's shared_ptr is what keeps it
        // alive.
        auto service = std::make_shared<services::DataService>(
            settings, credentials, store.get(), transport,
            services::ServiceOptions{.sleep = std::make_shared<FakeSleep>()});
        app = std::make_unique<KorvantaMLTUI>(settings, credentials, store, service);
        app->start();
        settle();
    }

    // Index 0 is the bottom of the stack, so this finds the dashboard even with the costs screen
    // on top of it.
    DashboardScreen& dashboard() { return dynamic_cast<DashboardScreen&>(*app->screen_at(0)); }
    // Waits for the dashboard's refresh and, if the costs screen is on top, for its month as well.
    // It returns void because ASSERT_TRUE leaves the function without a value.
    void settle() {
        ASSERT_TRUE(app->run_until([&] {
            auto* costs = dynamic_cast<CostsScreen*>(app->top_screen());
            return !dashboard().loading() && (costs == nullptr || !costs->loading());
        }));
    }
    // Both parts are needed: the dashboard's own refresh uses the same path without grouping by
    // month. Static, so that it can be passed to the algorithms as a plain function.
    static bool is_month(const api::HttpRequest& r) {
        return r.url.find("statistic/consumption") != std::string::npos &&
               r.url.find("period_group_type=month") != std::string::npos;
    }
    std::size_t month_requests() {
        // Kept in a local so that begin() and end() belong to one and the same list.
        const auto requests = transport->requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), is_month));
    }
};

TEST_F(CostsApp, TheMonthIsReadOnlyWhileTheScreenIsOpen) {
    // A refresh with the screen closed, on top of the one in SetUp(): neither may ask for the
    // month.
    app->feed(tui::Key::chr(U'r'));
    settle();
    EXPECT_EQ(month_requests(), 0u);

    app->feed(tui::Key::chr(U'c'));
    ASSERT_NE(dynamic_cast<CostsScreen*>(app->top_screen()), nullptr);
    settle();
    EXPECT_EQ(month_requests(), 1u);
    const auto requests = transport->requests();
    const auto month = std::find_if(requests.begin(), requests.end(), is_month);
    // The month is reckoned in UTC, so the expected first day is built from UTC too and not from
    // the local date.
    const Timestamp now = Timestamp::now_utc();
    const std::string first_day =
        Timestamp(now.year(), now.month(), 1, 0, 0, 0, 0, 0).date_string();
    EXPECT_NE(month->url.find("start=" + first_day), std::string::npos) << month->url;
    // The leading & makes this the parameter's whole name; without it the tail of
    // period_group_type could match as well.
    EXPECT_NE(month->url.find("&group_type=metric"), std::string::npos) << month->url;
    EXPECT_NE(month->url.find("locale=ru"), std::string::npos) << month->url;
    tui::Canvas canvas = app->render(80, 24);
    EXPECT_TRUE(shows(canvas, "Итого за месяц: 5,00 ₽ · весь аккаунт"))
        << canvas.to_text();

    // `r` on the screen is the dashboard's refresh, and the month is read again with it.
    app->feed(tui::Key::chr(U'r'));
    settle();
    EXPECT_EQ(month_requests(), 2u);

    // Escape closes the costs screen, so the refresh after it goes back to leaving the month alone
    // and the count stays at two.
    app->feed(tui::Key::named(tui::Key::Code::Escape));
    app->feed(tui::Key::chr(U'r'));
    settle();
    EXPECT_EQ(month_requests(), 2u);

    std::lock_guard lock(mutex);
    // One thread for each of the two month requests counted above, so the loop below can't pass on
    // an empty list.
    ASSERT_EQ(month_threads.size(), 2u);
    for (const std::thread::id id : month_threads) {
        EXPECT_NE(id, std::this_thread::get_id()) << "the month was read on the loop";
    }
}

}  // namespace
}  // namespace korvanta::ui
