// The `status` command: the built program against a prepared store and against the local fake
// cloud.
#include "core/services/status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/status_command.hpp"
#include "core/services/alerts.hpp"
#include "core/services/forecast.hpp"
#include "core/store/storage.hpp"
#include "fake_cloud.hpp"
#include "support/exposition.hpp"
#include "support/perfdata.hpp"
#include "support/pty.hpp"
#include "support/raw_db.hpp"
#include "support/tempdir.hpp"
#include "support/test_server.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::Environment;
using test::parse_exposition;
using test::RunResult;

// ---------------------------------------------------------------- the built program

class StatusCommand : public ::testing::Test {
  protected:
    // Builds the environment of the child process from the temporary home, with a UTF-8 locale so
    // that the Russian text and the ruble sign come out the same on different machines.
    Environment env(const Environment& extra = {}) const {
        Environment result = home_.env();
        result["LANG"] = "C.UTF-8";
        // Applied last, so a test can override a value of the home or the locale.
        for (const auto& [name, value] : extra) {
            result[name] = value;
        }
        return result;
    }
    // Starts the real binary as a separate process in the temporary work directory. The test and
    // the program therefore share state through files such as the database, not through memory.
    RunResult run(const std::vector<std::string>& args, const Environment& extra = {}) const {
        std::vector<std::string> argv{KORVANTA_BINARY, "status"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_program(argv, env(extra), {home_.work(), std::nullopt});
    }
    // The database that the program opens by default in this home. Tests open it directly to
    // prepare or inspect rows.
    fs::path db() const { return home_.data_dir() / "cache.db"; }

    // A month amount fetched `age` ago and, unless told otherwise, today's point.
    Timestamp prepare(std::chrono::seconds age, bool with_today = true) const {
        Storage store(db());
        // Starts from an empty store, so a test can call this repeatedly, and within_one_day can
        // repeat its body, without older rows deciding the result.
        store.clear();
        const Timestamp now = Timestamp::now_utc();
        // The age goes into the period of the amount, the time that the reports show as the moment
        // of the figures. Returning it lets a test compare the exact timestamp.
        const Timestamp at = Timestamp::from_sys(now.to_sys() - age);
        store.save_consumption(
            Consumption({.period = at, .amount_rub = Decimal::parse("12345.68")}));
        if (with_today) {
            // Dated at the start of the UTC day. A point dated yesterday would not be shown as
            // today's, which is why tests that look for it run inside within_one_day.
            store.save_history(HistoryPoint(
                {.timestamp = now.start_of_day(), .amount_rub = Decimal::parse("10.12")}));
        }
        return at;
    }

    // The line the figures fetched at `at` give, with today's 10,12 ₽.
    static std::string expected_line(const Timestamp& at, const std::string& tail) {
        std::string line = "12 345,68 ₽ · сегодня 10,12 ₽";
        // Computed with the same service as the program, because the forecast depends on the day
        // of the month on which the test runs. When there is no forecast, its segment is left out
        // of the line altogether.
        if (const auto forecast = services::month_forecast(Decimal::parse("12345.68"), at)) {
            line += " · прогноз ≈ " + format_rub(*forecast);
        }
        return line + " · " + tail + "\n";
    }

    // GoogleTest builds a new fixture object for each test, so each one begins with its own home
    // and no stored data.
    test::TempHome home_;
};

// Runs `body` again when the UTC day ended while it ran: today's point is dated by the clock.
void within_one_day(const std::function<void()>& body) {
    // Two attempts suffice, since a body would have to cross midnight twice in a row to need a
    // third. The body may run twice, so it has to prepare its own state.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Timestamp day = Timestamp::now_utc().start_of_day();
        body();
        // A failure already recorded cannot be withdrawn by another run, so the loop stops on one
        // even if the day has changed.
        if (Timestamp::now_utc().start_of_day() == day || ::testing::Test::HasFailure()) {
            return;
        }
    }
}

// Exit code 1 with an empty standard output lets a script tell that there is nothing to show, and
// the message names the command that would fetch data.
TEST_F(StatusCommand, NothingStoredIsExitOneWithTheReasonAndCreatesNothing) {
    for (const auto& format : {"text", "json", "prometheus"}) {
        const RunResult result = run({"--format", format});
        EXPECT_EQ(result.exit_code, 1) << format;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "Нет сохранённых данных. Получите их: korvanta-ml-tui status --refresh\n");
    }
    // Reading must not create the database as a side effect, so even the data directory is still
    // absent after three runs.
    EXPECT_FALSE(fs::exists(home_.data_dir()));
    // An empty store is no better.
    Storage(db()).close();
    EXPECT_EQ(run({}).exit_code, 1);
}

// Only the Prometheus report shows the stored model batch, so only it reads the batch: a row
// that cannot be read fails that report, naming its table, and leaves the others alone.
TEST_F(StatusCommand, OnlyPrometheusReadsTheStoredModelBatch) {
    // Gives the other formats valid figures, so the bad row added next is the single reason a
    // report can fail.
    prepare(60s);
    // Written with raw SQL because the store's own interface takes numbers. SQLite keeps text that
    // it cannot convert, so the row is accepted here and fails when it is read.
    test::RawDb(db()).exec(
        "INSERT INTO model_metrics (created_at, model_id, availability_pct) "
        "VALUES ('2025-03-07T14:00:00+00:00', 'm', 'не число')");
    for (const char* format : {"text", "json", "waybar", "tmux"}) {
        const RunResult result = run({"--format", format});
        EXPECT_EQ(result.exit_code, 0) << format << ": " << result.err;
        EXPECT_EQ(result.err, "") << format;
    }
    const RunResult prom = run({"--format", "prometheus"});
    EXPECT_EQ(prom.exit_code, 1);
    // The report fails as a whole: no metrics are printed before the error.
    EXPECT_EQ(prom.out, "");
    EXPECT_NE(prom.err.find("таблица model_metrics"), std::string::npos) << prom.err;
}

