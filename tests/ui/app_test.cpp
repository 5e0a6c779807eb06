// The application over its real parts: a refresh service on the scripted transport, a store in
// a temporary file; and the `run` command as a user meets it when something cannot be loaded.
#include "ui/app.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "support/cloud_documents.hpp"
#include "support/fake_transport.hpp"
#include "support/pty.hpp"
#include "support/tempdir.hpp"
#include "ui/dashboard.hpp"
#include "ui/history.hpp"

namespace korvanta::ui {
namespace {

using namespace std::chrono_literals;
using korvanta::test::FakeSleep;
using korvanta::test::FakeTransport;
using korvanta::test::Reply;
using nlohmann::json;

struct AppTest : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<Storage> store = std::make_shared<Storage>(dir.path() / "cache.db");
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeSleep> sleep = std::make_shared<FakeSleep>();
    std::shared_ptr<tui::FakeClock> clock = std::make_shared<tui::FakeClock>();

    Settings settings;
    Credentials credentials;

    // Only the static token is configured. The service runs over the scripted transport; the
    // application takes it as given and keeps its own copies of the records for the screens.
    std::unique_ptr<KorvantaMLTUI> make_app(std::string static_token = "static-tok") {
        settings.api_base_url = "http://127.0.0.1:9";
        credentials.static_token = std::move(static_token);
        auto service =
            std::make_shared<services::DataService>(settings, credentials, store.get(), transport,
                                                    services::ServiceOptions{.sleep = sleep});
        return std::make_unique<KorvantaMLTUI>(settings, credentials, store, service, clock);
    }

    static DashboardScreen& dashboard(KorvantaMLTUI& app) {
        return dynamic_cast<DashboardScreen&>(*app.top_screen());
    }
};

TEST_F(AppTest, OpensTheDashboardAndFillsItFromTheService) {
    transport->route("summary_stats").always(Reply::json(200, test::month_doc(123450)));
    transport->route("statistic/consumption")
        .always(Reply::json(200, test::envelope(json::array())));
    auto app = make_app();
    EXPECT_EQ(app->title(), "Korvanta ML Tokens");
    EXPECT_EQ(app->sub_title(), "");
    app->start();
    ASSERT_EQ(app->screen_count(), 1u);
    DashboardScreen& screen = dashboard(*app);
    ASSERT_TRUE(app->run_until([&] { return !screen.loading(); }));

    const tui::Canvas canvas = app->render(100, 30);
    const std::string text = canvas.to_text();
    EXPECT_EQ(app->sub_title(), "online · 1 234,50 ₽");
    EXPECT_NE(canvas.row_text(0).find("Korvanta ML Tokens"), std::string::npos) << text;
    EXPECT_NE(text.find("Сегодня: 0,00 ₽"), std::string::npos) << text;
    // Only the static token: the gateway's text says what is missing.
    EXPECT_NE(text.find("Gateway: не настроен сервисный"), std::string::npos) << text;
    EXPECT_EQ(canvas.row_text(29).find("Выход"), std::string::npos) << canvas.row_text(29);
    // The refresh wrote its snapshot.
    EXPECT_TRUE(store->get_latest_consumption().has_value());
}

TEST_F(AppTest, ADroppedEnvironmentIsToldOnceAtTheStart) {
    transport->always(Reply::network_error());
    settings.origin.dropped_environment = DroppedVariable{
        "KORVNTA_REFRESH_INTERVAL", "значение «5»: нужно целое число секунд не меньше 10"};
    auto app = make_app();
    app->start();
    app->start();
    ASSERT_EQ(app->toasts().size(), 1u);
    EXPECT_EQ(
        app->toasts()[0].text,
        "Переменные окружения не применены: KORVNTA_REFRESH_INTERVAL — значение «5»: нужно "
        "целое число секунд не меньше 10; остальные переменные KORVNTA_ тоже не использованы");
    EXPECT_EQ(app->toasts()[0].severity, tui::Severity::Information);
    const std::string text = app->render(80, 24).to_text();
    EXPECT_NE(text.find("Переменные окружения не применены"), std::string::npos) << text;
    EXPECT_NE(text.find("KORVNTA_REFRESH_INTERVAL"), std::string::npos) << text;
}

TEST_F(AppTest, WithoutAStaticTokenTheHistoryScreenSaysWhereDaysComeFrom) {
    transport->always(Reply::status(401, "no token"));
    auto app = make_app("");
    app->start();
    ASSERT_TRUE(app->run_until([&] { return !dashboard(*app).loading(); }));
    app->feed(tui::Key::chr(U'h'));
    ASSERT_EQ(app->screen_count(), 2u);
    const std::string text = app->render(100, 30).to_text();
    EXPECT_NE(text.find(std::string(NO_DAILY_HISTORY)), std::string::npos) << text;
}

TEST_F(AppTest, TheFiguresShowBeforeTheFillInOfPastDaysEnds) {
    // The day's first refresh asks the bill for the 89 days before today; that answer never
    // comes, and the month figures are on the screen all the same.
    const std::string first_day =
        Timestamp::from_sys(Timestamp::now_utc().to_sys() - std::chrono::days(89))
            .to_utc()
            .date_string();
    transport->route("start=" + first_day).always(Reply::hang());
    transport->route("summary_stats").always(Reply::json(200, test::month_doc(123450)));
    transport->route("statistic/consumption")
        .always(Reply::json(200, test::envelope(json::array())));
    auto app = make_app();
    app->start();
    DashboardScreen& screen = dashboard(*app);
    // The month total, today's rows, then the past days: the fill-in's request is out, and
    // its answer is what the refresh now waits for.
    ASSERT_TRUE(transport->wait_for_requests(3));
    const auto requests = transport->requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const api::HttpRequest& r) {
        return r.url.find("start=" + first_day) != std::string::npos;
    }));
    ASSERT_TRUE(app->run_until([&] { return app->sub_title() == "online · 1 234,50 ₽"; }))
        << app->sub_title();
    EXPECT_TRUE(screen.loading());  // the refresh goes on with the store's upkeep
    EXPECT_NE(app->render(100, 30).to_text().find("Сумма: 1 234,50 ₽"), std::string::npos);
}

