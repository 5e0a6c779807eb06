// What a refresh does for the store besides its own snapshot: past days filled in from the
// billing service, old snapshots deleted, and the spend of the last hour.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "core/api/billing.hpp"
#include "core/errors.hpp"
#include "core/services/data_service.hpp"
#include "core/store/storage.hpp"
#include "fake_cloud.hpp"
#include "support/cloud_documents.hpp"
#include "support/fake_transport.hpp"
#include "support/raw_db.hpp"
#include "support/tempdir.hpp"

namespace korvanta::services {
namespace {

using korvanta::test::FakeSleep;
using korvanta::test::FakeTransport;
using korvanta::test::Reply;
using nlohmann::json;
using test::envelope;
using namespace std::chrono_literals;

// One clock for the cloud, the service and the store, moved by the test.
struct SharedClock {
    // Mutable so that get() can lock while const. The lock matters because a refresh may read the
    // time on another thread while the test moves it, as in ARefreshDuringAFillInSendsNoSecondOne.
    mutable std::mutex mutex;
    Timestamp now{2025, 3, 7, 14, 5, 9};
    Timestamp get() const {
        std::lock_guard lock(mutex);
        return now;
    }
    void set(Timestamp t) {
        std::lock_guard lock(mutex);
        now = t;
    }
    // Reading and writing take the lock separately, so a single thread should move the clock;
    // others may read it meanwhile.
    void advance(std::chrono::microseconds by) { set(Timestamp::from_sys(get().to_sys() + by)); }
};

// Both dates are fixed, so this recognises a fill-in only while the clock stands on 2025-03-07: 89
// days back from there is 2024-12-08, which makes a window of 90 days with today. With the clock
// on another day the count stays at zero.
bool is_history_request(const std::string& url) {
    // The refresh's own read of today starts today; the fill-in 89 days earlier.
    return url.find("statistic/consumption") != std::string::npos &&
           url.find("start=2024-12-08") != std::string::npos;
}

// --- against canned answers: failures, retries and stops -----------------------------

struct CannedFixture : ::testing::Test {
    // Members are built in this order and destroyed in reverse: the directory outlives the
    // database in it, and the clock outlives the store and the service that read it through their
    // lambdas.
    test::TempDir dir;
    SharedClock clock;
    Storage store{dir.path() / "cache.db", [this] { return clock.get(); }};
    // Shared with the service, so a test can add routes and read the requests sent while the
    // service uses the same object.
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    Settings settings;
    // Only a static token: billing is all a fill-in needs.
    Credentials credentials{"", "", "", "", "static-tok"};
    // Built before the constructor body fills in the address, and one test changes the retention
    // between two refreshes, so these tests rely on the service seeing later changes to settings.
    DataService service{settings, credentials, &store, transport,
                        ServiceOptions{.clock = [this] { return clock.get(); },
                                       .sleep = std::make_shared<FakeSleep>()}};

    // Read inside the reply handler, which runs on whichever thread sends the request, while the
    // test switches it; hence atomic.
    std::atomic<bool> billing_down = false;

