/*
 * Drives the settings screen through a test application and checks three things after each action:
 * the notices shown, the settings record in memory and the text of config.toml. The check of the
 * interval text is tested alone first, then through the screen by typing, saving, leaving and
 * clearing the cache. The screen tests share a fixture that hands the screen its own record, store
 * and environment, so a test can read or change them while the screen is open. A screen count of 2
 * means that the settings screen is still open, and 1 that it has left.
 */
#include "ui/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/raw_db.hpp"
#include "support/tempdir.hpp"
#include "ui/screen_harness.hpp"

namespace korvanta::ui {
namespace {

TEST(IntervalCheck, DecidesWhatSavingTheFieldDoes) {
    struct Case {
        std::string text;
        IntervalCheck::Outcome outcome;
        int value;
    };
    // The record's interval is 60 in every row. The lowest value that saves is 10, so 9 is too
    // small. The comparison is between numbers, not texts: "060" parses to 60 and is unchanged.
    // "99999999999" has digits only but does not fit a 32-bit int, so it counts as not a number.
    const std::vector<Case> cases = {
        {"", IntervalCheck::NotWholeNumber, 0},  {"-", IntervalCheck::NotWholeNumber, 0},
        {"+", IntervalCheck::NotWholeNumber, 0}, {"99999999999", IntervalCheck::NotWholeNumber, 0},
        {"9", IntervalCheck::TooSmall, 9},       {"-5", IntervalCheck::TooSmall, -5},
        {"0", IntervalCheck::TooSmall, 0},       {"10", IntervalCheck::Save, 10},
        {"+15", IntervalCheck::Save, 15},        {"60", IntervalCheck::Unchanged, 60},
        {"060", IntervalCheck::Unchanged, 60},
    };
    for (const auto& c : cases) {
        const IntervalCheck check = check_interval(c.text, 60);
        EXPECT_EQ(check.outcome, c.outcome) << '"' << c.text << '"';
        // Where nothing was parsed, the 0 in the table is only a filler and is not compared.
        if (c.outcome != IntervalCheck::NotWholeNumber) {
            EXPECT_EQ(check.value, c.value) << '"' << c.text << '"';
        }
    }
}

// ---------------------------------------------------------------- the screen

namespace fs = std::filesystem;
using test::shows;
using test::text_in;

// home_ is declared before storage_ because the store's path is built from it, and members are
// initialized in order of declaration. They are destroyed in reverse, so the fixture lets go of
// the store before the temporary home goes.
class SettingsScreenTest : public ::testing::Test {
  protected:
    SettingsScreenTest() {
        env_.set("HOME", home_.home().string());
        env_.set("XDG_CONFIG_HOME", home_.config_home().string());
        env_.set("XDG_DATA_HOME", home_.data_home().string());
    }

    // The screen works on the fixture's own settings_, which is how a test sees what was saved.
    // The refresh action is empty here; the one test that needs it builds its screen itself.
    SettingsScreen& open(test::Harness& ui) {
        return ui.open(std::make_unique<SettingsScreen>(settings_, credentials_, storage_,
                                                        RefreshAction{}, env_));
    }
    // Empties the interval field and types the text (the field has the focus when it opens).
    static void set_field(test::Harness& ui, std::u32string_view text) {
        // The length is read once, before the first Backspace: "60" takes two presses. This counts
        // on the cursor standing at the end of the text.
        const auto* input = ui.app.top_screen()->find_as<tui::IntInput>("interval-input");
        for (std::size_t n = input->value().size(); n > 0; --n) {
            ui.key(tui::Key::Code::Backspace);
        }
        ui.type(text);
    }
    // A frame is drawn first, so that the button has been laid out by the time it is clicked.
    static void press_save(test::Harness& ui) {
        ui.frame();
        ui.click(*ui.app.top_screen()->find("save-settings"));
    }
    fs::path config_file() const { return home_.config_dir() / "config.toml"; }
    // "(none)" tells a file that was never written from one that was written empty.
    std::string config_text() const {
        return fs::exists(config_file()) ? ::korvanta::test::read_file(config_file()) : "(none)";
    }