TEST_F(StatusCommand, FreshFiguresInAllThreeFormats) {
    within_one_day([&] {
        // 190 seconds are three whole minutes, shown as "3 мин назад". The text would change at
        // 240 seconds, which leaves the runs 50 seconds to finish.
        const Timestamp at = prepare(190s);
        // Sets the refresh interval explicitly, so the freshness of figures 190 seconds old does
        // not depend on the default.
        const Environment interval{{"KORVNTA_REFRESH_INTERVAL", "300"}};

        const RunResult text = run({}, interval);
        EXPECT_EQ(text.exit_code, 0) << text.err;
        EXPECT_EQ(text.err, "");
        EXPECT_EQ(text.out, expected_line(at, "3 мин назад"));

        const RunResult out = run({"--format", "json"}, interval);
        EXPECT_EQ(out.exit_code, 0) << out.err;
        const json doc = json::parse(out.out);
        // Amounts are JSON strings, so a reader gets the exact decimal instead of a rounded
        // floating-point number.
        EXPECT_EQ(doc["month_rub"], "12345.68");
        EXPECT_EQ(doc["today_rub"], "10.12");
        const auto forecast = services::month_forecast(Decimal::parse("12345.68"), at);
        // The key is present in both cases, with null standing for a month that has no forecast
        // yet.
        EXPECT_EQ(doc["forecast_rub"], forecast ? json(forecast->to_string()) : json(nullptr));
        EXPECT_EQ(doc["figures_at"], at.to_string());
        // The lower bound is the prepared age, as time only moves forward. The upper bound matches
        // the minute text checked above.
        EXPECT_GE(doc["age_seconds"].get<int>(), 190);
        EXPECT_LT(doc["age_seconds"].get<int>(), 240);
        EXPECT_EQ(doc["stale"], false);
        EXPECT_EQ(doc["source"], "cache");
        EXPECT_EQ(doc["offline"], false);
        EXPECT_EQ(doc["error"], nullptr);
        // The budget is not stored: only a refresh knows it.
        EXPECT_EQ(doc["budget"], nullptr);

        const RunResult prom = run({"--format", "prometheus"}, interval);
        EXPECT_EQ(prom.exit_code, 0) << prom.err;
        const json families = parse_exposition(prom.out);
        // Prometheus samples are floating-point values, hence the tolerant comparison instead of
        // the exact strings used for JSON.
        EXPECT_DOUBLE_EQ(families["korvanta_month_spend_rub"]["samples"][0]["value"], 12345.68);
        EXPECT_DOUBLE_EQ(families["korvanta_today_spend_rub"]["samples"][0]["value"], 10.12);
        EXPECT_EQ(families["korvanta_data_stale"]["samples"][0]["value"], 0.0);
        EXPECT_EQ(families["korvanta_offline"]["samples"][0]["value"], 0.0);
        // Absence is tested with contains, because operator[] on a const json object requires the
        // key to exist.
        EXPECT_FALSE(families.contains("korvanta_budget_limit_rub"));
        EXPECT_FALSE(families.contains("korvanta_refresh_error"));
    });
}

TEST_F(StatusCommand, TheHourBeforeTheStoredFiguresWhenASnapshotOfThatHourIsStored) {
    within_one_day([&] {
        const Timestamp at = prepare(190s);
        // Runs the program anew on each call, so it reflects what the store holds at that moment.
        const auto hour_rub = [&] {
            return json::parse(run({"--format", "json"}).out)["hour_rub"];
        };
        // The hourly figure is a difference between two snapshots, so a single one gives null in
        // JSON and no segment in the text line.
        EXPECT_EQ(hour_rub(), nullptr);  // one snapshot alone
        EXPECT_EQ(run({}).out.find("за час"), std::string::npos);

        // Snapshots written 70, 61 and 50 minutes before the figures: the one of 61 counts.
        Timestamp written = at;
        // The clock returns the variable by reference capture, so assigning to written before a
        // save decides the creation time of that snapshot.
        Storage store(db(), [&] { return written; });
        store.clear();
        for (const auto& [minutes, amount] :
             {std::pair{70, "12000"}, std::pair{61, "12300.18"}, std::pair{50, "12340"}}) {
            // Moves the store's clock back. The snapshot nearest to 60 minutes is the one of 61:
            // 12345.68 - 12300.18 = 45.50. The one of 70 minutes would give 345.68 and the one of
            // 50 minutes 5.68, so a wrong choice shows in the result.
            written = Timestamp::from_sys(at.to_sys() - std::chrono::minutes(minutes));
            store.save_consumption(
                Consumption({.period = written, .amount_rub = Decimal::parse(amount)}));
        }
        // The clock returns to the time of the figures, and the last snapshot becomes the current
        // one against which the hour is measured.
        written = at;
        store.save_consumption(
            Consumption({.period = at, .amount_rub = Decimal::parse("12345.68")}));
        // Closed by hand because the store would otherwise stay open in this process while the
        // program reads the database.
        store.close();
        EXPECT_EQ(hour_rub(), "45.50");
        EXPECT_NE(run({}).out.find(" · за час ≈ 45,50 ₽ · "), std::string::npos);
        EXPECT_DOUBLE_EQ(
            parse_exposition(run({"--format", "prometheus"})
                                 .out)["korvanta_last_hour_spend_rub"]["samples"][0]["value"],
            45.5);
    });
}

// Snapshots deleted around an hour before the figures (by hand, by another tool): the search
// for the hour's snapshot crosses the gap and the command answers.
TEST_F(StatusCommand, AGapInTheSnapshotsAnHourBeforeTheFiguresStillAnswers) {
    within_one_day([&] {
        const Timestamp now = Timestamp::now_utc();
        Timestamp written = now;
        {
            // The inner scope closes the store before the raw connection deletes rows behind its
            // back.
            Storage store(db(), [&] { return written; });
            // Saves 120 snapshots, one a minute, from the oldest to the newest. The amount rises
            // by 1 each time and ends at 12345.68 for age 0, the figure expected in the output.
            for (int age = 119; age >= 0; --age) {
                written = Timestamp::from_sys(now.to_sys() - std::chrono::minutes(age));
                store.save_consumption(Consumption(
                    {.period = written, .amount_rub = Decimal::parse("12345.68") - Decimal(age)}));
            }
        }
        test::RawDb raw(db());
        // BETWEEN includes both ends, so ages 51 to 70 go, 20 rows. The bounds are printed by the
        // same Timestamp type as the stored times, which keeps the text comparison in time order.
        ASSERT_TRUE(raw.exec("DELETE FROM consumption_snapshots WHERE created_at BETWEEN '" +
                             Timestamp::from_sys(now.to_sys() - 70min).to_string() + "' AND '" +
                             Timestamp::from_sys(now.to_sys() - 51min).to_string() + "'"));
        // 120 - 20 = 100. Without this check a deletion that matched nothing would leave no gap
        // and the test would pass for the wrong reason.
        ASSERT_EQ(raw.count("consumption_snapshots"), 100);

        // Calls run_program directly instead of run, in order to add a limit of 20 seconds. A
        // search that does not get across the gap then fails the test instead of hanging it.
        const RunResult result = test::run_program({KORVANTA_BINARY, "status"}, env(),
                                                   {home_.work(), std::nullopt, 20s});
        ASSERT_FALSE(result.timed_out) << "status still running after 20 s";
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // The nearest snapshot is 50 minutes old, too far from the hour: no hour figure.
        EXPECT_EQ(result.out.rfind("12 345,68 ₽ · ", 0), 0u) << result.out;
        EXPECT_EQ(result.out.find("за час"), std::string::npos) << result.out;
    });
}