TEST_F(AppTest, QuitEndsAtOnceWhileARequestHangs) {
    transport->always(Reply::hang());
    auto app = make_app();
    app->start();
    ASSERT_TRUE(transport->wait_for_requests(1));
    EXPECT_TRUE(dashboard(*app).loading());

    const auto pressed = std::chrono::steady_clock::now();
    app->feed(tui::Key::chr(U'q'));
    EXPECT_TRUE(app->quitting());
    EXPECT_EQ(app->exit_status(), 0);
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1s);
}

TEST_F(AppTest, QuitEndsAtOnceWhileTheStoreIsBusy) {
    // Another process holds the database's write lock; the refresh, having no figures from
    // the network, waits for the store to read the last month figures.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "cache.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    transport->always(Reply::network_error());
    auto app = make_app();
    app->start();
    ASSERT_TRUE(transport->wait_for_requests(3));  // the billing total and its two retries

    const auto pressed = std::chrono::steady_clock::now();
    app->feed(tui::Key::chr(U'q'));
    app.reset();
    // Well below the store's five-second wait for a lock.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 2s);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

// `run` as a user meets it: what cannot be loaded ends the command before the screen opens.
TEST(RunCommand, FailsBeforeTheScreenOpens) {
    const struct {
        const char* name;
        std::string file;  // relative to the temporary home's root
        std::string content;
        std::string message;
    } cases[] = {
        {"unreadable settings", "xdg-config/korvanta-ml-tui/config.toml", "refresh_interval = [",
         "config.toml"},
        {"data directory is a file", "xdg-data/korvanta-ml-tui", "not a directory",
         "xdg-data/korvanta-ml-tui"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        test::write_file(home.root() / c.file, c.content);
        test::Environment env = home.env();
        env["LANG"] = "C.UTF-8";
        env["TERM"] = "xterm-256color";
        env["KORVNTA_TOKEN"] = "static-tok";
        test::PtySession session({KORVANTA_BINARY, "run"}, env, home.work());
        const int status = session.wait(10s);
        EXPECT_NE(status, 0);
        EXPECT_NE(status, -1);
        const std::string& out = session.output();
        EXPECT_NE(out.find("Ошибка: "), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // Nothing but the message: the terminal was never switched to the full screen.
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
}

// The terminal as a user meets it, in the program's words: one that cannot place the cursor
// is refused before anything is drawn, and a window too small says what it needs.
TEST(RunCommand, TheTerminalInTheProgramsWords) {
    const auto program = [](test::TempHome& home, const std::string& term) {
        test::Environment env = home.env();
        env["LANG"] = "C.UTF-8";
        env["TERM"] = term;
        env["KORVNTA_TOKEN"] = "static-tok";
        env["KORVNTA_API_URL"] = "http://127.0.0.1:9";  // refused at once
        return env;
    };
    for (const char* term : {"dumb", "no-such-terminal"}) {
        SCOPED_TRACE(term);
        test::TempHome home;
        test::PtySession session({KORVANTA_BINARY, "run"}, program(home, term), home.work());
        EXPECT_TRUE(session.expect("Терминал не поддерживается (проверьте переменную TERM)"))
            << session.output();
        EXPECT_EQ(session.wait(10s), 1);
    }
    test::TempHome home;
    test::PtySession session({KORVANTA_BINARY, "run"}, program(home, "xterm-256color"), home.work(),
                             20, 70);
    // Drawn onto blank cells, so it arrives whole.
    EXPECT_TRUE(session.expect("нужно не менее 80×24, сейчас 70×20")) << session.output();
    session.send("q");
    EXPECT_EQ(session.wait(10s), 0);
}

}  // namespace
}  // namespace korvanta::ui