    CannedFixture() {
        // The fake transport gives the answers, so nothing has to listen at this address.
        settings.api_base_url = "http://127.0.0.1:9";
        // The answer is chosen at the time of each request, so a test can take billing down and
        // bring it back without touching the routes. The month's figure is 85483 kopecks, that is
        // 854.83 roubles. The handler has to return a plain response, so it is taken out of the
        // Reply built here.
        transport->route("summary_stats").always(Reply::handler([this](const api::HttpRequest&) {
            return std::get<api::HttpResponse>(
                (billing_down ? Reply::status(503, "down")
                              : Reply::json(200, envelope({{{"value", 85483}}})))
                    .outcome);
        }));
    }
    // Takes the whole response body, not bare rows. It matches the refresh's own read of today,
    // which is the request that starts on 7 March.
    void today(json rows) { transport->route("start=2025-03-07").always(Reply::json(200, rows)); }
    std::size_t history_requests() const {
        std::size_t n = 0;
        for (const auto& r : transport->requests()) {
            n += is_history_request(r.url) ? 1 : 0;
        }
        return n;
    }
};

// A fill-in is all or nothing: in the second case the row for 2025-03-01 is good, yet it is not
// written, because the row beside it has a period that is no date.
TEST_F(CannedFixture, AFailedOrUnreadableFillInWritesNothingAndLeavesTheRefreshAlone) {
    today(envelope({{{"value", 1000}}}));
    const struct {
        const char* name;
        Reply reply;
    } cases[] = {
        {"the service refuses", Reply::status(403, "forbidden")},
        {"one period cannot be read",
         Reply::json(200, envelope({{{"period", "2025-03-01"}, {"value", 100}},
                                    {{"period", "вчера"}, {"value", 5}}}))},
        {"no row at all", Reply::json(200, envelope(json::array()))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the history makes the past days missing again, so each case owes a fill-in;
        // without it a later case could pass with points left by an earlier one.
        test::RawDb(store.path()).exec("DELETE FROM history; DELETE FROM consumption_snapshots");
        // Queues one reply for one request. The total of three at the end shows that each case
        // asked exactly once.
        transport->route("start=2024-12-08").then(c.reply);
        // Longer than the minute that must pass after a failed attempt; otherwise the second and
        // third cases would send no request.
        clock.advance(2min);
        const DashboardData data = service.refresh();
        ASSERT_TRUE(data.today_amount_rub.has_value());
        EXPECT_EQ(data.today_amount_rub->to_string(), "10");
        // This error is about the missing gateway user, which follows from the fixture's
        // credentials. The fill-in's own failure does not appear here but is kept in the store, as
        // checked below.
        EXPECT_EQ(data.error().value_or(""),
                  "Gateway: не настроен сервисный пользователь (токены/модели недоступны)");
        // Only the refresh's own point for today.
        EXPECT_EQ(store.get_history(90).size(), 1u);
        EXPECT_TRUE(store.backfill_failure().has_value());
    }
    EXPECT_EQ(history_requests(), 3u);
}

// What the fill-in writes of each day, against a store that holds yesterday as the day's
// refreshes left it (with tokens) and the day before from an earlier fill-in.
TEST(FillIn, EachDayTakesWhatTheBillSaysOfItAndNothingElse) {
    using Days = std::map<std::string, std::optional<std::string>>;
    // Builds rows from pairs of period and kopecks. A period may occur more than once, which is
    // how the cases test that a day's rows are added up.
    const auto rows = [](std::initializer_list<std::pair<const char*, int>> list) {
        json out = json::array();
        for (const auto& [period, kopecks] : list) {
            out.push_back({{"period", period}, {"value", kopecks}});
        }
        return out;
    };
    // The cases fix these rules. A held yesterday is replaced by its total when it has rows and
    // the total is not negative: 100 - 100 gives 0, while 100 - 400 leaves 4321.50. Without a row
    // it stays as it is. The held day before keeps its 7 even against -300. A missing day becomes
    // 0 when it has no row or a negative total, provided the answer has some row at all.
    const struct {
        const char* name;
        json answer;
        // Amounts are in roubles while the answers are in kopecks, so 250 is expected as 2.5.
        // Dates not listed are not compared; the number of points covers them: 3 is today and the
        // two held days, 90 is the full window.
        Days expected;  // by date; nullopt: no point
        std::size_t points;
        // In the case with offsets, a row belongs to the date as written, not to its UTC date:
        // 23:30-05:00 on 3 March is already 4 March in UTC but counts for the 3rd. The row written
        // as 7 March is ignored, because today's 10 comes from the refresh's own read.
        bool done;
    } cases[] = {
        {"an empty list of rows",
         envelope(json::array()),
         {{"2025-03-06", "4321.50"}, {"2025-03-05", "7"}, {"2025-03-04", std::nullopt}},
         3,
         false},
        {"no rows member",
         json{{"status", "success"}},
         {{"2025-03-06", "4321.50"}, {"2025-03-05", "7"}},
         3,
         false},
        {"rows for another day only",
         envelope(rows({{"2025-03-03", 250}})),
         {{"2025-03-06", "4321.50"},
          {"2025-03-05", "7"},
          {"2025-03-04", "0"},
          {"2025-03-03", "2.5"},
          {"2024-12-08", "0"}},
         90,
         true},
        {"yesterday's rows add up to zero",
         envelope(rows({{"2025-03-06", 100}, {"2025-03-06", -100}})),
         {{"2025-03-06", "0"}, {"2025-03-05", "7"}, {"2025-03-04", "0"}},
         90,
         true},
        {"refunds larger than a day's spend",
         envelope(rows({{"2025-03-05", -300}, {"2025-03-04", -1}, {"2025-03-03", 50}})),
         {{"2025-03-05", "7"}, {"2025-03-04", "0"}, {"2025-03-03", "0.5"}},
         90,
         true},
        {"a refund yesterday",
         envelope(rows({{"2025-03-06", 100}, {"2025-03-06", -400}, {"2025-03-03", 50}})),
         {{"2025-03-06", "4321.50"}, {"2025-03-03", "0.5"}},
         90,
         true},
        {"periods written with an offset",
         envelope(rows({{"2025-03-06T00:00:00+03:00", 500},
                        {"2025-03-07T00:30:00+03:00", 999},
                        {"2025-03-03T23:30:00-05:00", 100}})),
         {{"2025-03-06", "5"}, {"2025-03-03", "1"}, {"2025-03-07", "10"}},
         90,
         true},
    };
    // Each case gets its own directory, clock, store and transport, so neither held days nor a
    // recorded failure carry over to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        SharedClock clock;
        Storage store(dir.path() / "cache.db", [&] { return clock.get(); });
        // Four different token counts, so the check of the input tokens below would notice them
        // being reset or swapped.
        store.save_history(HistoryPoint({.timestamp = Timestamp(2025, 3, 6),
                                         .amount_rub = Decimal::parse("4321.50"),
                                         .tokens = TokenUsage({1, 2, 3, 4})}));
        // Unknown tokens mark a day written from the bill alone, as a fill-in leaves it.
        store.save_history(HistoryPoint(
            {.timestamp = Timestamp(2025, 3, 5), .amount_rub = Decimal(7), .tokens_known = false}));
        auto transport = std::make_shared<FakeTransport>();
        transport->route("summary_stats").always(Reply::json(200, envelope({{{"value", 85483}}})));
        transport->route("start=2025-03-07")
            .always(Reply::json(200, envelope({{{"value", 1000}}})));
        transport->route("start=2024-12-08").always(Reply::json(200, c.answer));
        Settings settings;
        settings.api_base_url = "http://127.0.0.1:9";
        const Credentials credentials{"", "", "", "", "static-tok"};
        const DataService service(
            settings, credentials, &store, transport,
            {.clock = [&] { return clock.get(); }, .sleep = std::make_shared<FakeSleep>()});
        service.refresh();

        // Keyed by date, and emplace keeps the first point of a date, so two points for one day
        // would make the map smaller than the expected count.
        std::map<std::string, HistoryPoint> held;
        for (const HistoryPoint& p : store.get_history(90)) {
            held.emplace(p.timestamp().date_string(), p);
        }
        EXPECT_EQ(held.size(), c.points);
        for (const auto& [date, amount] : c.expected) {
            SCOPED_TRACE(date);
            const auto it = held.find(date);
            // The loop has to move on here, since a date expected to be absent has no point to
            // read the amount from.
            if (!amount) {
                EXPECT_EQ(it, held.end());
                continue;
            }
            ASSERT_NE(it, held.end());
            EXPECT_EQ(it->second.amount_rub().to_string(), *amount);
        }
        EXPECT_EQ(held.at("2025-03-06").tokens().input_tokens(), 1) << "the day's own tokens stay";
        EXPECT_EQ(store.backfill_failure().has_value(), !c.done);
        // The failure also exists as a file, and the file has to be gone whenever no failure is
        // recorded.
        EXPECT_EQ(std::filesystem::exists(store.backfill_failure_path()), !c.done);

        // Not done: asked again a minute later, in this process as in the next.
        const auto asked = [&] {
            std::size_t n = 0;
            for (const auto& r : transport->requests()) {
                n += is_history_request(r.url) ? 1 : 0;
            }
            return n;
        };
        // Exactly one minute is enough for a second attempt; the 59-second limit is tested in
        // AFailureIsTriedAgainAMinuteLaterAndASuccessClearsIt.
        clock.advance(1min);
        service.refresh();
        EXPECT_EQ(asked(), c.done ? 1u : 2u);
    }
}

// A first run whose fill-in finds no row writes no zero days that would count as held.
TEST_F(CannedFixture, AFirstRunWithoutRowsWritesOnlyToday) {
    today(envelope({{{"value", 1000}}}));
    transport->route("start=2024-12-08").always(Reply::json(200, envelope(json::array())));
    service.refresh();
    EXPECT_EQ(store.get_history(90).size(), 1u);
    // An answer with status 200 but no rows still counts as a failure, with a text of its own, so
    // the fill-in remains due.
    EXPECT_EQ(store.backfill_failure().value_or(""), BACKFILL_NO_ROWS);
}

TEST_F(CannedFixture, AFailureIsTriedAgainAMinuteLaterAndASuccessClearsIt) {
    today(envelope(json::array()));
    // The two rows for 6 March are added although one period carries a time and one value is a
    // string: 250 + 0.5 = 250.5 kopecks. The 99 kopecks for 7 March must not reach the store.
    transport->route("start=2024-12-08")
        .then(Reply::status(400, "bad request"))
        .always(Reply::json(200, envelope({{{"period", "2025-03-06T00:00:00Z"}, {"value", 250}},
                                           {{"period", "2025-03-06"}, {"value", "0.5"}},
                                           {{"period", "2025-03-07"}, {"value", 99}}})));
    service.refresh();
    EXPECT_EQ(history_requests(), 1u);
    ASSERT_TRUE(store.backfill_failure().has_value());

    clock.advance(59s);
    service.refresh();
    EXPECT_EQ(history_requests(), 1u) << "tried again within the minute";

    // Together with the 59 seconds above this makes exactly 60, the earliest moment at which
    // another attempt is allowed.
    clock.advance(1s);
    service.refresh();
    EXPECT_EQ(history_requests(), 2u);
    EXPECT_FALSE(store.backfill_failure().has_value());
    const auto points = store.get_history(90);
    ASSERT_EQ(points.size(), 90u);
    // Points come oldest first: index 0 is 8 December, 88 is yesterday and 89 is today.
    EXPECT_EQ(points.front().timestamp(), Timestamp(2024, 12, 8));
    EXPECT_EQ(points[88].amount_rub().to_string(), "2.505");  // 250.5 kopecks
    EXPECT_FALSE(points[88].tokens_known());
    EXPECT_EQ(points[87].amount_rub().to_string(), "0");
    // Today's own read returned no rows, hence 0; 0.99 here would mean that the fill-in had
    // written today as well.
    EXPECT_EQ(points[89].amount_rub().to_string(), "0");  // today is the refresh's own

    clock.advance(5min);
    service.refresh();
    EXPECT_EQ(history_requests(), 2u);
}

// A cron job's `status --refresh` is a new process every time: a fill-in that failed at the
// day's first refresh is due again in the next one, which also shows why it failed.
TEST_F(CannedFixture, AFailedFillInIsDueAgainInTheNextProcess) {
    today(envelope(json::array()));
    // The 89 days before today are all held, yesterday's short of its last minutes.
    test::RawDb(store.path())
        .exec(
            "WITH RECURSIVE d(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM d WHERE n < 89) "
            "INSERT INTO history (timestamp, amount_rub) SELECT strftime("
            "'%Y-%m-%dT00:00:00+00:00', '2025-03-07', '-' || n || ' days'), '1' FROM d");
    transport->route("start=2024-12-08")
        .then(Reply::status(400, "bad request"))
        .then(Reply::status(400, "bad request"))
        .always(Reply::json(200, envelope({{{"period", "2025-03-06"}, {"value", 500}}})));
    // Stands for one run of the program: the store and the service are built anew and dropped at
    // the end, so what one run knows of another comes from the disk. The check runs while that
    // run's store is still open.
    const auto process = [&](auto&& check) {
        Storage own(store.path(), [this] { return clock.get(); });
        DataService(settings, credentials, &own, transport,
                    ServiceOptions{.clock = [this] { return clock.get(); },
                                   .sleep = std::make_shared<FakeSleep>()})
            .refresh();
        check(own);
    };
    // The refresh has written today's point by the time this is called, so the first of the last
    // two days is yesterday.
    const auto yesterday = [&] { return store.get_history(2).front().amount_rub().to_string(); };

    process([](Storage& own) { EXPECT_TRUE(own.backfill_failure().has_value()); });
    EXPECT_EQ(history_requests(), 1u);
    EXPECT_TRUE(std::filesystem::exists(store.backfill_failure_path()));

    clock.advance(5min);
    process([](Storage& own) {
        ASSERT_TRUE(own.backfill_failure().has_value()) << "the next process shows it";
        // The reason has to name the HTTP status, so that a user can tell why the days are
        // missing.
        EXPECT_NE(own.backfill_failure()->find("400"), std::string::npos);
    });
    EXPECT_EQ(history_requests(), 2u);
    EXPECT_EQ(yesterday(), "1");

    clock.advance(5min);
    process([](Storage& own) { EXPECT_FALSE(own.backfill_failure().has_value()); });
    EXPECT_EQ(history_requests(), 3u);
    // The 500 kopecks from the third answer replace the 1 rouble inserted above.
    EXPECT_EQ(yesterday(), "5");
    EXPECT_FALSE(std::filesystem::exists(store.backfill_failure_path()));

    clock.advance(5min);
    process([](Storage&) {});
    EXPECT_EQ(history_requests(), 3u) << "once it succeeded, the day asks no more";
}

// The day's first refresh finds billing down and stores the old figures again: the fill-in
// is still owed, and the next refresh that billing answers, in another process too, makes it.
TEST_F(CannedFixture, AFillInMissedOfflineIsMadeByTheNextRefreshBillingAnswers) {
    today(envelope({{{"value", 1000}}}));
    test::RawDb(store.path())
        .exec(
            "WITH RECURSIVE d(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM d WHERE n < 89) "
            "INSERT INTO history (timestamp, amount_rub) SELECT strftime("
            "'%Y-%m-%dT00:00:00+00:00', '2025-03-07', '-' || n || ' days'), '1' FROM d");
    // The snapshot is saved ten minutes before midnight, so the offline refresh on the next day
    // has stored figures to show.
    clock.set(Timestamp(2025, 3, 6, 23, 50));
    store.save_consumption(Consumption({.period = clock.get(), .amount_rub = Decimal(800)}));
    transport->route("start=2024-12-08")
        .always(Reply::json(200, envelope({{{"period", "2025-03-06"}, {"value", 500}}})));

    clock.set(Timestamp(2025, 3, 7, 0, 5));
    billing_down = true;
    EXPECT_TRUE(service.refresh().offline);
    // When billing does not answer the refresh itself, the fill-in is not even tried.
    EXPECT_EQ(history_requests(), 0u);
    // The refresh's own billing error is recorded as the fill-in's failure. That record keeps the
    // fill-in due although the day's first refresh is over.
    EXPECT_EQ(store.backfill_failure().value_or(""), "Billing: HTTP 503: down");

    billing_down = false;
    clock.advance(5min);
    // A second store on the same database plays the other process; what it knows of the missed
    // fill-in has to come from the disk.
    Storage own(store.path(), [this] { return clock.get(); });
    DataService(settings, credentials, &own, transport,
                ServiceOptions{.clock = [this] { return clock.get(); },
                               .sleep = std::make_shared<FakeSleep>()})
        .refresh();
    EXPECT_EQ(history_requests(), 1u);
    EXPECT_EQ(store.get_history(2).front().amount_rub().to_string(), "5");
    EXPECT_FALSE(own.backfill_failure().has_value());
}

TEST_F(CannedFixture, AStopDuringTheFillInEndsTheRefreshAtOnceAfterTheFigures) {
    today(envelope(json::array()));
    // The reply never arrives, so the stop is what ends this request.
    transport->route("start=2024-12-08").always(Reply::hang());
    std::stop_source stop;
    std::optional<DashboardData> shown;
    std::thread stopper([&] {
        // The requests are the month, today and then the fill-in. Waiting for the third places the
        // stop inside the fill-in and not in the reads before it.
        ASSERT_TRUE(transport->wait_for_requests(3));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    // The callback receives the figures before the fill-in starts. It is the way to get them here,
    // because the call ends with Cancelled and returns nothing.
    EXPECT_THROW(service.refresh(service.inputs(), stop.get_token(),
                                 [&](const DashboardData& d) { shown = d; }),
                 Cancelled);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(shown.has_value()) << "the figures came before the fill-in";
    EXPECT_TRUE(shown->month_consumption.has_value());
    // Today's point was written before the fill-in began, so the stop does not lose it.
    EXPECT_EQ(store.get_history(90).size(), 1u);
    // A stop is not a failure of billing and leaves no reason behind for the user to see.
    EXPECT_FALSE(store.backfill_failure().has_value());
}

// The figures come before the fill-in, so the next refresh can start while one still waits
// for billing: it shows its own figures and leaves the fill-in to the one under way.
TEST_F(CannedFixture, ARefreshDuringAFillInSendsNoSecondOne) {
    today(envelope(json::array()));
    transport->route("start=2024-12-08")
        .then(Reply::hang())
        .always(Reply::json(200, envelope(json::array())));
    // Stopped and joined on the way out, however the test ends.
    const std::jthread first(
        [&](std::stop_token stop) { EXPECT_THROW(service.refresh(stop), Cancelled); });
    // The third request is the fill-in, so from here on the first refresh is known to be waiting
    // in it.
    ASSERT_TRUE(transport->wait_for_requests(3));
    ASSERT_EQ(history_requests(), 1u);

    // Without this step the pause between attempts could explain the missing request, and the test
    // would not show that the running fill-in is what prevents it.
    clock.advance(2min);  // past the minute between two attempts
    const DashboardData second = service.refresh();
    EXPECT_TRUE(second.month_consumption.has_value());
    EXPECT_EQ(history_requests(), 1u);
}

TEST_F(CannedFixture, TheHourFigureNeedsASnapshotOfAnHourAgoInTheSameMonth) {
    // The routes with a start date fit a clock on 7 March. The broader one after them answers the
    // case on 1 March, whose requests start on other dates.
    today(envelope(json::array()));
    transport->route("start=2024-12-08").always(Reply::json(200, envelope(json::array())));
    // The snapshot of "an hour ago" holds 800 RUB; billing now says 854.83 RUB.
    transport->route("statistic/consumption").always(Reply::json(200, envelope(json::array())));
    // Sets the clock back by the given age, saves a snapshot there, returns to now and refreshes.
    // Period and write time of the snapshot are the same here; the block after the loop sets them
    // apart.
    const auto with_snapshot_before = [&](std::chrono::minutes age, const std::string& amount,
                                          Timestamp now) {
        // Each refresh saves a snapshot of its own, and one left from an earlier case could be
        // taken for the one under test.
        test::RawDb(store.path()).exec("DELETE FROM consumption_snapshots");
        clock.set(Timestamp::from_sys(now.to_sys() - age));
        store.save_consumption(
            Consumption({.period = clock.get(), .amount_rub = Decimal::parse(amount)}));
        clock.set(now);
        return service.refresh().hour_spend;
    };
    const Timestamp now(2025, 3, 7, 14, 5, 9);
    // The figure is the month's total now minus the total then: 854.83 - 800 = 54.83. Ages from 55
    // to 65 minutes count, both ends included. A larger stored amount, 900.10, gives 0 and not a
    // negative figure. In the last case an hour before 00:30 on 1 March is still February, whose
    // total cannot be compared with March's.
    const struct {
        const char* name;
        std::chrono::minutes age;
        const char* then;
        Timestamp now;
        std::optional<std::string> expected;
    } cases[] = {
        {"55 minutes", 55min, "800", now, "54.83"},
        {"60 minutes", 60min, "800", now, "54.83"},
        {"65 minutes", 65min, "800", now, "54.83"},
        {"54 minutes", 54min, "800", now, std::nullopt},
        {"66 minutes", 66min, "800", now, std::nullopt},
        {"a stored amount above today's", 60min, "900.10", now, "0"},
        {"a snapshot of last month", 60min, "10", Timestamp(2025, 3, 1, 0, 30), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto figure = with_snapshot_before(c.age, c.then, c.now);
        if (c.expected) {
            ASSERT_TRUE(figure.has_value());
            EXPECT_EQ(figure->to_string(), *c.expected);
        } else {
            EXPECT_FALSE(figure.has_value());
        }
    }

    // A snapshot written an hour ago by an offline refresh holds figures fetched hours
    // earlier: its write time is not when its amount was true.
    test::RawDb(store.path()).exec("DELETE FROM consumption_snapshots");
    clock.set(Timestamp::from_sys(now.to_sys() - 60min));
    // Written 60 minutes ago but with a period 180 minutes back. The write time alone would fit
    // the window, so the empty result shows that the period decides.
    store.save_consumption(Consumption(
        {.period = Timestamp::from_sys(now.to_sys() - 180min), .amount_rub = Decimal(800)}));
    clock.set(now);
    EXPECT_FALSE(service.refresh().hour_spend.has_value()) << "three hours are not one";

    // Offline: the month figures are the stored ones, and no hour figure is made of them.
    billing_down = true;
    test::RawDb(store.path()).exec("DELETE FROM consumption_snapshots");
    clock.set(Timestamp::from_sys(now.to_sys() - 60min));
    // This snapshot would give 54.83 if billing answered, so being offline is the one thing that
    // removes the figure.
    store.save_consumption(Consumption({.period = clock.get(), .amount_rub = Decimal(800)}));
    clock.set(now);
    const DashboardData offline = service.refresh();
    EXPECT_TRUE(offline.offline);
    EXPECT_FALSE(offline.hour_spend.has_value());
}

TEST_F(CannedFixture, TheDaysFirstRefreshDeletesOldSnapshotsUnlessRetentionIsZero) {
    today(envelope(json::array()));
    transport->route("start=2024-12-08").always(Reply::json(200, envelope(json::array())));
    for (const int retention : {0, 30}) {
        SCOPED_TRACE(retention);
        // The service already exists and has to pick up the new value at its next refresh.
        settings.snapshot_retention_days = retention;
        // Both tables are emptied so that the second pass starts like the first, with today not
        // yet refreshed.
        test::RawDb(store.path()).exec("DELETE FROM consumption_snapshots; DELETE FROM history");
        // This is 96 days before 7 March: past a retention of 30 days and also outside the 90-day
        // window of the history.
        clock.set(Timestamp(2024, 12, 1));
        store.save_consumption(Consumption({.period = clock.get(), .amount_rub = Decimal(1)}));
        store.save_history(HistoryPoint({.timestamp = clock.get(), .amount_rub = Decimal(1)}));
        clock.set(Timestamp(2025, 3, 7, 0, 1));
        service.refresh();
        test::RawDb raw(store.path());
        // One snapshot is the refresh's own. With a retention of 0 the old one stays beside it,
        // which makes two; with 30 it is deleted.
        EXPECT_EQ(raw.count("consumption_snapshots"), retention == 0 ? 2 : 1);
        // The daily amount of the same old date survives in both passes: retention applies to
        // snapshots, not to the history.
        EXPECT_EQ(raw.query("SELECT count(*) FROM history WHERE timestamp < '2024-12-08'"), "1");
    }
}

// --- against the fake cloud: what is asked for and what is written --------------------

struct CloudFixture : ::testing::Test {
    SharedClock clock;
    // The options are built by a lambda called on the spot, so the cloud has the test's clock from
    // the start. The clock is declared before it for that reason.
    fake::FakeCloud cloud{[this] {
        fake::FakeCloudOptions o;
        o.keep_alive_seconds = 0;
        o.clock = [this] { return std::chrono::system_clock::time_point(clock.get().to_sys()); };
        return o;
    }()};
    test::TempDir dir;
    Storage store{dir.path() / "cache.db", [this] { return clock.get(); }};
    Settings settings;
    Credentials credentials{fake::DEMO_USER, fake::DEMO_PASSWORD, fake::DEMO_PROJECT,
                            fake::DEMO_DOMAIN, fake::DEMO_TOKEN};

    CloudFixture() {
        // A proxy set in the environment could otherwise catch the requests meant for the local
        // cloud.
        test::clear_proxy_variables();
        cloud.start();
        settings.api_base_url = cloud.base_url();
        settings.identity_url = cloud.identity_url();
    }
    // Without a transport passed in, the service sends real HTTP requests to the fake cloud. It
    // keeps using the given store, which therefore has to outlive it.
    DataService service(Storage& storage) const {
        return DataService(
            settings, credentials, &storage, nullptr,
            {.clock = [this] { return clock.get(); }, .sleep = std::make_shared<FakeSleep>()});
    }
    // The refresh's own read of today starts on the day it ends; the fill-in 89 days earlier.
    std::size_t history_requests() const {
        std::size_t n = 0;
        for (const auto& r : cloud.requests()) {
            // The first ten characters are the date without the time. Unlike is_history_request
            // this depends on no fixed day, so these tests can set the clock freely.
            n += r.path.ends_with("/consumption") &&
                         r.param("start").substr(0, 10) != r.param("end").substr(0, 10)
                     ? 1
                     : 0;
        }
        return n;
    }
    // What billing says a whole day cost, in roubles.
    Decimal billed_day(const Timestamp& day) const {
        // This read runs from one date to the next, so history_requests() would count it as well.
        // Take the count before calling this, as the tests below do.
        api::BillingClient client(settings.api_base_url, credentials.static_token);
        Decimal kopecks;
        for (const auto& item : client.get_consumption(
                 day.date_string(), Timestamp::from_sys(day.to_sys() + 24h).date_string())) {
            // The range ends on the following date, so rows of another day are left out of the
            // sum.
            kopecks += item.period == day.date_string() ? item.value : Decimal();
        }
        return kopecks.divided_by(100);
    }
};

TEST_F(CloudFixture, AnEmptyStoreGetsNinetyDaysAndTheMonthAddsUp) {
    // Has to come before service() is called, which passes the credentials on.
    credentials = {"", "", "", "", fake::DEMO_TOKEN};  // a static token alone
    clock.set(Timestamp(2025, 3, 20, 9, 30));
    const DashboardData data = service(store).refresh();
    EXPECT_EQ(history_requests(), 1u);
    const auto points = store.get_history(90);
    ASSERT_EQ(points.size(), 90u);
    // 89 days before 20 March is 21 December; with today that makes 90 points.
    EXPECT_EQ(points.front().timestamp(), Timestamp(2024, 12, 21));
    Decimal march;
    for (const HistoryPoint& p : points) {
        if (p.timestamp() >= Timestamp(2025, 3, 1)) {
            march += p.amount_rub();
        }
        if (p.timestamp() < Timestamp(2025, 3, 20)) {
            EXPECT_FALSE(p.tokens_known());
        }
    }
    // Two separate paths have to agree: the daily amounts, 19 filled in and one from today's own
    // read, and the month's total as billing reports it.
    EXPECT_EQ(march, data.month_consumption->amount_rub());
    EXPECT_FALSE(store.backfill_failure().has_value());
}

TEST_F(CloudFixture, HolesOnlyAndOneRequestADayFromAnyNumberOfProcesses) {
    clock.set(Timestamp(2025, 3, 20, 9, 30));
    const DataService dashboard = service(store);
    dashboard.refresh();
    ASSERT_EQ(history_requests(), 1u);

    // The same day, this process and another one with its own connection: no request.
    clock.advance(5min);
    dashboard.refresh();
    // Its own connection to the same file, so it can know that today's fill-in is done only from
    // what the first one stored.
    Storage other_store(store.path(), [this] { return clock.get(); });
    service(other_store).refresh();
    EXPECT_EQ(history_requests(), 1u);

    // Two days lost and one changed by hand: the holes are filled, the rest stays.
    test::RawDb raw(store.path());
    raw.exec(
        "DELETE FROM history WHERE timestamp IN ('2025-01-05T00:00:00+00:00', "
        "'2025-03-02T00:00:00+00:00')");
    // An amount billing would not give for that day, so the check below shows whether the fill-in
    // overwrote a day it already held.
    raw.exec(
        "UPDATE history SET amount_rub = '7.77' WHERE timestamp = '2025-02-02T00:00:00+00:00'");
    clock.advance(5min);
    dashboard.refresh();
    // One request covers both missing days, although they lie weeks apart.
    EXPECT_EQ(history_requests(), 2u);
    EXPECT_EQ(raw.count("history"), 90);
    EXPECT_EQ(raw.query("SELECT amount_rub FROM history WHERE timestamp = "
                        "'2025-02-02T00:00:00+00:00'"),
              "7.77");
    EXPECT_EQ(raw.query("SELECT amount_rub FROM history WHERE timestamp = "
                        "'2025-03-02T00:00:00+00:00'"),
              billed_day(Timestamp(2025, 3, 2)).to_string());
}

TEST_F(CloudFixture, TheFirstRefreshAfterMidnightCorrectsYesterdayAndKeepsItsTokens) {
    // Ten minutes before midnight, so the point saved for the day still lacks its last spend.
    clock.set(Timestamp(2025, 3, 20, 23, 50));
    const DataService dashboard = service(store);
    const DashboardData evening = dashboard.refresh();
    const auto before = store.get_history(1).back();
    ASSERT_EQ(before.timestamp(), Timestamp(2025, 3, 20));
    EXPECT_EQ(before.amount_rub(), *evening.today_amount_rub);
    // The token check at the end means something only if there are tokens to keep.
    ASSERT_TRUE(before.tokens_known());

    clock.set(Timestamp(2025, 3, 21, 0, 5));
    dashboard.refresh();
    // One fill-in on the 20th for the empty store and one after midnight. No day is missing by
    // then, so the second is there to correct yesterday.
    EXPECT_EQ(history_requests(), 2u);
    const auto points = store.get_history(2);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].amount_rub(), billed_day(Timestamp(2025, 3, 20)));
    // The difference is what was spent after 23:50; equal amounts would mean that yesterday had
    // not been corrected.
    EXPECT_GT(points[0].amount_rub(), before.amount_rub());
    EXPECT_EQ(points[0].tokens(), before.tokens());
}

}  // namespace
}  // namespace korvanta::services