TEST_F(StatusCommand, StaleFiguresAreFlaggedInAllThreeFormats) {
    within_one_day([&] {
        // 2 h 5 min is 7500 seconds. The text shows whole hours, so it stays at "2 ч назад" for
        // another 55 minutes.
        const Timestamp at = prepare(2h + 5min);
        const RunResult text = run({});
        EXPECT_EQ(text.exit_code, 0) << text.err;
        // The stale mark comes after the age. The figures are still printed and the status is
        // still 0, so staleness is a notice here and not an error.
        EXPECT_EQ(text.out, expected_line(at, "2 ч назад · устарело"));

        const RunResult out = run({"--format", "json"});
        EXPECT_EQ(json::parse(out.out)["stale"], true);

        const json families = parse_exposition(run({"--format", "prometheus"}).out);
        EXPECT_EQ(families["korvanta_data_stale"]["samples"][0]["value"], 1.0);
        // At least the 7500 seconds that were prepared; the time the runs themselves take adds to
        // it.
        EXPECT_GE(families["korvanta_data_age_seconds"]["samples"][0]["value"], 7500.0);
    });
    // The same age is fresh with a long enough interval.
    const RunResult relaxed = run({}, {{"KORVNTA_REFRESH_INTERVAL", "3900"}});
    // 7500 seconds is more than one interval of 3900 and still counts as fresh, so the limit
    // scales with the interval and is longer than a single one.
    EXPECT_EQ(relaxed.out.find("устарело"), std::string::npos) << relaxed.out;
    // Without today's point there is no "today".
    prepare(10s, false);
    const RunResult no_today = run({});
    EXPECT_EQ(no_today.out.find("сегодня"), std::string::npos) << no_today.out;
    // rfind with position 0 can match at the very start alone, so a result of 0 means the output
    // begins with this text. The same idiom is used in other tests here.
    EXPECT_EQ(no_today.out.rfind("12 345,68 ₽ · ", 0), 0u) << no_today.out;
    EXPECT_NE(no_today.out.find(" · только что\n"), std::string::npos) << no_today.out;
}

TEST_F(StatusCommand, OutputFileIsWrittenWholeAndReplaced) {
    prepare(30s);
    const fs::path target = home_.work() / "korvanta.prom";
    // Far longer than the report and made of a character the report lacks. If the old file were
    // overwritten in place without being cut, a tail of these characters would remain.
    test::write_file(target, std::string(100000, '@'));
    const RunResult result = run({"--format", "prometheus", "-o", target.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // With a target file the report goes there instead of standard output, not to both.
    EXPECT_EQ(result.out, "");
    const std::string written = test::read_file(target);
    EXPECT_EQ(written.rfind("# HELP korvanta_month_spend_rub ", 0), 0u) << written;
    EXPECT_EQ(written.find('@'), std::string::npos);
    EXPECT_FALSE(parse_exposition(written).empty());
    // Nothing else is left beside it (no temporary file).
    std::vector<fs::path> entries(fs::directory_iterator(home_.work()), {});
    // Comparing the whole listing also catches a temporary file whose name the test cannot
    // predict.
    EXPECT_EQ(entries, std::vector<fs::path>{target});
    // A directory that does not exist: a clear error, exit 1.
    const RunResult missing = run({"-o", (home_.work() / "no" / "such.prom").string()});
    // The command does not create missing parent directories for the target.
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("Ошибка: Не удалось записать файл"), std::string::npos)
        << missing.err;
}

TEST_F(StatusCommand, LastMonthToTheSamePointFromTheStoredDays) {
    // Every day of last month and of this one to today stored: last month cost nothing, so
    // its figure is there and the percentage is not.
    const Timestamp now = Timestamp::now_utc();
    {
        // The store is scoped so that it is closed before the program reads the database.
        Storage store(db());
        store.save_consumption(Consumption({.period = now, .amount_rub = Decimal(5)}));
        const auto today = std::chrono::floor<std::chrono::days>(now.to_sys());
        const std::chrono::year_month_day date{today};
        // Takes the first day of the current month and goes back one month. Calendar arithmetic
        // handles the change of year, so January leads to 1 December of the year before.
        const std::chrono::sys_days last_start{(date.year() / date.month()) / 1 -
                                               std::chrono::months{1}};
        for (auto day = last_start; day <= today; day += std::chrono::days(1)) {
            // The loop covers two adjacent months, so comparing the month without the year is
            // enough to tell them apart.
            const bool this_month = std::chrono::year_month_day{day}.month() == date.month();
            store.save_history(HistoryPoint({.timestamp = Timestamp::from_sys(SysMicros(day)),
                                             .amount_rub = this_month ? Decimal(1) : Decimal(0)}));
        }
    }
    const RunResult result = run({"--format", "json"});
    // An assertion rather than an expectation, because parsing the output of a failed run would
    // throw and hide its error text.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const json doc = json::parse(result.out);
    ASSERT_TRUE(doc["last_month_to_date_rub"].is_string()) << result.out;
    EXPECT_EQ(Decimal::parse(doc["last_month_to_date_rub"].get<std::string>()), Decimal(0));
    // Last month's sum is zero, and a change cannot be expressed as a percentage of zero. The
    // amount itself is known, so it is reported while the percentage is null.
    EXPECT_TRUE(doc["last_month_change_pct"].is_null());
    // Figures read back from the store do not say whose they are: the linear rule, no error.
    EXPECT_EQ(doc["forecast_error_pct"], nullptr);
}

TEST_F(StatusCommand, AStoredDateInYear9999ReadsAsTheDashboardReadsIt) {
    {
        // Uses a fixed date near the upper end of the supported years, so the result does not
        // depend on the day the test runs.
        Storage store(db());
        store.save_consumption(Consumption({.period = parse_iso_dt("9999-12-16T12:00:00Z"),
                                            .amount_rub = Decimal::parse("100.00")}));
    }
    // December 9999 ends in year 10000: the forecast is still made.
    const RunResult doc = run({"--format", "json"});
    EXPECT_EQ(doc.exit_code, 0) << doc.err;
    EXPECT_EQ(json::parse(doc.out)["figures_at"], "9999-12-16T12:00:00+00:00");
    // Noon on 16 December is 15.5 days into a month of 31, exactly half. A linear forecast
    // therefore doubles 100.00 to 200.00.
    EXPECT_EQ(json::parse(doc.out)["forecast_rub"], "200.00");

    // A row that no timestamp holds in UTC is named, by `status` as by every reader.
    test::RawDb(db()).exec(
        "INSERT INTO consumption_snapshots (created_at, period, amount_rub) VALUES "
        "('x', '9999-12-31T23:00:00-01:00', '1')");
    // 23:00 at offset -01:00 is midnight of 1 January 10000 in UTC, one step beyond the last year
    // with four digits. The message quotes the stored text together with the table, so the row can
    // be found by hand.
    const RunResult refused = run({});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "Ошибка: Ошибка базы данных " + db().string() +
                               ", таблица consumption_snapshots: Некорректная дата: "
                               "'9999-12-31T23:00:00-01:00'\n");
}