    ::korvanta::test::TempHome home_;
    MapEnvironment env_;
    Settings settings_;  // refresh_interval 60
    Credentials credentials_ = [] {
        Credentials c;
        c.password = "hunter2-secret";
        c.static_token = "abcdef";
        return c;
    }();
    std::shared_ptr<Storage> storage_ = std::make_shared<Storage>(home_.root() / "cache.db");
};

TEST_F(SettingsScreenTest, InfoBlockFieldAndButtons) {
    // The square brackets look like markup and must reach the canvas as plain characters.
    settings_.api_base_url = "https://gw.example/[b]x[/b]";
    test::Harness ui;
    auto& screen = open(ui);
    const tui::Canvas canvas = ui.frame();
    EXPECT_TRUE(shows(canvas, "Настройки"));
    EXPECT_TRUE(shows(canvas, "Интервал обновления, сек:"));
    auto* input = screen.find_as<tui::IntInput>("interval-input");
    EXPECT_EQ(input->value(), "60");
    EXPECT_EQ(screen.focused(), input);
    EXPECT_EQ(input->rect().w, 20);
    EXPECT_EQ(screen.find_as<tui::Button>("save-settings")->variant(),
              tui::Button::Variant::Primary);
    EXPECT_EQ(screen.find_as<tui::Button>("clear-cache")->variant(), tui::Button::Variant::Error);
    EXPECT_EQ(screen.find("save-settings")->rect().w, 16);
    EXPECT_TRUE(shows(canvas, "Сохранить"));
    EXPECT_TRUE(shows(canvas, "Очистить кэш"));
    // The token shows as its first four characters and its length, so "abcdef" becomes "abcd…(6)".
    // The router id and the service user are unset at this point and show their placeholders.
    EXPECT_EQ(text_in(canvas, screen.find("settings-info")->content_rect()),
              "API base URL: https://gw.example/[b]x[/b]\n"
              "Router id: (авто)\n"
              "Хранить снимки: 30 дн.\n"
              "Сервисный пользователь: (не задан)\n"
              "Токен: abcd…(6)\n"
              "Config dir: " +
                  home_.config_dir().string() +
                  "\n"
                  "Data dir: " +
                  home_.data_dir().string());
    // Only the start of the password is searched for, so a display that cut it short after
    // "hunter2" would be caught too.
    EXPECT_EQ(canvas.to_text().find("hunter2"), std::string::npos);

    // The same record is changed and shown by a second screen. An empty token must read as not
    // set, not as a mask of length 0.
    settings_.router_id = "r-1";
    credentials_.service_user = "svc";
    credentials_.static_token = "";
    test::Harness again;
    auto& second = open(again);
    const tui::Canvas frame = again.frame();
    const std::string info = text_in(frame, second.find("settings-info")->content_rect());
    EXPECT_NE(info.find("Router id: r-1\nХранить снимки: 30 дн.\nСервисный пользователь: "
                        "svc\nТокен: (не задан)"),
              std::string::npos)
        << info;
}

TEST_F(SettingsScreenTest, SavingTheInterval) {
    struct Case {
        std::u32string typed;
        std::vector<std::string> toasts;
        int interval;
        std::string file;
    };
    // An empty list of toasts means that no notice at all may appear, as for the unchanged 60.
    // "-5" is a number and fails as too small, while "-" alone is malformed. "+15" is written to
    // the file without its sign.
    const std::vector<Case> cases = {
        {U"9", {"E: Интервал должен быть не менее 10 секунд"}, 60, "(none)"},
        {U"-5", {"E: Интервал должен быть не менее 10 секунд"}, 60, "(none)"},
        {U"", {"E: Некорректное значение интервала"}, 60, "(none)"},
        {U"-", {"E: Некорректное значение интервала"}, 60, "(none)"},
        {U"60", {}, 60, "(none)"},
        {U"10", {"Настройки сохранены"}, 10, "refresh_interval = 10\n"},
        {U"+15", {"Настройки сохранены"}, 15, "refresh_interval = 15\n"},
    };
    for (const auto& c : cases) {
        const std::string label(c.typed.begin(), c.typed.end());
        // The cases share one fixture, so the record and the file are reset before each screen
        // opens. Otherwise the case after "10" would start from 10 and find the file of the case
        // before.
        settings_.refresh_interval = 60;
        fs::remove_all(home_.config_dir());
        test::Harness ui;
        open(ui);
        set_field(ui, c.typed);
        press_save(ui);
        EXPECT_EQ(ui.toasts(), c.toasts) << label;
        EXPECT_EQ(settings_.refresh_interval, c.interval) << label;
        EXPECT_EQ(config_text(), c.file) << label;
        EXPECT_EQ(ui.app.screen_count(), 2u) << label;
    }
}

TEST_F(SettingsScreenTest, EscapeSavesFirstAndLeavesWhateverTheOutcome) {
    test::Harness ui;
    open(ui);
    set_field(ui, U"30");
    ui.key(tui::Key::Code::Tab);  // to the save button
    ui.key(tui::Key::Code::Enter);
    ui.key(tui::Key::Code::Escape);  // 30 is now the record's: nothing more to save
    // The list holds exactly one notice: Enter saved, and Escape added nothing.
    EXPECT_EQ(ui.toasts(), std::vector<std::string>{"Настройки сохранены"});
    EXPECT_EQ(ui.app.screen_count(), 1u);
    EXPECT_EQ(settings_.refresh_interval, 30);
    EXPECT_EQ(config_text(), "refresh_interval = 30\n");

    // The field starts with the record's value on the next visit; an invalid value is
    // reported and the screen leaves all the same.
    test::Harness next;
    EXPECT_EQ(open(next).find_as<tui::IntInput>("interval-input")->value(), "30");
    set_field(next, U"-");
    next.key(tui::Key::Code::Escape);
    EXPECT_EQ(next.toasts(), std::vector<std::string>{"E: Некорректное значение интервала"});
    EXPECT_EQ(next.app.screen_count(), 1u);
    EXPECT_EQ(settings_.refresh_interval, 30);
}

TEST_F(SettingsScreenTest, AFailedSaveKeepsTheRecordAndTheNextEscapeTriesAgain) {
    // A regular file where the configuration directory's parent should be.
    ::korvanta::test::write_file(home_.root() / "not-a-dir", "x");
    // No directory can be created beneath a regular file, whatever rights the test runs with, so
    // the save is certain to fail.
    env_.set("XDG_CONFIG_HOME", (home_.root() / "not-a-dir").string());
    test::Harness ui;
    open(ui);
    set_field(ui, U"30");
    press_save(ui);
    ASSERT_EQ(ui.toasts().size(), 1u);
    EXPECT_TRUE(ui.toasts()[0].starts_with("E: Не удалось сохранить настройки: "))
        << ui.toasts()[0];
    // The record must stay at 60. The 30 in the field then still differs from it, which is what
    // makes the Escape below save again.
    EXPECT_EQ(settings_.refresh_interval, 60);
    EXPECT_EQ(ui.app.screen_count(), 2u);

    // The path is mended while the screen is open, so the screen has to look the directory up at
    // each save and not once when it opens.
    env_.set("XDG_CONFIG_HOME", home_.config_home().string());
    ui.key(tui::Key::Code::Escape);
    EXPECT_EQ(ui.toasts().back(), "Настройки сохранены");
    EXPECT_EQ(settings_.refresh_interval, 30);
    EXPECT_EQ(config_text(), "refresh_interval = 30\n");
}

TEST_F(SettingsScreenTest, ClearingTheCacheKeepsACopyOfWhatItDeletes) {
    test::Harness ui;
    open(ui);
    ui.frame();
    // Each press clears in a task; its notification arrives when the task ends.
    const auto clear = [&] {
        ui.click(*ui.app.top_screen()->find("clear-cache"));
        ASSERT_TRUE(
            ui.app.run_until([&] { return !ui.app.task_running(SettingsScreen::CLEAR_GROUP); }));
        // Runs what the finished task may still have queued, so that its notice is there before
        // the toasts are read.
        ui.app.run_pending();
    };
    const fs::path copy = home_.root() / "cache.db.bak";
    clear();
    // Clearing an empty store still succeeds and names the copy, with 0 records.
    EXPECT_EQ(ui.toasts(),
              std::vector<std::string>{"Кэш очищен: удалено записей: 0; копия: " + copy.string()});

    storage_->save_history(HistoryPoint({.timestamp = Timestamp::now_utc().start_of_day(),
                                         .amount_rub = 5,
                                         .tokens = TokenUsage({.input_tokens = 1234})}));
    // With the history point above this makes two records, the number that the next notice must
    // give.
    storage_->save_metrics(Metrics{});
    clear();
    EXPECT_EQ(ui.toasts().back(), "Кэш очищен: удалено записей: 2; копия: " + copy.string());
    EXPECT_TRUE(storage_->get_history(7).empty());
    // The day's token counts, which the bill cannot give back, are in the copy.
    EXPECT_EQ(::korvanta::test::RawDb(copy).query("SELECT amount_rub, input_tokens FROM history"),
              "5|1234");

    // A copy that cannot be written clears nothing, and the notice says why.
    storage_->save_history(HistoryPoint({.timestamp = Timestamp::now_utc(), .amount_rub = 7}));
    // The clears above left a regular file at this path, which has to go before a directory can
    // take its place.
    fs::remove(copy);
    fs::create_directory(copy);
    // A file inside keeps the directory from being removed or replaced as an empty one could be.
    std::ofstream(copy / "keep") << "x";
    clear();
    EXPECT_EQ(ui.toasts().back(), "E: Не удалось очистить кэш: Копия базы данных " + copy.string() +
                                      " не сохранена: это каталог");
    EXPECT_EQ(storage_->get_history(7).size(), 1u);

    // A closed store makes the clear fail in another way. The notice is compared by its start
    // only.
    storage_->close();
    clear();
    EXPECT_TRUE(ui.toasts().back().starts_with("E: Не удалось очистить кэш: "))
        << ui.toasts().back();
    EXPECT_EQ(ui.app.screen_count(), 2u);
}

TEST_F(SettingsScreenTest, AClearWaitingForAnotherProcessLeavesTheKeysAtOnce) {
    test::Harness ui;
    auto& screen = open(ui);
    ui.frame();
    storage_->save_metrics(Metrics{});
    ::korvanta::test::RawDb other(home_.root() / "cache.db");
    // A second connection holds the database exclusively, so the clear cannot go on until the
    // COMMIT below. All checks of the waiting state have to stand before that.
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    ui.click(*screen.find("clear-cache"));
    // The store waits for the lock on the task's thread; the screen answers meanwhile.
    EXPECT_EQ(screen.find_as<tui::Button>("clear-cache")->label(), SettingsScreen::CLEARING_LABEL);
    EXPECT_TRUE(ui.app.task_running(SettingsScreen::CLEAR_GROUP));
    ui.click(*screen.find("clear-cache"));  // a second press while the first waits: nothing
    // The interval is untouched, so leaving saves nothing and must not wait for the clear.
    ui.key(tui::Key::Code::Escape);
    EXPECT_EQ(ui.app.screen_count(), 1u);
    ASSERT_TRUE(other.exec("COMMIT"));
    ASSERT_TRUE(
        ui.app.run_until([&] { return !ui.app.task_running(SettingsScreen::CLEAR_GROUP); }));
    ui.app.run_pending();
    // Told on whatever screen is shown by then.
    EXPECT_EQ(ui.toasts().back(),
              "Кэш очищен: удалено записей: 1; копия: " + (home_.root() / "cache.db.bak").string());
}

TEST_F(SettingsScreenTest, TheFieldKeepsLettersAndQQuitsOnlyFromAButton) {
    test::Harness ui;
    auto& screen = open(ui);
    // Only the digit gets in, so "60" becomes "605". The letter й sits on the Q key of the Russian
    // layout and must not quit from the field either.
    ui.type(U"qй5a");
    EXPECT_FALSE(ui.app.quitting());
    EXPECT_EQ(screen.find_as<tui::IntInput>("interval-input")->value(), "605");
    ui.key(tui::Key::Code::Tab);
    EXPECT_EQ(screen.focused(), screen.find("save-settings"));
    ui.key(tui::Key::Code::Tab);
    EXPECT_EQ(screen.focused(), screen.find("clear-cache"));
    ui.key(tui::Key::chr(U'q'));
    EXPECT_TRUE(ui.app.quitting());
}

// `r` asks the dashboard for a refresh, except while the interval field has the focus: the field
// keeps the letter for itself, as it keeps `q`.
TEST_F(SettingsScreenTest, RRefreshesFromOutsideTheField) {
    test::Harness ui;
    int refreshes = 0;
    auto& screen = ui.open(std::make_unique<SettingsScreen>(
        settings_, credentials_, storage_, [&] { ++refreshes; }, env_));
    ui.type(U"r");
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(screen.find_as<tui::IntInput>("interval-input")->value(), "60");
    ui.key(tui::Key::Code::Tab);
    // The letter к is on the R key of the Russian layout, so the two characters make two
    // refreshes.
    ui.type(U"rк");
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(ui.app.screen_count(), 2u);
    EXPECT_NE(ui.frame().row_text(39).find("r Обновить"), std::string::npos);
}

// 80 by 24 is the smallest window the application accepts, so nothing here may be cut off at that
// size.
TEST_F(SettingsScreenTest, At80x24EverythingShows) {
    test::Harness ui;
    open(ui);
    const tui::Canvas canvas = ui.frame(80, 24);
    for (const char* text : {"Настройки", "Интервал обновления, сек:", "60", "Сохранить",
                             "Очистить кэш", "API base URL:", "Data dir:", "Назад"}) {
        EXPECT_TRUE(shows(canvas, text)) << text;
    }
}

}  // namespace
}  // namespace korvanta::ui