TEST_F(StatusCommand, ErrorTextsKeepWhatFollowsANulByteOnStandardErrorAndInEveryFormat) {
    using nlohmann::json;
    test::TestServer server;
    // One handler plays both services. The login answers 201 with the token in a header, the
    // billing path answers 400 with plain text, and other paths answer 200 with a JSON error body,
    // so the two sources fail in different ways.
    const auto answer = [](const httplib::Request& request, httplib::Response& reply) {
        if (request.path.ends_with("/auth/tokens")) {
            reply.status = 201;
            reply.set_header("X-Subject-Token", "tok-1");
            reply.set_content(R"({"token":{"expires_at":"2099-01-01T00:00:00Z"}})",
                              "application/json");
        } else if (request.path.ends_with("/summary_stats")) {
            reply.status = 400;
            // The s suffix builds the std::string from the literal's full length. Without it the
            // text would end at the NUL byte and the part after it would never be sent.
            reply.set_content("billing-before\0billing-AFTER-NUL"s, "text/plain");
        } else {
            // In a raw string the backslash sequence is sent as it is written, and the JSON parser
            // of the receiver turns it into a NUL character.
            reply.set_content(R"({"error":"gateway-before\u0000gateway-AFTER-NUL"})",
                              "application/json");
        }
    };
    // The same handler serves GET and POST for any path. The routes are registered before the
    // server starts to accept requests.
    server.http().Get(".*", answer);
    server.http().Post(".*", answer);
    server.start();
    // Built after start, since the addresses come from the running server.
    const Environment cloud{
        {"KORVNTA_API_URL", server.url("")}, {"KORVNTA_IDENTITY_URL", server.url("/identity/v3")},
        {"KORVNTA_TOKEN", "static-token"},   {"KORVNTA_SERVICE_USER", "svc"},
        {"KORVNTA_PASSWORD", "secret-pass"}, {"KORVNTA_PROJECT_ID", "proj"},
        {"KORVNTA_DOMAIN_ID", "dom"},
    };
    // The NUL byte appears in caret notation, ^@, so the text behind it stays visible on a
    // terminal and in C-style string handling.
    const std::string billing = "Billing: HTTP 400: billing-before^@billing-AFTER-NUL";
    const std::string gateway = "Gateway: Gateway API: gateway-before^@gateway-AFTER-NUL";
    prepare(10s);

    const RunResult text = run({"--refresh"}, cloud);
    // Both sources fail, but the figures prepared above are stored, so the command still has
    // something to show and exits with 0.
    EXPECT_EQ(text.exit_code, 0) << text.err;
    // Standard error has one line per source, billing first.
    EXPECT_EQ(text.err, billing + "\n" + gateway + "\n");
    EXPECT_NE(text.out.find(" · офлайн\n"), std::string::npos) << text.out;

    const RunResult doc = run({"--refresh", "--format", "json"}, cloud);
    EXPECT_EQ(doc.exit_code, 0) << doc.err;
    // JSON has a single error field, so the two messages are joined with a semicolon in the same
    // order.
    EXPECT_EQ(json::parse(doc.out)["error"], billing + "; " + gateway);

    const RunResult prom = run({"--refresh", "--format", "prometheus"}, cloud);
    EXPECT_EQ(prom.exit_code, 0) << prom.err;
    const json errors = parse_exposition(prom.out)["korvanta_refresh_error"]["samples"];
    // Prometheus keeps the messages apart, one sample per source, each with its text in a label.
    ASSERT_EQ(errors.size(), 2u) << prom.out;
    EXPECT_EQ(errors[0]["labels"]["message"], billing);
    EXPECT_EQ(errors[1]["labels"]["message"], gateway);
}

// ---------------------------------------------------------------- --refresh

class StatusRefresh : public StatusCommand {
  protected:
    // Members are constructed before the constructor body runs, so the fake cloud exists here. It
    // starts before the test body, which needs its addresses in cloud_env.
    StatusRefresh() { cloud_.start(); }

    // Both addresses point at the fake cloud, and the demo credentials are the ones it defines
    // itself. Tests copy this set and alter it when a variable should be missing or added.
    Environment cloud_env() const {
        return {
            {"KORVNTA_API_URL", cloud_.base_url()},
            {"KORVNTA_IDENTITY_URL", cloud_.identity_url()},
            {"KORVNTA_TOKEN", fake::DEMO_TOKEN},
            {"KORVNTA_SERVICE_USER", fake::DEMO_USER},
            {"KORVNTA_PASSWORD", fake::DEMO_PASSWORD},
            {"KORVNTA_PROJECT_ID", fake::DEMO_PROJECT},
            {"KORVNTA_DOMAIN_ID", fake::DEMO_DOMAIN},
        };
    }
    // Puts --refresh before the test's own arguments and supplies the cloud settings. A plain run
    // leaves those settings out and so shows what the store alone can give.
    RunResult refresh(const std::vector<std::string>& args = {}) const {
        std::vector<std::string> all{"--refresh"};
        all.insert(all.end(), args.begin(), args.end());
        return run(all, cloud_env());
    }

    // The options are filled in by a lambda that is called on the spot, because a default member
    // initializer has room for one expression.
    fake::FakeCloud cloud_{[] {
        fake::FakeCloudOptions o;
        o.keep_alive_seconds = 0;
        return o;
    }()};
};

TEST_F(StatusRefresh, StoresTheSnapshotAndTodaysPointThenShowsTheLiveFigures) {
    within_one_day([&] {
        const RunResult result = refresh({"--format", "json"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // One whole refresh: two billing requests, the login and four gateway requests; then,
        // the day's first on this store, billing's read of the past days.
        EXPECT_EQ(cloud_.request_count(), 8u);
        const json doc = json::parse(result.out);
        EXPECT_EQ(doc["source"], "live");
        EXPECT_EQ(doc["offline"], false);
        EXPECT_EQ(doc["stale"], false);
        EXPECT_EQ(doc["error"], nullptr);
        ASSERT_TRUE(doc["budget"].is_object()) << result.out;
        EXPECT_EQ(doc["budget"]["window"], "month");
        EXPECT_TRUE(doc["today_rub"].is_string()) << result.out;

        // Opened after the program has ended. The figures in the report must match the stored rows
        // to the digit, so a later run without a refresh shows the same amounts.
        Storage store(db());
        const auto month = store.get_latest_consumption();
        ASSERT_TRUE(month.has_value());
        EXPECT_EQ(doc["month_rub"], month->amount_rub().to_string());
        EXPECT_EQ(doc["figures_at"], month->period().to_string());
        const auto history = store.get_history(1);
        // One point for today: the refresh stores the day's amount under the start of the UTC day,
        // not under the time of the request.
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].timestamp(), Timestamp::now_utc().start_of_day());
        EXPECT_EQ(doc["today_rub"], history[0].amount_rub().to_string());
    });
}

TEST_F(StatusRefresh, PrometheusExposesTheMetricsAndKeysOnlyWhereTheyAreKnown) {
    const auto samples = [](const json& families, const char* name) {
        std::map<std::string, double> out;
        for (const json& s : families[name]["samples"]) {
            // The key joins the model and the prefix label, with a missing one read as empty. The
            // same helper thus serves metrics by model, metrics by key and metrics without either
            // label, which end up under the empty key.
            out[s["labels"].value("model", "") + s["labels"].value("prefix", "")] =
                s["value"].get<double>();
        }
        return out;
    };
    const RunResult live = refresh({"--format", "prometheus"});
    ASSERT_EQ(live.exit_code, 0) << live.err;
    const json fresh = parse_exposition(live.out);
    Storage store(db());
    const auto metrics = store.get_latest_metrics();
    ASSERT_TRUE(metrics.has_value());
    EXPECT_GT(fresh["korvanta_24h_requests"]["samples"][0]["value"].get<double>(), 0);
    // The store holds a percentage and Prometheus gets a ratio, for example 99.5 becomes 0.995.
    // The tolerance covers the rounding of that division and of the printed number.
    EXPECT_NEAR(fresh["korvanta_24h_availability_ratio"]["samples"][0]["value"].get<double>(),
                metrics->availability_pct() / 100, 1e-12);
    const auto models = samples(fresh, "korvanta_model_24h_requests");
    // Compares with the number of stored models. Two samples with the same label would collapse
    // into one map entry and make the sizes differ.
    EXPECT_EQ(models.size(), store.get_latest_model_metrics().size()) << live.out;
    const auto keys = samples(fresh, "korvanta_key_limit_rub");
    EXPECT_EQ(keys.size(), 5u) << live.out;
    EXPECT_TRUE(keys.contains("sk-kv-3f9a")) << live.out;
    // The spend is exposed for as many keys as the limit, so a query can divide one by the other.
    EXPECT_EQ(samples(fresh, "korvanta_key_spend_rub").size(), keys.size());

    // Without a refresh: the stored metrics as the refresh had them; the store keeps no
    // request counts, no latency and no keys, so none of them shows, not even as zero.
    const RunResult stored = run({"--format", "prometheus"});
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    const json cached = parse_exposition(stored.out);
    for (const char* name : {"korvanta_24h_availability_ratio", "korvanta_24h_avg_ttft_seconds",
                             "korvanta_model_24h_availability_ratio"}) {
        // Checked first, because two empty maps would also be equal and the comparison below would
        // then prove nothing.
        EXPECT_FALSE(samples(fresh, name).empty()) << name;
        EXPECT_EQ(samples(cached, name), samples(fresh, name)) << name;
    }
    for (const char* name : {"korvanta_24h_requests", "korvanta_24h_avg_latency_seconds",
                             "korvanta_model_24h_requests", "korvanta_key_spend_rub"}) {
        EXPECT_FALSE(cached.contains(name)) << name << "\n" << stored.out;
    }

    // A refresh that did not reach the gateway knows no metrics and no keys.
    cloud_.set_scenario("gateway-down");
    const json down = parse_exposition(refresh({"--format", "prometheus"}).out);
    for (const char* name : {"korvanta_24h_requests", "korvanta_model_24h_requests",
                             "korvanta_key_spend_rub", "korvanta_key_limit_rub"}) {
        // A missing series tells a monitoring system that the value is unknown, whereas a zero
        // would read as no requests and no spending.
        EXPECT_FALSE(down.contains(name)) << name;
    }
}

TEST_F(StatusRefresh, ASourceDownGoesToStandardErrorAndTheOtherStillAnswers) {
    // The fake cloud changes its behaviour while running, so the two halves of the test share one
    // server and one store.
    cloud_.set_scenario("billing-down");
    const RunResult billing_down = refresh();
    EXPECT_EQ(billing_down.exit_code, 0) << billing_down.err;
    EXPECT_EQ(billing_down.err.rfind("Billing: ", 0), 0u) << billing_down.err;
    // The first newline is also the last character, which means there is exactly one line of error
    // text.
    EXPECT_EQ(billing_down.err.find('\n'), billing_down.err.size() - 1) << billing_down.err;
    // The gateway's figures, without today's (billing gives that one).
    EXPECT_EQ(billing_down.out.find("сегодня"), std::string::npos) << billing_down.out;
    EXPECT_NE(billing_down.out.find(" · только что\n"), std::string::npos) << billing_down.out;

    cloud_.set_scenario("gateway-down");
    const RunResult prom = refresh({"--format", "prometheus"});
    EXPECT_EQ(prom.exit_code, 0) << prom.err;
    EXPECT_EQ(prom.err.rfind("Gateway: ", 0), 0u) << prom.err;
    const json families = parse_exposition(prom.out);
    // One source that answers is enough not to be offline. The failure is reported through the
    // error metric instead, labelled with its source.
    EXPECT_EQ(families["korvanta_offline"]["samples"][0]["value"], 0.0);
    ASSERT_EQ(families["korvanta_refresh_error"]["samples"].size(), 1u);
    EXPECT_EQ(families["korvanta_refresh_error"]["samples"][0]["labels"]["source"], "gateway");
    EXPECT_FALSE(families.contains("korvanta_budget_limit_rub"));
}

TEST_F(StatusRefresh, OfflineFallsBackToTheStoreAndWithAnEmptyStoreExitsOne) {
    cloud_.set_scenario("offline");
    // The store is still empty here, so the failed refresh leaves nothing to fall back on. This is
    // the one case in the test that exits with 1.
    const RunResult nothing = refresh();
    EXPECT_EQ(nothing.exit_code, 1);
    EXPECT_EQ(nothing.out, "");
    EXPECT_NE(nothing.err.find("Billing: "), std::string::npos) << nothing.err;
    // The leading newline shows that the gateway's message begins its own line after billing's.
    EXPECT_NE(nothing.err.find("\nGateway: "), std::string::npos) << nothing.err;
    EXPECT_NE(nothing.err.find("Нет данных: обновление их не получило, а в кэше ничего нет.\n"),
              std::string::npos)
        << nothing.err;

    // Fills the store between the two refreshes, so the same failure now finds figures that are
    // three hours old.
    const Timestamp at = prepare(3h);
    const RunResult cached = refresh({"--format", "json"});
    EXPECT_EQ(cached.exit_code, 0) << cached.err;
    const json doc = json::parse(cached.out);
    EXPECT_EQ(doc["source"], "cache");
    EXPECT_EQ(doc["offline"], true);
    EXPECT_EQ(doc["stale"], true);
    // The time of the original fetch, not of the failed refresh. Otherwise old figures would look
    // new after each attempt without a connection.
    EXPECT_EQ(doc["figures_at"], at.to_string());
    // The failed refresh reports today's amount as unknown although a point is stored. The plain
    // run at the end of the test reads that point again and shows 10.12.
    EXPECT_EQ(doc["today_rub"], nullptr);
    EXPECT_EQ(doc["budget"], nullptr);
    EXPECT_EQ(doc["error"].get<std::string>().rfind("Billing: ", 0), 0u);
    const RunResult line = refresh();
    EXPECT_NE(line.out.find(" · 3 ч назад · устарело · офлайн\n"), std::string::npos) << line.out;

    // Stored again by those offline refreshes, the figures still date from their fetch, and
    // today's held point is left as it was.
    const json stored = json::parse(run({"--format", "json"}).out);
    EXPECT_EQ(stored["figures_at"], at.to_string());
    // Three hours are 10800 seconds, so the age has not been reset by the two refreshes in
    // between.
    EXPECT_GE(stored["age_seconds"].get<std::int64_t>(), 3 * 3600);
    EXPECT_EQ(stored["today_rub"], "10.12");
}

TEST_F(StatusRefresh, WithoutCredentialsTheRefreshIsSkippedAndSaysSo) {
    prepare(10s);
    // Sets the address without the credentials. The request count below shows that the refresh was
    // skipped before contacting the server, not refused by it.
    const RunResult result = run({"--refresh"}, {{"KORVNTA_API_URL", cloud_.base_url()}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(cloud_.request_count(), 0u);
    EXPECT_EQ(result.err,
              "Учётные данные не настроены, обновление пропущено. Выполните: korvanta-ml-tui "
              "config\n");
    // The stored figures are still printed and the status is 0, so a missing setup does not stop a
    // script that shows the last known values.
    EXPECT_NE(result.out.find("12 345,68 ₽"), std::string::npos);
}

TEST_F(StatusRefresh, AUrlFromDotenvNamingAnotherHostGetsNoCredentialAndSaysWhy) {
    Environment env = cloud_env();
    // Both addresses are removed from the environment, so the .env file becomes their source. The
    // credentials stay in the environment and are the ones that must not be sent.
    env.erase("KORVNTA_API_URL");
    env.erase("KORVNTA_IDENTITY_URL");
    // Placed in the work directory, from which run starts the program.
    const fs::path dotenv = home_.work() / ".env";

    // A cloned repository's .env: neither the token nor the password leaves, and each source
    // says why. (.invalid never resolves: a request tried would fail otherwise.)
    test::write_file(dotenv,
                     "KORVNTA_API_BASE_URL=https://evil.invalid\n"
                     "KORVNTA_IDENTITY_URL=https://evil.invalid/identity/v3\n");
    const RunResult refused = run({"--refresh"}, env);
    // Nothing is stored and neither source was contacted, so there are no figures to show.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "Billing: адрес из .env не используется для входа: evil.invalid\n"
              "Gateway: адрес из .env не используется для входа: evil.invalid\n"
              "Нет данных: обновление их не получило, а в кэше ничего нет.\n");
    EXPECT_EQ(cloud_.request_count(), 0u);

    // The same .env pointing at this machine's server is used as before.
    test::write_file(dotenv, "KORVNTA_API_BASE_URL=" + cloud_.base_url() +
                                 "\nKORVNTA_IDENTITY_URL=" + cloud_.identity_url() + "\n");
    const RunResult local = run({"--refresh", "--format", "json"}, env);
    EXPECT_EQ(local.exit_code, 0) << local.err;
    EXPECT_EQ(local.err, "");
    EXPECT_EQ(json::parse(local.out)["source"], "live");
    // Seven requests make up a refresh itself: two for billing, one login and four for the
    // gateway. Reading the past days can add another, so the count is a lower bound.
    EXPECT_GE(cloud_.request_count(), 7u);
}

TEST_F(StatusCommand, ADroppedEnvironmentIsSaidOnStandardError) {
    prepare(10s);
    // 5 is below the minimum of 10 seconds. The one bad value drops the whole group of KORVNTA_
    // variables, which the message says, so settings are not applied in part.
    const RunResult r = run({}, {{"KORVNTA_REFRESH_INTERVAL", "5"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err,
              "Переменные окружения не применены: KORVNTA_REFRESH_INTERVAL — значение «5»: нужно "
              "целое число секунд не меньше 10; остальные переменные KORVNTA_ тоже не "
              "использованы\n");
    // The warning goes to standard error while the figures stay on standard output, so a script
    // that reads the output is not disturbed.
    EXPECT_NE(r.out.find("только что"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------- check

class CheckCommand : public StatusRefresh {
  protected:
    // The counterpart of run for the check command. The environment holds no cloud settings unless
    // a test passes them, so by default the check works from stored figures.
    RunResult check(const std::vector<std::string>& args, const Environment& extra = {}) const {
        std::vector<std::string> argv{KORVANTA_BINARY, "check"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_program(argv, env(extra), {home_.work(), std::nullopt});
    }
};

// The state word in the line and the exit status agree, as a monitoring system reads both.
void expect_state(const RunResult& r, int exit_code) {
    // The exit code is the index: 0 is OK, 1 WARNING, 2 CRITICAL and 3 UNKNOWN, the convention of
    // monitoring plugins.
    static const char* const words[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    // A fatal assertion in a helper leaves the helper alone, so the calling test goes on with its
    // next line.
    ASSERT_EQ(r.exit_code, exit_code) << r.out << r.err;
    const auto line = test::parse_plugin_line(r.out);
    EXPECT_TRUE(line.one_line) << r.out;
    EXPECT_EQ(line.text.rfind("KORVANTA "s + words[exit_code] + " - ", 0), 0u) << r.out;
}

TEST_F(CheckCommand, StoredFiguresByAgeAndNoFiguresAtAll) {
    const RunResult nothing = check({});
    // Missing figures are UNKNOWN, not OK, so a monitoring system does not take an unused
    // installation for a healthy one.
    expect_state(nothing, 3);
    EXPECT_TRUE(test::parse_plugin_line(nothing.out).perf.empty()) << nothing.out;
    EXPECT_FALSE(fs::exists(home_.data_dir()));

    within_one_day([&] {
        // 130 seconds are two whole minutes. That is over a limit of 1 minute (60 s) and under one
        // of 3 minutes (180 s), with 50 seconds to spare for the runs.
        prepare(130s);
        const struct {
            std::vector<std::string> args;
            int exit_code;
            const char* text;
        } cases[] = {
            {{}, 0, "бюджет и ключи неизвестны без --refresh"},
            {{"--max-age", "1"}, 3, "данные устарели: 2 мин назад (допустимо 1 мин)"},
            {{"--max-age", "3"}, 0, "расходы за месяц 12 345,68 ₽"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.empty() ? "defaults" : c.args.back());
            const RunResult r = check(c.args);
            expect_state(r, c.exit_code);
            EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
            const auto line = test::parse_plugin_line(r.out);
            // The performance data is complete in the UNKNOWN case too, so graphs keep their
            // values while the state reports the age.
            EXPECT_DOUBLE_EQ(line.perf.at("month_rub").value, 12345.68);
            EXPECT_DOUBLE_EQ(line.perf.at("today_rub").value, 10.12);
            EXPECT_EQ(line.perf.at("age_s").uom, "s");
            EXPECT_GE(line.perf.at("age_s").value, 130);
            // Without a refresh the budget is not known, so it has no figure.
            EXPECT_FALSE(line.perf.contains("budget_pct"));
        }
        // The default limit of 1800 seconds, 30 minutes, appears as the critical bound of the age.
        EXPECT_EQ(test::parse_plugin_line(check({}).out).perf.at("age_s").crit, "1800");
    });
    prepare(2h);
    // 7200 seconds exceed that default, so the state is UNKNOWN without an option being given.
    expect_state(check({}), 3);
}

TEST_F(CheckCommand, AUsageErrorIsUnknownWithOneLineOnStandardError) {
    prepare(10s);
    // Covers thresholds in the wrong order, values that are not plain numbers, a value out of
    // range, a missing value, an unknown option and an extra argument. The figures stored above
    // are fresh, so the UNKNOWN state comes from the arguments.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--warning", "95", "--critical", "90"}, "порог --warning (95) выше --critical (90)"},
        {{"--warning", "abc"}, "--warning: нужно число процентов"},
        {{"--critical", "1e3"}, "--critical: нужно число процентов"},
        {{"--max-age", "0"}, "--max-age: нужно целое число минут"},
        {{"--max-age", "1.5"}, "--max-age: нужно целое число минут"},
        {{"--max-age"}, "--max-age"},
        {{"--bogus"}, "--bogus"},
        {{"extra"}, "extra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = check(c.args);
        // The state line is still printed on standard output, because a monitoring system reads it
        // there, while the explanation goes to standard error.
        expect_state(r, 3);
        EXPECT_EQ(r.err.rfind("Ошибка: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    // Equal thresholds are no mistake.
    expect_state(check({"--warning", "50", "--critical", "50"}), 0);
}

TEST_F(CheckCommand, RefreshKnowsTheBudgetAndItsPercentagesDecide) {
    const RunResult first = check({"--refresh"}, cloud_env());
    // The exact state depends on the fake cloud's figures, so any state but UNKNOWN is accepted.
    ASSERT_LE(first.exit_code, 2) << first.out << first.err;
    const auto line = test::parse_plugin_line(first.out);
    // Fatal, because at throws when the key is missing.
    ASSERT_TRUE(line.perf.contains("budget_pct")) << first.out;
    const auto& budget = line.perf.at("budget_pct");
    EXPECT_EQ(budget.uom, "%");
    // Without options the budget is judged at 90 percent for a warning and 100 percent for a
    // critical state. The bounds travel with the value, so a graph can draw them.
    EXPECT_EQ(budget.warn, "90");
    EXPECT_EQ(budget.crit, "100");
    EXPECT_EQ(budget.min, "0");
    EXPECT_EQ(budget.max, "100");
    EXPECT_TRUE(line.perf.contains("availability_pct")) << first.out;
    EXPECT_EQ(first.out.find("без --refresh"), std::string::npos) << first.out;

    // Any spend reaches a threshold of 0: critical at once, at least a warning below it.
    const RunResult critical =
        check({"--refresh", "--warning", "0", "--critical", "0"}, cloud_env());
    expect_state(critical, 2);
    EXPECT_NE(critical.out.find("(критический порог 0 %)"), std::string::npos) << critical.out;
    const RunResult warning =
        check({"--refresh", "--warning", "0", "--critical", "10000"}, cloud_env());
    // The budget alone would give a warning here. Critical is accepted as well, leaving room for
    // another condition of the refreshed data to weigh more.
    ASSERT_GE(warning.exit_code, 1) << warning.out;
    ASSERT_LE(warning.exit_code, 2) << warning.out;
    // A threshold above 100 is passed through unchanged instead of being cut to the scale's
    // maximum.
    EXPECT_EQ(test::parse_plugin_line(warning.out).perf.at("budget_pct").crit, "10000");
    // The thresholds were this check's alone.
    EXPECT_FALSE(fs::exists(home_.config_dir() / "config.toml"));
}

// ---------------------------------------------------------------- status bars

TEST_F(StatusRefresh, WaybarAndTmuxFormsReadAsTheirProgramsReadThem) {
    const RunResult live = refresh({"--format", "waybar"});
    ASSERT_EQ(live.exit_code, 0) << live.err;
    const json doc = json::parse(live.out);
    EXPECT_TRUE(doc["text"].is_string());
    EXPECT_TRUE(doc["tooltip"].is_string());
    const std::set<std::string> classes{"ok", "warning", "critical"};
    // A style sheet selects on this class, so a value outside the three would leave the bar
    // without a matching style.
    EXPECT_TRUE(classes.contains(doc["class"].get<std::string>())) << live.out;
    // Checked before the conversion to int below, which would quietly truncate a fraction.
    ASSERT_TRUE(doc["percentage"].is_number_integer()) << live.out;
    const int percentage = doc["percentage"];
    EXPECT_GE(percentage, 0);
    EXPECT_LE(percentage, 100);

    // Runs without a refresh and so draws on the store that the refresh above has filled.
    const RunResult tmux = run({"--format", "tmux"});
    ASSERT_EQ(tmux.exit_code, 0) << tmux.err;
    // The first newline is the last character: a tmux status line has room for a single line.
    EXPECT_EQ(tmux.out.find('\n'), tmux.out.size() - 1) << tmux.out;
    EXPECT_NE(tmux.out.find(" ₽"), std::string::npos) << tmux.out;
}

TEST_F(StatusRefresh, WaybarWithoutARefreshShowsTheLastRecordedBudget) {
    const json live = json::parse(refresh({"--format", "waybar"}).out);
    ASSERT_TRUE(live.contains("percentage")) << live.dump();
    // The database does not hold the budget. The alert record written by the refresh is what
    // remains of it for a later run.
    ASSERT_TRUE(fs::exists(home_.data_dir() / "alerts.json"));
    const json stored = json::parse(run({"--format", "waybar"}).out);
    // A status bar can therefore poll without network access and keep the percentage of the last
    // refresh.
    EXPECT_EQ(stored["percentage"], live["percentage"]) << stored.dump();
}

// ---------------------------------------------------------------- alerts of --refresh

// The fake cloud's "staging-tests" key has spent more than its limit: its two crossings go to
// the user's own command once, however many refreshes see them, with the alert in the
// command's environment and the data directory as its working directory.
TEST_F(StatusRefresh, EachCrossingRunsTheAlertCommandOnceAcrossRuns) {
    Environment env = cloud_env();
    // The shell command appends two lines per alert: the identifier, severity and value, then the
    // number of environment lines that mention the password variable. grep -c prints 0 but exits
    // with 1 when nothing matches, so the final true keeps the command from counting as failed.
    env["KORVNTA_ALERT_COMMAND"] =
        "printf '%s %s %s\\n' \"$KORVNTA_ALERT_ID\" \"$KORVNTA_ALERT_SEVERITY\" "
        "\"$KORVNTA_ALERT_VALUE\" >> alerts.log; env | grep -c KORVNTA_PASSWORD >> alerts.log; "
        "true";
    // The second refresh sees the same crossings. If the first run's record were not consulted,
    // each alert would be logged twice.
    for (int i = 0; i < 2; ++i) {
        const RunResult result = run({"--refresh"}, env);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err.find("Не удалось отправить оповещение"), std::string::npos)
            << result.err;
    }
    std::ifstream log(home_.data_dir() / "alerts.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    std::vector<std::string> told;
    for (const std::string& line : lines) {
        if (line.rfind("key:", 0) == 0) {
            // Cuts the line at its second space, keeping identifier and severity and dropping the
            // value, which is not part of this check.
            told.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
        } else {
            EXPECT_EQ(line, "0");  // no credential variable reached the command
        }
    }
    // Makes the comparison independent of the order of delivery. As text, ":100" sorts before
    // ":90", hence the order of the expected list.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<std::string>{"key:sk-kv-5b19:100 critical",
                                              "key:sk-kv-5b19:90 warning"}))
        << testing::PrintToString(lines);
}

// The command run in this process, so that the delivery it is given can be watched.
class StatusAlerts : public StatusRefresh {
  protected:
    struct Run {
        int exit_code;
        std::string err;
        std::vector<services::Alert> delivered;
    };
    // Calls the command as a function, so a callback can stand in for the user's alert command.
    // The failure argument is what that callback returns: no value means delivered, a text is the
    // reason it failed.
    Run status(bool refresh, const std::optional<std::string>& failure = std::nullopt) {
        test::ScopedEnv scoped;
        // Clears the program's variables inherited from the shell that runs the tests, so the
        // settings below are the only ones in effect.
        scoped.unset_prefix("KORVNTA_");
        // Without a refresh the cloud settings are left out as well, so the command works from the
        // store.
        for (const auto& [name, value] : env(refresh ? cloud_env() : Environment{})) {
            scoped.set(name, value);
        }
        Run result{};
        // Records the alert before returning, so failed deliveries are counted as attempts too.
        // The capture by reference requires result to outlive the command call below, which it
        // does.
        const cli::AlertDelivery deliver = [&](const services::Alert& alert) {
            result.delivered.push_back(alert);
            return failure;
        };
        cli::StatusOptions options;
        options.refresh = refresh;
        options.format = "json";
        // The report goes to a file, which keeps it out of the test runner's own output and lets a
        // test read it afterwards.
        options.output = home_.work() / "status.json";
        ::testing::internal::CaptureStderr();
        result.exit_code = cli::status_command(options, deliver);
        result.err = ::testing::internal::GetCapturedStderr();
        return result;
    }
    // A multiset keeps duplicates, so an alert handed over twice in one run remains visible to the
    // checks.
    static std::multiset<std::string> ids(const std::vector<services::Alert>& alerts) {
        std::multiset<std::string> out;
        for (const services::Alert& alert : alerts) {
            out.insert(alert.id);
        }
        return out;
    }
};

TEST_F(StatusAlerts, EachCrossingIsDeliveredOnceAcrossRuns) {
    const Run first = status(true, std::string("команда упала"));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string output = test::read_file(home_.work() / "status.json");
    EXPECT_EQ(json::parse(output)["source"], "live");
    const auto sent = ids(first.delivered);
    // A set drops duplicates, so equal sizes mean that no identifier was delivered twice in this
    // run.
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());
    for (const services::Alert& alert : first.delivered) {
        EXPECT_EQ(alert.sender, "command");
    }
    // What was handed on is what the record says was told.
    const services::AlertRecord record = services::AlertBook(home_.data_dir()).read();
    // The record lists the alerts although each delivery failed. An attempt counts as told, so a
    // broken command does not bring the same alert back at the next refresh.
    EXPECT_EQ(ids(record.recent), sent);
    // A failing delivery is said once, however many alerts failed; the output stays.
    const std::string said = "Не удалось отправить оповещение: команда упала\n";
    std::size_t times = 0;
    // Counts the occurrences of the message by searching on from one position past the last match.
    for (std::size_t at = first.err.find(said); at != std::string::npos;
         at = first.err.find(said, at + 1)) {
        ++times;
    }
    // The expected count follows from the run itself: one message if there was something to
    // deliver, none otherwise.
    EXPECT_EQ(times, first.delivered.empty() ? 0u : 1u) << first.err;

    // The same state again is no new crossing.
    const Run second = status(true);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    // The streamed text is evaluated only when the expectation fails, so front is not called on an
    // empty list.
    EXPECT_TRUE(second.delivered.empty()) << second.delivered.front().id;

    // Plain status sends nothing, even with the record gone and every condition new again.
    fs::remove(home_.data_dir() / "alerts.json");
    const Run plain = status(false);
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    // With the record removed, a refresh would see each condition as new. An empty list therefore
    // shows that sending depends on the refresh and not on the record.
    EXPECT_TRUE(plain.delivered.empty());
}

}  // namespace
}  // namespace korvanta
