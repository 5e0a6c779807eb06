/*
 * Pins what a Storage does with a real SQLite file: the tables it creates, the texts it stores,
 * what it reads back and the words of its errors. The fixture gives each test a fresh directory
 * and a FakeClock, so written times and age cutoffs follow from moments the test sets, except
 * where a store is opened on its default clock. Data goes in through the store or as raw SQL, and
 * is often checked from the other side, which fixes the file layout as firmly as the calls. Some
 * tests fork real processes; there each process opens its own connections after the fork, and a
 * child reports by exit status or pipe, because a gtest failure inside it would not reach the
 * parent.
 */
#include "core/store/storage.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/errors.hpp"
#include "core/services/export.hpp"
#include "support/lock_waits.hpp"
#include "support/pty.hpp"
#include "support/raw_db.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns one directory for the length of a test and removes it with everything inside. Children
// forked by the tests leave through _exit or a kill, so this destructor does not run in them and
// the parent's files stay in place.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "storage-test-XXXXXX").string();
        // mkdtemp writes the generated name over the six X's in the buffer it is given, which is
        // why the pattern is a mutable string and not a literal.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

using test::names_in;
using test::RawDb;

// The store at a moment the test chooses.
struct FakeClock {
    // The microseconds are not zero, so a time that loses its fraction on the way into the file
    // shows up in the stored text.
    Timestamp now{2025, 3, 7, 14, 5, 9, 987654};
    // The returned function captures this object and reads `now` at each call. Assigning `now`
    // therefore moves the time of a store that is already open, and the FakeClock has to outlive
    // each store made from it.
    Clock fn() {
        return [this] { return now; };
    }
};

// The amount comes in as text and goes through Decimal::parse, so tests can compare the exact
// digits and trailing zeros later. The period is a fixed month start, since these tests look at
// the amount and the input tokens.
Consumption consumption(const std::string& amount, std::int64_t input = 0) {
    return Consumption({.input_tokens = input,
                        .period = Timestamp(2025, 3, 1),
                        .amount_rub = Decimal::parse(amount)});
}

// The timestamp is the primary key of the history table, so two points with the same `t` end up as
// one row; tests that count history rows give each point its own time.
HistoryPoint point(const Timestamp& t, const std::string& amount, std::int64_t input = 0) {
    return HistoryPoint({.timestamp = t,
                         .amount_rub = Decimal::parse(amount),
                         .tokens = TokenUsage({.input_tokens = input})});
}

// The name differs from the id by a suffix, so a read that mixed up the two columns would be
// noticed.
ModelMetrics model(const std::string& id, std::int64_t input = 0) {
    return ModelMetrics({.input_tokens = input, .model_id = id, .model_name = id + " name"});
}

// Returns the text of the StorageError that the call throws. An exception that is not a
// StorageError passes through and fails the test by itself, so a wrong error type is not mistaken
// for a wrong text.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const StorageError& e) {
        return e.what();
    }
    // A call that unexpectedly succeeds gives this text, which then shows in the failed comparison
    // instead of an empty string.
    return "(no error)";
}

class StorageTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Built from `dir`, so it must stay declared after it: members are initialised in the order of
    // declaration.
    fs::path db = dir.path() / "cache.db";
    FakeClock clock;
};

TEST_F(StorageTest, NewStoreInMissingDirectoryHasExactlyTheFourTablesAndNothingStored) {
    // Neither `a` nor `b` exists yet, so the constructor has to create the directories as well as
    // the file.
    const fs::path nested = dir.path() / "a" / "b" / "cache.db";
    {
        Storage store(nested, clock.fn());
        EXPECT_EQ(store.path(), nested);
        EXPECT_FALSE(store.get_latest_consumption());
        EXPECT_FALSE(store.get_latest_metrics());
        EXPECT_TRUE(store.get_latest_model_metrics().empty());
        EXPECT_TRUE(store.get_history().empty());
        EXPECT_EQ(store.clear(), 0);
        EXPECT_EQ(store.cleanup(), 0);
        // One row is stored before the store closes, so that the second opening at the end of the
        // test can show it leaves existing tables and rows alone.
        store.save_consumption(consumption("1"));
    }
    RawDb raw(nested);
    // Only SQLite's own bookkeeping besides our tables: the AUTOINCREMENT counters and the
    // index behind the history primary key.
    EXPECT_EQ(raw.query("SELECT type, name FROM sqlite_master ORDER BY name"),
              "table|consumption_snapshots\n"
              "table|history\n"
              "table|metrics_snapshots\n"
              "table|model_metrics\n"
              "index|sqlite_autoindex_history_1\n"
              "table|sqlite_sequence");
    // name|type|notnull|default|pk per column, as other tools with this layout expect it.
    const std::vector<std::pair<std::string, std::string>> layouts = {
        {"consumption_snapshots",
         "id|INTEGER|0|NULL|1\ncreated_at|TEXT|1|NULL|0\nperiod|TEXT|1|NULL|0\n"
         "amount_rub|TEXT|1|NULL|0\ninput_tokens|INTEGER|1|0|0\noutput_tokens|INTEGER|1|0|0\n"
         "cache_read_tokens|INTEGER|1|0|0\ncache_write_tokens|INTEGER|1|0|0"},
        {"metrics_snapshots",
         "id|INTEGER|0|NULL|1\ncreated_at|TEXT|1|NULL|0\navailability_pct|REAL|1|100|0\n"
         "avg_ttft_ms|REAL|1|0|0\ninput_tokens|INTEGER|1|0|0\noutput_tokens|INTEGER|1|0|0\n"
         "cache_read_tokens|INTEGER|1|0|0\ncache_write_tokens|INTEGER|1|0|0"},
        {"model_metrics",
         "id|INTEGER|0|NULL|1\ncreated_at|TEXT|1|NULL|0\nmodel_id|TEXT|1|NULL|0\n"
         "model_name|TEXT|1|''|0\navailability_pct|REAL|1|100|0\navg_ttft_ms|REAL|1|0|0\n"
         "input_tokens|INTEGER|1|0|0\noutput_tokens|INTEGER|1|0|0\n"
         "cache_read_tokens|INTEGER|1|0|0\ncache_write_tokens|INTEGER|1|0|0"},
        {"history",
         "timestamp|TEXT|0|NULL|1\namount_rub|TEXT|1|NULL|0\ninput_tokens|INTEGER|1|0|0\n"
         "output_tokens|INTEGER|1|0|0\ncache_read_tokens|INTEGER|1|0|0\n"
         "cache_write_tokens|INTEGER|1|0|0"},
    };
    // The query leaves out the column number but keeps the column order. ifnull turns a missing
    // default into the text NULL, which keeps it apart from the empty-string default of
    // model_name. The history key is listed with notnull 0 because SQLite does not imply NOT NULL
    // for a primary key that is not INTEGER.
    for (const auto& [table, columns] : layouts) {
        EXPECT_EQ(raw.query("SELECT name, type, \"notnull\", ifnull(dflt_value, 'NULL'), pk "
                            "FROM pragma_table_info('" +
                            table + "')"),
                  columns)
            << table;
    }
    EXPECT_TRUE(raw.query("SELECT sql FROM sqlite_master WHERE name = 'consumption_snapshots'")
                    .find("AUTOINCREMENT") != std::string::npos);

    Storage again(nested, clock.fn());
    EXPECT_EQ(again.get_latest_consumption()->amount_rub().to_string(), "1");
}

// SQLite's count of its memory takes a global mutex around every allocation and free; the
// program reads no count, so it is off before the first connection, whichever opens first.
TEST_F(StorageTest, SqliteCountsNoMemory) {
    Storage store(db, clock.fn());
    store.save_consumption(consumption("1"));
    EXPECT_TRUE(store.get_latest_consumption().has_value());
    // A connection is open and has just written and read a row, so memory is certainly in use;
    // zero can only mean that the counting is switched off. Both figures belong to the whole
    // process, so a connection opened earlier in the same run with counting on would show up here
    // too.
    EXPECT_EQ(sqlite3_memory_used(), 0);
    EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

TEST_F(StorageTest, AmountsAndTimestampsRoundTripAsTheirExactTexts) {
    Storage store(db, clock.fn());
    RawDb raw(db);
    // The texts are chosen so that a detour through a number would change them: 10.0 would lose
    // its zero, 1E+1 would become 10, and the last one has 30 digits where a double holds about
    // 17.
    for (const std::string amount : {"854.83", "10.0", "5E-9", "1E-9", "0", "0.000001", "1E+1",
                                     "1234567890123456789012345678.91"}) {
        SCOPED_TRACE(amount);
        store.save_consumption(consumption(amount, 7));
        // The timestamp is the same in each round, so the history table holds a single row that
        // the next amount overwrites. The reads by at(0) and without ORDER BY below rely on that.
        store.save_history(point(Timestamp(2025, 3, 7), amount));
        const auto back = store.get_latest_consumption();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->amount_rub().to_string(), amount);
        EXPECT_EQ(store.get_history().at(0).amount_rub().to_string(), amount);
        // Consumption rows pile up from round to round, unlike history, so the newest is picked by
        // its id.
        EXPECT_EQ(raw.query("SELECT amount_rub FROM consumption_snapshots ORDER BY id DESC "
                            "LIMIT 1"),
                  amount);
        EXPECT_EQ(raw.query("SELECT amount_rub FROM history"), amount);
    }
    // Stored timestamps are UTC texts, fractions only when present; other offsets convert.
    const std::vector<std::pair<Timestamp, std::string>> stamps = {
        {Timestamp(2025, 3, 7, 14, 5, 9, 987654), "2025-03-07T14:05:09.987654+00:00"},
        {Timestamp(2025, 3, 1), "2025-03-01T00:00:00+00:00"},
        {Timestamp(2025, 3, 7, 2, 0, 0, 0, 3 * 3600), "2025-03-06T23:00:00+00:00"},
    };
    // The third stamp is 02:00 at three hours east of UTC, which is 23:00 on the day before; that
    // UTC text is what the file holds and what the record gives back.
    for (const auto& [stamp, text] : stamps) {
        store.save_consumption(Consumption({.period = stamp}));
        EXPECT_EQ(raw.query("SELECT period FROM consumption_snapshots ORDER BY id DESC LIMIT 1"),
                  text);
        EXPECT_EQ(store.get_latest_consumption()->period().to_string(), text);
    }
    // The clock has not moved during the test, so the eight amounts and three stamps, eleven rows
    // in total, share one created_at, fraction included.
    EXPECT_EQ(raw.query("SELECT DISTINCT created_at FROM consumption_snapshots"),
              "2025-03-07T14:05:09.987654+00:00");
}

TEST_F(StorageTest, DatesAtTheEndOfTheCalendarAreReadOrRefusedByTheirText) {
    Storage store(db, clock.fn());
    RawDb raw(db);
    // Errors on stored data name the file and then the table, so the same bad date must produce
    // two different messages depending on which read met it.
    const std::string prefix = "Ошибка базы данных " + db.string() + ", таблица ";
    const struct {
        std::string text;
        // The second case is 18:00 UTC on the same day, still inside the calendar. Both readable
        // texts must come back as they were written, offset included, and not rewritten to UTC.
        std::string error;  // empty: read as it is
    } cases[] = {
        {"9999-12-31T23:59:59.999999+00:00", ""},
        {"9999-12-31T23:00:00+05:00", ""},
        // In UTC this is an hour into year 10000.
        {"9999-12-31T23:00:00-01:00", "Некорректная дата: '9999-12-31T23:00:00-01:00'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // at(0) below means the first row of the window, so the rows of earlier rounds have to go.
        // Consumption rows may stay, because that read takes the newest one.
        raw.exec("DELETE FROM history");
        // created_at is no date at all here, yet the first two cases expect the read to succeed:
        // the latest consumption must not depend on parsing that column.
        raw.exec(
            "INSERT INTO consumption_snapshots (created_at, period, amount_rub) VALUES ('x', '" +
            c.text + "', '1')");
        raw.exec("INSERT INTO history (timestamp, amount_rub) VALUES ('" + c.text + "', '1')");
        if (c.error.empty()) {
            EXPECT_EQ(store.get_latest_consumption()->period().to_string(), c.text);
            // The clock stands in 2025 and the window is one day, but a point in 9999 is returned:
            // the window has a lower bound and no upper one.
            EXPECT_EQ(store.get_history(1).at(0).timestamp().to_string(), c.text);
        } else {
            EXPECT_EQ(error_of([&] { store.get_latest_consumption(); }),
                      prefix + "consumption_snapshots: " + c.error);
            EXPECT_EQ(error_of([&] { store.get_history(1); }), prefix + "history: " + c.error);
        }
    }
}

TEST_F(StorageTest, FieldsThatAreNotStoredComeBackAsZero) {
    Storage store(db, clock.fn());
    store.save_consumption(Consumption({.input_tokens = 1,
                                        .output_tokens = 2,
                                        .cache_read_tokens = 3,
                                        .cache_write_tokens = 4,
                                        .period = Timestamp(2025, 3, 1),
                                        .amount_rub = Decimal::parse("2500.40"),
                                        .requests = 1500,
                                        .tokens_total = 20000}));
    store.save_metrics(Metrics({.input_tokens = 5,
                                .cache_write_tokens = 8,
                                .availability_pct = 99.87,
                                .avg_ttft_ms = 123.5,
                                .avg_latency_ms = 456.0,
                                .requests = 9}));
    const Consumption c = *store.get_latest_consumption();
    EXPECT_EQ(c.token_fields().cache_write_tokens, 4);
    EXPECT_EQ(c.input_tokens() + c.output_tokens() + c.cache_read_tokens(), 6);
    // No column exists for requests, tokens_total or the average latency, so the 1500, 20000 and
    // 456.0 given above are dropped on saving. A reader cannot tell this zero from a real one and
    // must not treat it as a measurement.
    EXPECT_EQ(c.requests(), 0);
    EXPECT_EQ(c.tokens_total(), 0);
    const Metrics m = *store.get_latest_metrics();
    // Comparing doubles with == is sound here, since a REAL column keeps the same eight-byte value
    // that was bound to it.
    EXPECT_EQ(m.availability_pct(), 99.87);
    EXPECT_EQ(m.avg_ttft_ms(), 123.5);
    EXPECT_EQ(m.input_tokens(), 5);
    EXPECT_EQ(m.cache_write_tokens(), 8);
    EXPECT_EQ(m.avg_latency_ms(), 0.0);
    EXPECT_EQ(m.requests(), 0);
}

TEST_F(StorageTest, HistoryKeepsOneRowPerTimestampWithTheLastValues) {
    Storage store(db, clock.fn());
    const Timestamp day(2025, 3, 7);
    store.save_history(point(day, "10.0", 1));
    // The same day again: the row is replaced as a whole, so the amount and the tokens both come
    // from this second point, and nothing is summed.
    store.save_history(point(day, "20.5", 2));
    const auto points = store.get_history();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].amount_rub().to_string(), "20.5");
    EXPECT_EQ(points[0].tokens().input_tokens(), 2);
}

TEST_F(StorageTest, LatestModelMetricsAreTheLastBatchSortedById) {
    Storage store(db, clock.fn());
    store.save_model_metrics({model("m-c", 1), model("m-a", 1), model("m-d", 1)});
    // The rows of a batch share one created_at, so the clock is moved to give the second batch a
    // time of its own. The count at the end shows this: five rows with two distinct times.
    clock.now = Timestamp(2025, 3, 7, 14, 6, 9);
    store.save_model_metrics({model("m-z", 2), model("m-b", 2)});
    store.save_model_metrics({});  // nothing to store, the last batch stays the last
    // The result must hold none of the first batch's models, although m-a would sort first, and
    // must be ordered by id although m-z was saved before m-b.
    const auto models = store.get_latest_model_metrics();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].model_id(), "m-b");
    EXPECT_EQ(models[0].model_name(), "m-b name");
    EXPECT_EQ(models[1].model_id(), "m-z");
    EXPECT_EQ(models[1].input_tokens(), 2);
    EXPECT_EQ(RawDb(db).query("SELECT count(DISTINCT created_at), count(*) FROM model_metrics"),
              "2|5");
}

TEST_F(StorageTest, TheLatestModelBatchIsReadInTheByteOrderOfItsIds) {
    Storage store(db, clock.fn());
    // The id `a` appears in the five older batches with 1 input token and in the last with 3, so
    // the token check below tells whether a row from an old batch slipped in under a current id.
    for (int minute = 0; minute < 5; ++minute) {
        clock.now = Timestamp(2025, 3, 7, 14, minute, 0);
        store.save_model_metrics({model("old-" + std::to_string(minute)), model("a", 1)});
    }
    clock.now = Timestamp(2025, 3, 7, 15, 0, 0);
    // Saved in the reverse of the order expected back. By first byte, Z is 0x5A, a is 0x61, z is
    // 0x7A and the Cyrillic letter starts with 0xD1 in UTF-8, which gives Z-model, a, z-model and
    // then the Cyrillic id.
    store.save_model_metrics(
        {model("я-модель", 3), model("z-model", 3), model("Z-model", 3), model("a", 3)});
    std::vector<std::string> ids;
    for (const ModelMetrics& m : store.get_latest_model_metrics()) {
        EXPECT_EQ(m.input_tokens(), 3) << m.model_id();
        ids.push_back(m.model_id());
    }
    // As SQLite orders text: byte by byte, so a Cyrillic id after every Latin one.
    EXPECT_EQ(ids, (std::vector<std::string>{"Z-model", "a", "z-model", "я-модель"}));
}

TEST_F(StorageTest, SnapshotWritesOnlyTheGivenParts) {
    Storage store(db, clock.fn());
    RawDb raw(db);
    // Counts the rows of the four tables in one line, in the order consumption, metrics, models,
    // history, so one comparison covers both what was written and what was not.
    const auto counts = [&] {
        return raw.query(
            "SELECT (SELECT count(*) FROM consumption_snapshots), (SELECT count(*) FROM "
            "metrics_snapshots), (SELECT count(*) FROM model_metrics), (SELECT count(*) FROM "
            "history)");
    };
    store.save_snapshot({.consumption = consumption("5")});
    EXPECT_EQ(counts(), "1|0|0|0");
    // A list of models that is present but empty counts as given and still adds no row; an absent
    // part and an empty list look the same in the file.
    store.save_snapshot({.metrics = Metrics(), .models = std::vector<ModelMetrics>{}});
    EXPECT_EQ(counts(), "1|1|0|0");
    store.save_snapshot({.consumption = consumption("6"),
                         .metrics = Metrics(),
                         .models = std::vector{model("a"), model("b")},
                         .history_point = point(Timestamp(2025, 3, 7), "6")});
    EXPECT_EQ(counts(), "2|2|2|1");

    std::stop_source stop;
    stop.request_stop();
    // The stop was requested before the call. The save has to end with Cancelled and leave the
    // counts as they were, not write first and report afterwards.
    EXPECT_THROW(store.save_snapshot({.consumption = consumption("7")}, stop.get_token()),
                 Cancelled);
    EXPECT_EQ(counts(), "2|2|2|1");
}

TEST_F(StorageTest, HistoryWindowEndsWithTodayAndCountsWholeDaysBack) {
    // A point at midnight UTC of each of the ten days up to 2025-03-07, and one tomorrow.
    Storage store(db, clock.fn());
    // Three points in February and eight in March, eleven in total. The one on March 8 lies after
    // each `now` used below.
    for (int day = 26; day <= 28; ++day) {
        store.save_history(point(Timestamp(2025, 2, day), "1"));
    }
    for (int day = 1; day <= 8; ++day) {
        store.save_history(point(Timestamp(2025, 3, day), "1"));
    }
    struct Case {
        Timestamp now;
        int days;
        std::size_t count;
        std::string first;
    };
    // The cutoff is `now` minus the days, to the microsecond, and a point exactly on it is
    // included. From March 7 14:05 seven days reach back to February 28 14:05, so that day's
    // midnight point is out and March 1 is first. From March 7 00:00 the cutoff is February 28
    // 00:00 and the point is in; one microsecond later it is out again. The +1 or +2 in a count
    // stands for points later than today.
    const std::vector<Case> cases = {
        {Timestamp(2025, 3, 7, 14, 5, 9, 987654), 7, 7 + 1, "2025-03-01T00:00:00+00:00"},
        {Timestamp(2025, 3, 7, 14, 5, 9, 987654), 30, 10 + 1, "2025-02-26T00:00:00+00:00"},
        {Timestamp(2025, 3, 7, 14, 5, 9, 987654), 1, 1 + 1, "2025-03-07T00:00:00+00:00"},
        // Exactly midnight: the point of the day exactly N days ago is on the cutoff.
        {Timestamp(2025, 3, 7), 7, 8 + 1, "2025-02-28T00:00:00+00:00"},
        {Timestamp(2025, 3, 7, 0, 0, 0, 1), 7, 7 + 1, "2025-03-01T00:00:00+00:00"},
        {Timestamp(2025, 3, 6, 23, 59, 59, 999999), 7, 7 + 2, "2025-02-28T00:00:00+00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now.to_string() + " days " + std::to_string(c.days));
        clock.now = c.now;
        const auto points = store.get_history(c.days);
        ASSERT_EQ(points.size(), c.count);
        EXPECT_EQ(points.front().timestamp().to_string(), c.first);
        EXPECT_EQ(points.back().timestamp().to_string(), "2025-03-08T00:00:00+00:00");
        // Strictly ascending, so neither a duplicate time nor an unsorted pair gets through.
        for (std::size_t i = 1; i < points.size(); ++i) {
            EXPECT_LT(points[i - 1].timestamp(), points[i].timestamp());
        }
    }
}

TEST_F(StorageTest, ClearCountsEveryRowAndIdsKeepGrowing) {
    Storage store(db, clock.fn());
    for (int i = 0; i < 3; ++i) {
        store.save_consumption(consumption("1"));
        store.save_metrics(Metrics());
    }
    store.save_model_metrics({model("a"), model("b"), model("c")});
    store.save_model_metrics({model("a"), model("b"), model("c")});
    store.save_history(point(Timestamp(2025, 3, 6), "1"));
    store.save_history(point(Timestamp(2025, 3, 7), "1"));
    // Three consumption rows, three metrics rows, two batches of three models and two history
    // points: 3 + 3 + 6 + 2 = 14.
    EXPECT_EQ(store.clear(), 14);
    EXPECT_EQ(store.clear(), 0);
    // Ids 1 to 3 were used before the clear. AUTOINCREMENT remembers the highest id even when the
    // table is empty, so this row gets 4; with a plain integer key it would get 1 again.
    store.save_consumption(consumption("2"));
    store.close();
    EXPECT_EQ(RawDb(db).query("SELECT id FROM consumption_snapshots"), "4");
    // A closed store answers with a StorageError that callers can catch, and does not reopen the
    // file on its own.
    EXPECT_THROW(store.get_history(), StorageError);
}

// A clear keeps a copy of everything it deleted, which SQLite opens as the store it was.
TEST_F(StorageTest, ClearWithBackupCopiesTheWholeStoreFirstAndReplacesAnOlderCopy) {
    Storage store(db, clock.fn());
    store.save_consumption(consumption("854.83", 7));
    store.save_model_metrics({model("a"), model("b")});
    store.save_history(point(Timestamp(2025, 3, 6), "1E-9", 42));
    // A copy cut short by a crash is swept away by the next one.
    std::ofstream(dir.path() / ".cache.db.bak.tmp-1-2") << "half a copy";

    const mode_t old_mask = ::umask(022);  // what SQLite would create a file with: 0644
    const ClearResult first = store.clear_with_backup();
    ::umask(old_mask);
    // One consumption row, two models and one history point. Only rows deleted from the store
    // count; the copy adds nothing to the figure.
    EXPECT_EQ(first.deleted, 4);
    EXPECT_EQ(first.backup, dir.path() / "cache.db.bak");
    EXPECT_EQ(store.backup_path(), first.backup);
    EXPECT_TRUE(store.get_history(30).empty());
    // The copy is readable and writable by its owner alone, although the umask set above would
    // have let a new file be readable by others. The mask with perms::all drops the special bits
    // from the comparison.
    EXPECT_EQ(fs::status(first.backup).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The full list of names proves three things at once: the half copy from before is gone, the
    // new copy was moved to its final name, and no side file of SQLite is left next to either.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"cache.db", "cache.db.bak"}));
    {
        RawDb copy(first.backup);
        EXPECT_EQ(copy.query("SELECT id, amount_rub, input_tokens FROM consumption_snapshots"),
                  "1|854.83|7");
        EXPECT_EQ(copy.query("SELECT model_id FROM model_metrics ORDER BY id"), "a\nb");
        EXPECT_EQ(copy.query("SELECT * FROM history"), "2025-03-06T00:00:00+00:00|1E-9|42|0|0|0");
    }
    // Opened as a store, the copy gives the same figures back.
    EXPECT_EQ(Storage(first.backup, clock.fn()).get_history(30).at(0).amount_rub().to_string(),
              "1E-9");

    // The next clear's copy replaces this one: the rows stored since, and only those.
    store.save_history(point(Timestamp(2025, 3, 7), "2"));
    // The first clear emptied the store, so this one deletes and copies just the point saved in
    // between; the older copy is replaced, not added to.
    EXPECT_EQ(store.clear_with_backup().deleted, 1);
    EXPECT_EQ(RawDb(first.backup).query("SELECT timestamp, amount_rub FROM history"),
              "2025-03-07T00:00:00+00:00|2");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"cache.db", "cache.db.bak"}));
}

// A copy that cannot be made deletes nothing and says why; so does a stop before it is done.
TEST_F(StorageTest, ClearWithBackupDeletesNothingWithoutACopy) {
    Storage store(db, clock.fn());
    store.save_consumption(consumption("1"));
    store.save_history(point(Timestamp(2025, 3, 6), "1"));
    fs::create_directory(dir.path() / "cache.db.bak");
    // The file inside makes it visible if the failing clear emptied or replaced the user's
    // directory; it is looked for again below.
    std::ofstream(dir.path() / "cache.db.bak" / "keep") << "the user's own";
    EXPECT_EQ(error_of([&] { store.clear_with_backup(); }),
              "Копия базы данных " + (dir.path() / "cache.db.bak").string() +
                  " не сохранена: это каталог");
    // The directory is still in the way at this point, and yet the result must be Cancelled and
    // not the error about the directory: a stop already requested is noticed first.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(store.clear_with_backup(stop.get_token()), Cancelled);

    EXPECT_EQ(store.get_history(30).size(), 1u);
    EXPECT_TRUE(store.get_latest_consumption().has_value());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"cache.db", "cache.db.bak"}));
    EXPECT_TRUE(fs::exists(dir.path() / "cache.db.bak" / "keep"));
    // The store still takes writes: the failed clear let go of its lock.
    store.save_history(point(Timestamp(2025, 3, 7), "1"));
    fs::remove_all(dir.path() / "cache.db.bak");
    // One consumption row and two history points, the ones that survived both failed attempts and
    // the one saved after them.
    EXPECT_EQ(store.clear_with_backup().deleted, 3);
}

// A disk with room for the store but not for its copy: the clear fails in the user's words,
// deletes nothing and leaves no part of the copy behind.
TEST_F(StorageTest, ClearWithBackupOnAFullDiskDeletesNothing) {
    if (const std::string why = test::mount_namespace_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // Carries the child's findings to the parent as text. The mount is visible only inside the
    // child, so the parent cannot look at the directory itself.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The disk is a tmpfs over the test's directory, seen by this process alone.
        ::close(report[0]);
        std::string out;
        // Order matters: the child first gets its own mount namespace, then marks the whole tree
        // private so that its mounts do not spread back to the parent, and only then covers the
        // directory with the small tmpfs.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
            out = std::string("mount: ") + std::strerror(errno);
        } else {
            try {
                Storage store(db, clock.fn());
                // About 160 KiB of rows: well over half the disk, well under all of it.
                std::vector<ModelMetrics> models;
                for (int i = 0; i < 100; ++i) {
                    models.push_back(ModelMetrics(
                        {.model_id = std::to_string(i), .model_name = std::string(1000, 'x')}));
                }
                // The whole load is saved as one batch, so the later line of 100 rows shows that
                // the failed clear removed none of it.
                store.save_model_metrics(models);
                try {
                    // The copy has to fit beside the original: about 160 KiB twice is 320 KiB on a
                    // disk of 256 KiB, so the copy fails part of the way through and not at its
                    // first byte.
                    store.clear_with_backup();
                    out += "cleared\n";
                } catch (const StorageError& e) {
                    out += std::string(e.what()) + "\n";
                }
                out += std::to_string(store.get_latest_model_metrics().size()) + " rows\n";
                // Listed after the failure, while the tmpfs is still mounted; a partial copy left
                // behind would add a name to the report.
                for (const std::string& name : names_in(dir.path())) {
                    out += name + "\n";
                }
            } catch (const std::exception& e) {
                out += std::string("unexpected: ") + e.what();
            }
        }
        const ssize_t written = ::write(report[1], out.data(), out.size());
        ::_exit(written == ssize_t(out.size()) ? 0 : 1);
    }
    ::close(report[1]);
    std::string out;
    char buffer[4096];
    // Reads to the end of the pipe before waiting for the child, so a long report could not block
    // the child on a full pipe. The end is seen only because the parent closed its own write end
    // above.
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, std::size_t(got));
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // One comparison covers the error text, the rows still held and the files left. A failed mount
    // or an unexpected exception in the child arrives as a different text and shows up here.
    EXPECT_EQ(out, "Копия базы данных " + (dir.path() / "cache.db.bak").string() +
                       " не сохранена: нет места на диске\n100 rows\ncache.db\n");
}

TEST_F(StorageTest, CleanupDropsWhatIsOlderThanTheCutoff) {
    Storage store(db, clock.fn());
    // The clock is set back to write snapshots that are already old, since created_at comes from
    // the clock and not from the caller.
    clock.now = Timestamp(2024, 9, 1);
    store.save_consumption(consumption("1"));
    store.save_metrics(Metrics());
    store.save_model_metrics({model("a"), model("b")});
    clock.now = Timestamp(2025, 3, 7, 12);
    store.save_consumption(consumption("2"));
    // Written while the clock stands in March 2025, but dated 2024: a history point is judged by
    // its own timestamp, not by when it was saved.
    store.save_history(point(Timestamp(2024, 9, 1), "1"));
    store.save_history(point(Timestamp(2025, 3, 7), "2"));
    // The old rows are one consumption, one metrics, two models and one history point. The second
    // call finds nothing older and returns 0.
    EXPECT_EQ(store.cleanup(), 5);
    EXPECT_EQ(store.cleanup(), 0);
    EXPECT_EQ(store.get_latest_consumption()->amount_rub().to_string(), "2");
    // A window of 365 days from March 7, 2025 would still include September 1, 2024, so a count of
    // one shows that the old point was deleted and is not just out of view.
    EXPECT_EQ(store.get_history(365).size(), 1u);
}

TEST_F(StorageTest, AMissingTableIsCreatedAndTheOthersKeepTheirRows) {
    for (const std::string table :
         {"consumption_snapshots", "metrics_snapshots", "model_metrics", "history"}) {
        SCOPED_TRACE(table);
        // Each round starts from a file of its own; otherwise the rows of the previous round would
        // still be there and hide a lost one.
        fs::remove(db);
        {
            Storage store(db, clock.fn());
            store.save_consumption(consumption("7.5"));
            store.save_history(point(Timestamp(2025, 3, 1), "2.25"));
        }
        // Drops one table while no store has the file open; the constructor on the next line is
        // what must bring it back.
        RawDb(db).exec("DROP TABLE " + table);
        Storage store(db, clock.fn());
        EXPECT_EQ(RawDb(db).query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                  "name = '" +
                                  table + "'"),
                  "1");
        const auto latest = store.get_latest_consumption();
        EXPECT_EQ(latest ? latest->amount_rub().to_string() : "(none)",
                  table == "consumption_snapshots" ? "(none)" : "7.5");
        // The window of 36500 days is wide enough for the point's age not to matter. Zero is
        // expected only when history was the dropped table, which comes back empty.
        EXPECT_EQ(store.get_history(36500).size(), table == "history" ? 0u : 1u);
    }
}

// The two contents are a text shorter than SQLite's 100-byte file header and one of 4096 bytes.
// Both must give the same message, and the bytes are compared afterwards because opening must not
// turn a foreign file into a database.
TEST_F(StorageTest, AFileThatIsNotADatabaseIsNamedAndLeftAlone) {
    for (const std::string& content :
         {std::string("just some notes, not a database\n"), std::string(4096, 'x')}) {
        { std::ofstream(db, std::ios::binary) << content; }
        const std::string error = error_of([&] { Storage store(db, clock.fn()); });
        EXPECT_EQ(error, "Не удалось открыть базу данных " + db.string() +
                             ": файл не является базой данных SQLite");
        std::stringstream after;
        after << std::ifstream(db, std::ios::binary).rdbuf();
        EXPECT_EQ(after.str(), content);
    }
}

TEST_F(StorageTest, AFileThatCannotBeOpenedSaysWhyInTheSystemsWords) {
    // A directory at the place of the file: the constructor has to name that reason and not a
    // general failure to open.
    fs::create_directories(db);
    EXPECT_EQ(error_of([&] { Storage store(db, clock.fn()); }),
              "Не удалось открыть базу данных " + db.string() + ": это каталог");
}

TEST_F(StorageTest, ATableOfAnotherLayoutIsUsedUnchangedAndNamedWhenItFails) {
    {
        RawDb raw(db);
        raw.exec("CREATE TABLE history (day TEXT PRIMARY KEY, cost REAL)");
        raw.exec("INSERT INTO history VALUES ('2025-03-07', 1.5)");
        // A layout that matches, but with rows no record can hold.
        raw.exec(
            "CREATE TABLE consumption_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "created_at TEXT NOT NULL, period TEXT NOT NULL, amount_rub TEXT NOT NULL, "
            "input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, "
            "cache_read_tokens INTEGER NOT NULL DEFAULT 0, cache_write_tokens INTEGER NOT NULL "
            "DEFAULT 0)");
        raw.exec(
            "INSERT INTO consumption_snapshots (created_at, period, amount_rub) VALUES "
            "('x', 'yesterday', '1')");
        raw.exec(
            "CREATE TABLE metrics_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "created_at TEXT NOT NULL, availability_pct REAL NOT NULL DEFAULT 100, "
            "avg_ttft_ms REAL NOT NULL DEFAULT 0, input_tokens INTEGER NOT NULL DEFAULT 0, "
            "output_tokens INTEGER NOT NULL DEFAULT 0, cache_read_tokens INTEGER NOT NULL "
            "DEFAULT 0, cache_write_tokens INTEGER NOT NULL DEFAULT 0)");
        // A REAL column keeps a text that does not read as a number as text.
        raw.exec("INSERT INTO metrics_snapshots (created_at, avg_ttft_ms) VALUES ('x', 'fast')");
    }
    // Opening succeeds although history has foreign columns and two tables hold unreadable rows.
    // Problems are reported by the call that meets them, which leaves the other tables usable.
    Storage store(db, clock.fn());
    const std::string prefix = "Ошибка базы данных " + db.string();
    struct Case {
        std::function<void()> call;
        std::string expected;
    };
    // The first two cases fail on the same missing column but in different words, because SQLite
    // names the table when an INSERT lists an unknown column and does not when a SELECT uses one.
    // The other two show a value that cannot be converted: a period that is no date and a text in
    // a column of numbers.
    const std::vector<Case> cases = {
        {[&] { store.save_history(point(Timestamp(2025, 3, 7), "1")); },
         prefix + ", таблица history: структура базы данных не подходит (в таблице history "
                  "нет столбца timestamp)"},
        {[&] { store.get_history(); },
         prefix + ", таблица history: структура базы данных не подходит (нет столбца "
                  "timestamp)"},
        {[&] { store.get_latest_consumption(); },
         prefix + ", таблица consumption_snapshots: Некорректная дата: 'yesterday'"},
        {[&] { store.get_latest_metrics(); },
         prefix + ", таблица metrics_snapshots: avg_ttft_ms: ожидалось число"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.call), c.expected);
    }
    RawDb raw(db);
    // The stored CREATE statement is still the foreign one word for word, so neither the opening
    // nor the failed save altered the table.
    EXPECT_EQ(raw.query("SELECT sql FROM sqlite_master WHERE name = 'history'"),
              "CREATE TABLE history (day TEXT PRIMARY KEY, cost REAL)");
    store.save_model_metrics({model("m1")});  // the tables it created itself work
    EXPECT_EQ(raw.count("model_metrics"), 1);
}

TEST_F(StorageTest, ConcurrentClearNeverSplitsASnapshot) {
    Storage store(db, clock.fn());
    constexpr int SNAPSHOTS = 40;
    std::vector<std::int64_t> cleared;
    // The writer and the clearing loop share one Storage object from two threads, so this also
    // relies on the store keeping its own calls apart.
    std::thread writer([&] {
        for (int i = 0; i < SNAPSHOTS; ++i) {
            // One snapshot is five rows: a consumption, a metrics, two models and a history point.
            // The point's time moves on by a day each round; a repeated time would replace a row
            // and break the count of five.
            store.save_snapshot(
                {.consumption = consumption("1"),
                 .metrics = Metrics(),
                 .models = std::vector{model("a"), model("b")},
                 .history_point = point(Timestamp::from_sys(SysMicros{} + i * 24h), "1")});
        }
    });
    for (int i = 0; i < SNAPSHOTS; ++i) {
        cleared.push_back(store.clear());
    }
    writer.join();
    // Picks up what was written after the last clear of the loop, so that the total can be
    // compared exactly.
    cleared.push_back(store.clear());
    std::int64_t total = 0;
    for (const std::int64_t n : cleared) {
        // A clear may find none, one or several whole snapshots, so its count is 0, 5, 10 and so
        // on. Any remainder means it ran between two inserts of the same snapshot.
        EXPECT_EQ(n % 5, 0) << "a clear landed inside a snapshot";
        total += n;
    }
    EXPECT_EQ(total, SNAPSHOTS * 5);
}

TEST_F(StorageTest, AnotherProcessWritesWhileThisOneReadsAndExports) {
    { Storage create(db, clock.fn()); }
    constexpr int ROWS = 60;
    // The store that created the tables is already closed here. A SQLite connection must not be
    // carried across a fork, so the child and the parent each open theirs afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            Storage store(db);
            for (int i = 0; i < ROWS; ++i) {
                store.save_snapshot({.consumption = consumption(std::to_string(i)),
                                     .history_point = point(Timestamp::now_utc(), "1")});
            }
        } catch (...) {
            status = 1;
        }
        ::_exit(status);
    }
    Storage store(db);
    std::string failure;
    int status = 0;
    pid_t done = 0;
    // With WNOHANG waitpid gives 0 while the child runs, so the parent keeps reading and exporting
    // for as long as there is a writer to collide with. The loop ends when the child exits or a
    // read fails.
    while (failure.empty() && (done = ::waitpid(child, &status, WNOHANG)) == 0) {
        try {
            store.get_latest_consumption();
            export_json(store, dir.path() / "history.json");
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // True when a read failed while the child was still writing, or failed before the next poll;
    // the child is then waited for here, so that its status is real and no process is left behind.
    if (done == 0) {
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(RawDb(db).count("consumption_snapshots"), ROWS);
    // The amounts are the loop's counter, so the newest row must hold 59 after 60 snapshots.
    EXPECT_EQ(store.get_latest_consumption()->amount_rub().to_string(), std::to_string(ROWS - 1));
}

TEST_F(StorageTest, AnExportIsTheStoredPointsLaidOutAndNothingWhenARowIsUnreadable) {
    const auto file_text = [](const fs::path& path) {
        std::stringstream text;
        text << std::ifstream(path, std::ios::binary).rdbuf();
        return text.str();
    };
    Storage store(db, clock.fn());
    // Longer figures than a usual point's: the text outgrows the room reserved for it.
    std::string rows;
    // Four hundred days from February 1, 2024 end on March 6, 2025, just before the clock. The
    // amounts have up to 31 digits, and 9e18 plus the day stays below the 64-bit maximum of about
    // 9.22e18.
    for (int day = 0; day < 400; ++day) {
        const Timestamp at = Timestamp::from_sys(Timestamp(2024, 2, 1).to_sys() + day * 24h);
        // Builds one VALUES list for a single INSERT: the first row opens it and later rows are
        // joined with a comma.
        rows += (rows.empty() ? "('" : ", ('") + at.to_string() + "', '" + std::to_string(day) +
                "123456789012345678.0123456789', " +
                std::to_string(9'000'000'000'000'000'000 + day) + ", 0, 0, " + std::to_string(day) +
                ")";
    }
    RawDb(db).exec("INSERT INTO history VALUES " + rows);
    const std::vector<HistoryPoint> points = store.get_history(EXPORT_DAYS);
    ASSERT_EQ(points.size(), 400u);
    export_json(store, dir.path() / "history.json");
    export_csv(store, dir.path() / "history.csv");
    // The file must equal, byte for byte, what history_json makes of the points read in one go,
    // whatever way the export took to write it.
    EXPECT_EQ(file_text(dir.path() / "history.json"), history_json(points));
    EXPECT_EQ(file_text(dir.path() / "history.csv"), history_csv(points));

    // Spoils one row, the 122nd of the 400, so the export meets it after many good rows and not at
    // the start.
    RawDb(db).exec("UPDATE history SET amount_rub = 'x' WHERE timestamp LIKE '2024-06-01%'");
    const std::string error = error_of([&] { export_json(store, dir.path() / "new.json"); });
    EXPECT_NE(error.find("history"), std::string::npos) << error;
    // A failed export must not leave a file with the first part of the data under the name the
    // user asked for.
    EXPECT_FALSE(fs::exists(dir.path() / "new.json"));
}

TEST_F(StorageTest, AWriterKilledMidWayLeavesEveryCommittedRow) {
    { Storage create(db); }
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(acks[0]);
        Storage store(db);
        // The number is sent only after save_snapshot has returned, so having read n in the parent
        // means that n snapshots were reported as saved.
        for (std::int32_t n = 1;; ++n) {
            store.save_snapshot({.consumption = consumption("1.5"),
                                 .models = std::vector{model("a"), model("b"), model("c")}});
            if (::write(acks[1], &n, sizeof n) != sizeof n) {
                ::_exit(1);
            }
        }
    }
    ::close(acks[1]);
    std::int32_t committed = 0;
    // The condition does the work and the body is empty. It lets thirty snapshots through so that
    // the kill lands in the middle of steady writing, and stops reading as soon as the count is
    // reached.
    while (committed < 30 && ::read(acks[0], &committed, sizeof committed) == sizeof committed) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Numbers sent before the kill are still in the pipe after the child's death. They are read up
    // to the last one, because the check needs the highest number acknowledged, not the thirtieth.
    for (std::int32_t n = 0; ::read(acks[0], &n, sizeof n) == sizeof n;) {
        committed = n;
    }
    ::close(acks[0]);

    Storage store(db);
    RawDb raw(db);
    EXPECT_EQ(raw.query("PRAGMA integrity_check"), "ok");
    const std::int64_t rows = raw.count("consumption_snapshots");
    // The last consumption row may have committed just before the kill, unacknowledged;
    // a model batch is there whole or not at all.
    EXPECT_GE(rows, committed);
    // The child may have been killed between a commit and its message, which allows one row more
    // than was acknowledged, but never two.
    EXPECT_LE(rows, committed + 1);
    EXPECT_EQ(raw.count("model_metrics") % 3, 0);
    EXPECT_GE(raw.count("model_metrics"), committed * 3);
    // The killed process must not leave the file locked or unfinished: a new write has to succeed
    // and be seen by the other connection.
    store.save_consumption(consumption("2"));
    EXPECT_EQ(raw.count("consumption_snapshots"), rows + 1);
}

TEST_F(StorageTest, TwoProcessesCreatingTheTablesAtOnceBothSucceed) {
    // Two commands started together on a fresh data directory: the second one to create
    // the tables waits for the first instead of failing at once.
    constexpr int ROUNDS = 15;  // four rounds in five failed when the second did not wait
    int failed = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // A new directory each round, since the race exists only while neither the directory nor
        // the tables are there.
        const fs::path fresh = dir.path() / std::to_string(round) / "cache.db";
        // A starting gate. Both children block in read on an empty pipe until the last write end
        // is closed; then both reads return at once. Each child closes its inherited write end
        // first, or its own copy would keep the gate shut.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(gate[1]);
                char go = 0;
                [[maybe_unused]] const auto ignored = ::read(gate[0], &go, 1);  // both at once
                try {
                    Storage store(fresh);
                    // A read after the constructor, so that a child which got past the creation
                    // but found no table also counts as failed.
                    store.get_history();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                    ::_exit(1);
                }
                ::_exit(0);
            }
            children.push_back(child);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (const pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
            // Counts a child that exited with an error as well as one ended by a signal; the total
            // is over both children of the fifteen rounds.
            failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
    }
    EXPECT_EQ(failed, 0) << "of " << 2 * ROUNDS << " processes";
}

TEST_F(StorageTest, WaitsForALockHeldElsewhereAndInterruptEndsTheWait) {
    EXPECT_EQ(program_lock_wait().timeout, 5000ms) << "the program's wait for a lock";
    RawDb other(db);
    {
        // Held longer than the wait: the error says so in the user's words, once the whole
        // wait (and no more than a moment beyond it) is over.
        test::LockWaits waits;
        // Opened before the other connection takes its lock, so that the wait measured below
        // belongs to the save and not to the opening.
        Storage brief(db, clock.fn(), {.timeout = 300ms, .on_wait = waits.observer()});
        other.exec("BEGIN EXCLUSIVE");
        const auto waited_from = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of([&] { brief.save_history(point(Timestamp(2025, 3, 7), "1")); }),
                  "Ошибка базы данных " + db.string() +
                      ", таблица history: база данных занята другим процессом");
        const auto waited = std::chrono::steady_clock::now() - waited_from;
        // Ten milliseconds less than the timeout leave room for the rounding of sleeps and clocks;
        // the upper limit of 3 s stays clearly below the program's own 5 s, so the two timeouts
        // cannot be confused.
        EXPECT_GE(waited, 290ms);
        EXPECT_LT(waited, 3s) << "the store's own wait, not the program's";
        EXPECT_GE(waits.count(), 1);
        other.exec("COMMIT");
    }

    test::LockWaits waits;
    Storage store(db, clock.fn(), {.on_wait = waits.observer()});
    // The store outwaits a lock released while it waits.
    other.exec("BEGIN EXCLUSIVE");
    // The lock is released only after the store has been seen waiting for it. Releasing after a
    // fixed pause could come too early, and the save would then succeed without having waited.
    std::thread release([&] {
        if (waits.reached(1)) {
            other.exec("COMMIT");
        }
    });
    store.save_history(point(Timestamp(2025, 3, 7), "1"));
    release.join();
    EXPECT_EQ(store.get_history().size(), 1u);

    // Quitting ends a wait under way at once.
    other.exec("BEGIN EXCLUSIVE");
    // The observer has already counted the waits of the save above, so the next step waits for one
    // more than that; otherwise it would interrupt before get_history had begun to wait.
    const int before = waits.count();
    std::chrono::steady_clock::time_point interrupted;
    std::thread quit([&] {
        waits.reached(before + 1);
        interrupted = std::chrono::steady_clock::now();
        store.interrupt();
    });
    EXPECT_THROW(store.get_history(), Cancelled);
    // Taken before join, so the time the other thread needs to finish is not added. `interrupted`
    // is read only after join, which makes the read safe from the thread that wrote it.
    const auto ended = std::chrono::steady_clock::now();
    quit.join();
    EXPECT_LT(ended - interrupted, 3s);  // not the whole busy wait
    other.exec("COMMIT");
    // The lock is free by now, so this Cancelled comes from the interrupt alone: it holds for
    // later calls on the store too, not just for the wait it ended.
    EXPECT_THROW(store.save_consumption(consumption("1")), Cancelled);
}

}  // namespace
}  // namespace korvanta

namespace korvanta {
namespace {

// A snapshot every `step` from `from` until before `to`, each with `models` model rows.
void write_snapshots(Storage& store, FakeClock& clock, Timestamp from, Timestamp to,
                     std::chrono::minutes step, int models) {
    // Built once and written with each snapshot. With zero models the list stays empty and the
    // snapshot adds no model row, which tests of two tables use.
    std::vector<ModelMetrics> batch;
    for (int i = 0; i < models; ++i) {
        batch.push_back(model("m" + std::to_string(i)));
    }
    // The loop moves the test's clock, because that is where created_at comes from. It leaves the
    // clock at the first step not before `to`, so callers set their own time before going on.
    for (clock.now = from; clock.now < to;
         clock.now = Timestamp::from_sys(clock.now.to_sys() + step)) {
        // The amount is the day of the month cut from the date, 2025-03-10 giving 10, so a test
        // can tell from the amount which day a surviving row is from.
        store.save_snapshot({.consumption = consumption(clock.now.date_string().substr(8)),
                             .metrics = Metrics(),
                             .models = batch});
    }
}

TEST_F(StorageTest, PruneKeepsTheWindowTheLatestSnapshotAndEveryHistoryPoint) {
    Storage store(db, clock.fn());
    // Ten days of snapshots, two a day, with two models each; a history point a day.
    write_snapshots(store, clock, Timestamp(2025, 3, 1), Timestamp(2025, 3, 11),
                    std::chrono::minutes(720), 2);
    for (int day = 1; day <= 10; ++day) {
        store.save_history(point(Timestamp(2025, 3, day), "1", 5));
    }

    clock.now = Timestamp(2025, 3, 11, 6);
    const PruneResult pruned = store.prune_snapshots(3);
    // Written before 2025-03-08T06:00: March 1 to 7 and the night of the 8th, 15 snapshots.
    EXPECT_TRUE(pruned.finished);
    // Four rows a snapshot: consumption, metrics and two models, so 60 in all. The snapshots lie
    // twelve hours apart, so the thinning to one an hour finds nothing to take on top.
    EXPECT_EQ(pruned.deleted, 15 * 4);
    RawDb raw(db);
    EXPECT_EQ(raw.query("SELECT min(created_at) FROM consumption_snapshots"),
              "2025-03-08T12:00:00+00:00");
    EXPECT_EQ(raw.count("metrics_snapshots"), 5);
    EXPECT_EQ(raw.count("model_metrics"), 10);
    EXPECT_EQ(raw.count("history"), 10);
    EXPECT_EQ(store.prune_snapshots(3).deleted, 0);

    // Months later, with nothing written since: the last snapshot and batch stay.
    clock.now = Timestamp(2025, 7, 1);
    // All five remaining snapshots are older than 30 days, but the newest is exempt, so four go
    // with four rows each. Without the exemption the program would have no latest figures to show
    // after a long break.
    EXPECT_EQ(store.prune_snapshots(30).deleted, 4 * 4);
    EXPECT_EQ(raw.count("consumption_snapshots"), 1);
    EXPECT_EQ(raw.count("metrics_snapshots"), 1);
    EXPECT_EQ(raw.query("SELECT count(*), min(created_at) FROM model_metrics"),
              "2|2025-03-10T12:00:00+00:00");
    EXPECT_EQ(store.get_latest_consumption()->amount_rub().to_string(), "10");
    EXPECT_EQ(store.get_latest_model_metrics().size(), 2u);
    EXPECT_EQ(raw.count("history"), 10);
}

// A refresh a minute from 2025-03-01 00:00 to 2025-03-04 00:29 UTC, two models each, and a
// history point a day, written straight into the file.
void write_minutes(const fs::path& db) {
    RawDb raw(db);
    // n runs from 0 to 4349: three days are 4320 minutes, and 29 more end at 00:29 on March 4. A
    // WITH clause belongs to a single statement, so this text is put in front of each INSERT.
    const std::string minutes =
        "WITH RECURSIVE m(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM m WHERE n < 4349) ";
    // Gives the same text form that the store writes, with T and +00:00, because times in the file
    // are compared as text.
    const std::string at =
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2025-03-01', '+' || n || ' minutes')";
    // The amounts are the minute numbers, so the last row is 4349. The model rows are ordered by
    // time before they are inserted, so their ids rise with time and the two rows of a minute sit
    // together, as in saved batches.
    ASSERT_TRUE(raw.exec("BEGIN; " + minutes +
                         "INSERT INTO consumption_snapshots (created_at, period, amount_rub) "
                         "SELECT " +
                         at + ", '2025-03-01T00:00:00+00:00', n FROM m; " + minutes +
                         "INSERT INTO metrics_snapshots (created_at) SELECT " + at + " FROM m; " +
                         minutes + "INSERT INTO model_metrics (created_at, model_id) SELECT " + at +
                         ", 'a' FROM m UNION ALL SELECT " + at + ", 'b' FROM m ORDER BY 1, 2; " +
                         "INSERT INTO history (timestamp, amount_rub) VALUES "
                         "('2025-03-01T00:00:00+00:00', '1'), ('2025-03-02T00:00:00+00:00', '2'), "
                         "('2025-03-03T00:00:00+00:00', '3'); COMMIT"));
}

TEST_F(StorageTest, PastADaySnapshotsAreThinnedToTheLastOfEachHour) {
    { Storage created(db, clock.fn()); }
    write_minutes(db);
    Storage store(db, clock.fn());
    RawDb raw(db);
    // Sums up the rows before March 3: their number, the number of different hours (the first 13
    // characters, as in 2025-03-01T05) and the smallest and largest minute and second (five
    // characters from the 15th).
    const auto older = [&](const std::string& table) {
        return raw.query(
            "SELECT count(*), count(DISTINCT substr(created_at, 1, 13)), "
            "min(substr(created_at, 15, 5)), max(substr(created_at, 15, 5)) FROM " +
            table + " WHERE created_at < '2025-03-03T00:00'");
    };
    const auto younger = [&](const std::string& table) {
        return raw.query("SELECT count(*) FROM " + table +
                         " WHERE created_at >= '2025-03-03T00:00'");
    };

    // Keeping everything thins nothing.
    clock.now = Timestamp(2025, 3, 4, 0, 30);
    // Zero days means no limit, not a limit of nothing: neither the deletion by age nor the
    // thinning may run.
    EXPECT_EQ(store.prune_snapshots(0).deleted, 0);
    EXPECT_EQ(raw.count("model_metrics"), 2 * 4350);

    // A day earlier a clean-up thinned the day before that; a stopped one thinned nothing.
    clock.now = Timestamp(2025, 3, 3, 0, 30);
    std::stop_source stopped;
    stopped.request_stop();
    // Here a stop shows as Cancelled, while a prune by age stopped in the same way returns an
    // unfinished result. A caller has to be ready for both.
    EXPECT_THROW(store.prune_snapshots(30, stopped.get_token()), Cancelled);
    EXPECT_EQ(raw.count("consumption_snapshots"), 4350);
    // From March 3 00:30 a day back falls into the first hour of March 2, and that hour is left
    // whole. So the 24 hours of March 1 are thinned, each losing 59 of its 60 minutes with four
    // rows a minute: 24 * 59 * 4 = 5664.
    EXPECT_EQ(store.prune_snapshots(30).deleted, 3 * 24 * 59 + 24 * 59);

    clock.now = Timestamp(2025, 3, 4, 0, 30);
    const PruneResult pruned = store.prune_snapshots(30);
    EXPECT_TRUE(pruned.finished);
    // The same amount again: March 1 was done by the earlier run, so only the 24 hours of March 2
    // are left to thin.
    EXPECT_EQ(pruned.deleted, 4 * 24 * 59);
    // Older than the hour a day back: the last minute of each hour, its model batch whole.
    EXPECT_EQ(older("consumption_snapshots"), "48|48|59:00|59:00");
    EXPECT_EQ(older("metrics_snapshots"), "48|48|59:00|59:00");
    EXPECT_EQ(older("model_metrics"), "96|48|59:00|59:00");
    // The last day whole, the latest among it.
    EXPECT_EQ(younger("consumption_snapshots"), "1470");
    EXPECT_EQ(younger("model_metrics"), "2940");
    EXPECT_EQ(store.get_latest_consumption()->amount_rub().to_string(), "4349");
    EXPECT_EQ(store.get_latest_model_metrics().size(), 2u);
    EXPECT_EQ(raw.count("history"), 3);
    // Thinned once, thinned for good: the next day's run finds nothing to do.
    EXPECT_EQ(store.prune_snapshots(30).deleted, 0);
    // The id search over the gaps still lands on the snapshot an hour back.
    const auto near = store.consumption_near(Timestamp(2025, 3, 2, 12, 30));
    // Around 12:30 only 11:59 and 12:59 are left, 31 and 29 minutes away, so the later one is the
    // nearest.
    ASSERT_TRUE(near);
    EXPECT_EQ(near->created_at, Timestamp(2025, 3, 2, 12, 59));
}

TEST_F(StorageTest, AThinningStoppedMidWayLeavesWholeHoursAndTheNextRunFinishes) {
    { Storage created(db, clock.fn()); }
    write_minutes(db);
    Storage store(db, clock.fn());
    clock.now = Timestamp(2025, 3, 4, 0, 30);
    std::stop_source stop;
    // Short holds: many batches, with a pause after each where the stop comes in.
    auto run = std::async(std::launch::async, [&] {
        // The third argument limits how long a batch may hold the lock. At 1 ms the work falls
        // into many small batches, which gives the stop a place to come in.
        return store.prune_snapshots(30, stop.get_token(), std::chrono::milliseconds(1));
    });
    RawDb raw(db);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until another connection sees the first deletion, so the stop arrives in the middle of
    // the work. The deadline keeps a clean-up that deletes nothing from hanging the test.
    while (raw.count("consumption_snapshots") == 4350 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop.request_stop();
    // The stop can be noticed between two batches, giving an unfinished result, or inside one,
    // giving Cancelled through get(). Which of them happens is a matter of timing, and both are
    // right.
    try {
        EXPECT_FALSE(run.get().finished);
    } catch (const Cancelled&) {
        // stopped inside a batch: that batch is rolled back whole
    }
    // Whatever was done is whole: every older hour keeps its last minute, its batch with both
    // models, and the last day and the history are as they were.
    EXPECT_EQ(raw.query("SELECT count(DISTINCT substr(created_at, 1, 13)) FROM "
                        "consumption_snapshots WHERE created_at < '2025-03-03T00:00' AND "
                        "substr(created_at, 15, 2) = '59'"),
              "48");
    // Lists the times whose model batch does not have exactly two rows; none may exist, since a
    // batch is kept or deleted as a whole.
    EXPECT_EQ(raw.query("SELECT count(*) FROM (SELECT created_at FROM model_metrics GROUP BY "
                        "created_at HAVING count(*) <> 2)"),
              "0");
    EXPECT_EQ(raw.count("history"), 3);
    EXPECT_EQ(store.get_latest_model_metrics().size(), 2u);

    const PruneResult next = store.prune_snapshots(30);
    EXPECT_TRUE(next.finished);
    // The outcome equals that of an undisturbed run: 48 older hours with one snapshot each and the
    // 1470 of the last day. How far the stopped run got makes no difference.
    EXPECT_EQ(raw.count("consumption_snapshots"), 48 + 1470);
    EXPECT_EQ(raw.count("metrics_snapshots"), 48 + 1470);
    EXPECT_EQ(raw.count("model_metrics"), 2 * (48 + 1470));
}

TEST_F(StorageTest, PruneStopsBetweenBatchesWhenAskedTo) {
    Storage store(db, clock.fn());
    write_snapshots(store, clock, Timestamp(2025, 1, 1), Timestamp(2025, 1, 3),
                    std::chrono::minutes(60), 0);
    clock.now = Timestamp(2025, 3, 1);
    std::stop_source stop;
    stop.request_stop();
    // The stop is already requested, so no batch is begun. The deletion by age reports this as an
    // unfinished result with a count of zero, without throwing.
    const PruneResult pruned = store.prune_snapshots(1, stop.get_token());
    EXPECT_FALSE(pruned.finished);
    EXPECT_EQ(pruned.deleted, 0);
    // Two days of hourly snapshots in two tables are 96 rows; the latest row of each table stays,
    // which leaves 94.
    EXPECT_EQ(store.prune_snapshots(1).deleted, 2 * 24 * 2 - 2);
}

TEST_F(StorageTest, DayStateAndTheSnapshotNearestToAMoment) {
    Storage store(db, clock.fn());
    const Timestamp now(2025, 3, 7, 14);
    EXPECT_FALSE(store.day_state(now, 89).snapshot_today);
    EXPECT_FALSE(store.consumption_near(now).has_value());

    // Steps of seven minutes from 22:00 put the last snapshot at 23:59; the next would be 00:06,
    // past the end. So the evening ends one minute short of the day that is asked about.
    write_snapshots(store, clock, Timestamp(2025, 3, 6, 22), Timestamp(2025, 3, 7, 0, 1),
                    std::chrono::minutes(7), 0);
    EXPECT_FALSE(store.day_state(now, 89).snapshot_today);  // the last one is from 23:59
    clock.now = Timestamp(2025, 3, 7, 0, 0, 0, 1);
    store.save_consumption(consumption("9"));
    // The day begins at midnight UTC, and a snapshot one microsecond into it is enough.
    EXPECT_TRUE(store.day_state(now, 89).snapshot_today);

    for (int day : {1, 5, 6}) {
        store.save_history(point(Timestamp(2025, 3, day), "1"));
    }
    store.save_history(point(Timestamp(2024, 12, 7), "1"));  // 90 days back: outside
    store.save_history(point(Timestamp(2024, 12, 8), "1"));  // 89 days back: inside
    store.save_history(point(Timestamp(2025, 3, 7), "1"));   // today: not a past day
    // Counted are March 1, 5 and 6 and December 8. The limit is taken from the `now` passed in,
    // and today's point is left out because the figure is about days that are over.
    EXPECT_EQ(store.day_state(now, 89).past_days_held, 4);

    // Snapshots at 22:00, 22:07, … 22:56, 23:03, 23:10, … 23:59.
    const auto near = store.consumption_near(Timestamp(2025, 3, 6, 23));
    // The nearer neighbour wins on either side. At 23:00 it is 23:03 (3 minutes) over 22:56 (4
    // minutes); at 22:59:29 it is 22:56, by 3:29 against 3:31. A moment before the first or after
    // the last snapshot gets that end of the series.
    ASSERT_TRUE(near.has_value());
    EXPECT_EQ(near->created_at, Timestamp(2025, 3, 6, 23, 3));
    EXPECT_EQ(store.consumption_near(Timestamp(2025, 3, 6, 23, 7))->created_at,
              Timestamp(2025, 3, 6, 23, 10));
    EXPECT_EQ(store.consumption_near(Timestamp(2025, 3, 6, 22, 59, 29))->created_at,
              Timestamp(2025, 3, 6, 22, 56));
    EXPECT_EQ(store.consumption_near(Timestamp(2020, 1, 1))->created_at, Timestamp(2025, 3, 6, 22));
    EXPECT_EQ(store.consumption_near(Timestamp(2030, 1, 1))->consumption.amount_rub().to_string(),
              "9");
}

// A command's reads of the stored figures are one read transaction: another process's write
// cannot land between them, and once the reading ends the file is everyone's again, this
// store's own writes included, however the reading ended.
TEST_F(StorageTest, ReadsInOneReadingSeeOneStateOfTheFile) {
    Storage store(db, clock.fn());
    store.save_consumption(consumption("1"));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);  // no busy wait: refused at once
    const auto insert = [&](const std::string& amount) {
        return sqlite3_exec(other,
                            ("INSERT INTO consumption_snapshots (created_at, period, amount_rub) "
                             "VALUES ('2025-03-07T14:06:00Z', '2025-03-01T00:00:00Z', '" +
                             amount + "')")
                                .c_str(),
                            nullptr, nullptr, nullptr);
    };
    {
        // The reading lasts as long as this object. Both reads below happen inside it, with the
        // other connection's insert tried in between.
        const Storage::Reading reading(store);
        EXPECT_EQ(store.get_latest_consumption()->amount_rub().to_string(), "1");
        const int rc = insert("2");
        // The result code is shown but not checked here. That the insert of 2 was refused follows
        // from the list of amounts at the end, where it is missing.
        EXPECT_EQ(store.get_latest_consumption()->amount_rub().to_string(), "1") << rc;
        EXPECT_TRUE(store.get_latest_model_metrics().empty());
    }
    EXPECT_EQ(insert("3"), SQLITE_OK) << sqlite3_errmsg(other);
    EXPECT_EQ(store.get_latest_consumption()->amount_rub().to_string(), "3");

    try {
        // The exception leaves the block while the reading is open, so only the destructor can end
        // it. Were it left open, the save or the foreign insert below would fail.
        const Storage::Reading reading(store);
        store.get_latest_consumption();
        throw std::runtime_error("a read that failed");
    } catch (const std::runtime_error&) {
    }
    store.save_consumption(consumption("4"));
    EXPECT_EQ(insert("5"), SQLITE_OK) << sqlite3_errmsg(other);
    EXPECT_EQ(RawDb(db).query("SELECT amount_rub FROM consumption_snapshots ORDER BY id"),
              "1\n3\n4\n5");
    sqlite3_close(other);
}

// Runs `call` on a thread of its own. A call that has not returned after `limit` is asked
// to stop and, when it goes on all the same, fails the test and ends the process: a search
// that loops forever must fail the run, not hang it.
void finishes_within(std::chrono::seconds limit, const std::function<void(std::stop_token)>& call) {
    std::stop_source stop;
    // The packaged_task keeps an exception thrown by `call` and hands it over through the future.
    // Capturing by reference is fine because the thread is joined, or the process ended, before
    // this function returns.
    std::packaged_task<void()> task([&] { call(stop.get_token()); });
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(limit) == std::future_status::timeout) {
        stop.request_stop();
        if (done.wait_for(2s) == std::future_status::timeout) {
            std::fprintf(stderr, "still running after %lld s, and deaf to a stop\n",
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            // Ends the process without destructors. Leaving normally is impossible here: joining
            // would hang on the loop, and destroying a thread that is still joinable calls
            // std::terminate. The message is flushed first because _Exit need not do so.
            std::_Exit(1);
        }
        ADD_FAILURE() << "still running after " << limit.count() << " s; ended by a stop";
    }
    // join comes before get: if get rethrew the call's exception while the thread was still
    // joinable, its destructor would end the whole test program.
    worker.join();
    done.get();
}

// Snapshots a minute apart, ids 1 to 120 at minutes 0 to 119, with runs of them deleted as
// another tool or a thinning would: the nearest snapshot and the clean-up's cut are found
// across any gap.
TEST_F(StorageTest, TheSearchAlongTheIdsCrossesGapsAnywhere) {
    const Timestamp start(2025, 3, 7, 10);
    // Takes fractions of a minute, so a target may lie between two snapshots: 59.4 is 59 minutes
    // and 24 seconds.
    const auto minute = [&](double m) {
        return Timestamp::from_sys(start.to_sys() +
                                   std::chrono::microseconds(std::int64_t(m * 60'000'000)));
    };
    struct Case {
        const char* gap;
        std::string deleted;  // the minutes deleted, as an SQL condition on m = id - 1
        double target;        // the moment searched, in minutes
        int nearest;          // the minute of the snapshot expected
    };
    // In the gap from 50 to 69 the neighbours are 49 and 70. Target 60 is 11 minutes from one and
    // 10 from the other, so 70; target 52 is 3 and 18 away, so 49. The condition 0 is false for
    // each row and deletes nothing.
    const std::vector<Case> cases = {
        {"none", "0", 60, 60},
        {"none, between two", "0", 59.4, 59},
        {"at the start", "m < 20", 5, 20},
        {"at the start, after it", "m < 20", 25, 25},
        {"around the target", "m BETWEEN 50 AND 69", 60, 70},
        {"around the target, nearer its start", "m BETWEEN 50 AND 69", 52, 49},
        {"around the target, at its edge", "m BETWEEN 50 AND 69", 70, 70},
        {"at the end", "m BETWEEN 100 AND 118", 110, 119},
        {"at the end, past the last", "m BETWEEN 100 AND 118", 130, 119},
        {"all but one", "m <> 37", 90, 37},
        {"all but one, before it", "m <> 37", 1, 37},
        {"all but the first", "m <> 0", 60, 0},
        {"all but the last", "m <> 119", 60, 119},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap + std::string(", target ") + std::to_string(c.target));
        // A new file for each case, so the ids start at 1 again and the minute is the id less one.
        fs::remove(db);
        Storage store(db, clock.fn());
        RawDb raw(db);
        raw.exec("BEGIN");
        for (const char* table : {"consumption_snapshots", "metrics_snapshots", "model_metrics"}) {
            const bool consumption = std::string_view(table) == "consumption_snapshots";
            // The three tables get the same 120 times and differ only in their extra required
            // columns, so the clean-up has to find the same cut in each.
            raw.exec(std::string("WITH RECURSIVE n(m) AS (SELECT 0 UNION ALL SELECT m + 1 FROM n "
                                 "WHERE m < 119) INSERT INTO ") +
                     table +
                     (consumption                             ? " (created_at, period, amount_rub) "
                      : table == std::string("model_metrics") ? " (created_at, model_id) "
                                                              : " (created_at) ") +
                     "SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', '" + start.to_string() +
                     "', '+' || m || ' minutes')" +
                     (consumption ? ", '2025-03-01T00:00:00+00:00', m" : "") +
                     (table == std::string("model_metrics") ? ", 'm'" : "") + " FROM n");
            raw.exec(std::string("DELETE FROM ") + table + " WHERE id IN (SELECT id FROM " +
                     "(SELECT id, id - 1 AS m FROM " + table + ") WHERE " + c.deleted + ")");
        }
        raw.exec("COMMIT");
        finishes_within(10s, [&](std::stop_token stop) {
            const auto near = store.consumption_near(minute(c.target), stop);
            ASSERT_TRUE(near.has_value());
            EXPECT_EQ(near->created_at, minute(c.nearest));
            // The amount is the minute of the row, which shows that the record returned belongs to
            // the time found and not to a neighbouring id.
            EXPECT_EQ(near->consumption.amount_rub(), Decimal(c.nearest));
        });
        // The clean-up cutting at the same moment deletes what is older, but the last row.
        const std::int64_t left = raw.count("consumption_snapshots");
        // Works out the expected deletions by plain SQL over the whole table, independent of the
        // search along the ids. The row with the highest id is left out because the clean-up keeps
        // it whatever its age.
        const std::int64_t older =
            std::stoll(raw.query("SELECT count(*) FROM consumption_snapshots WHERE created_at < '" +
                                 minute(c.target).to_string() +
                                 "' AND id < (SELECT max(id) FROM consumption_snapshots)"));
        // With a clock one day past the target and one day to keep, the cutoff is exactly the
        // target, so both searches look for the same moment.
        clock.now = Timestamp::from_sys(minute(c.target).to_sys() + std::chrono::days(1));
        finishes_within(10s, [&](std::stop_token stop) {
            // One row a minute in each of three tables, hence three times the number.
            EXPECT_EQ(store.prune_snapshots(1, stop).deleted, older * 3);
        });
        EXPECT_EQ(raw.count("consumption_snapshots"), left - older);
        EXPECT_EQ(raw.count("model_metrics"), left - older);
    }
}

// Ids written by another tool may lie anywhere in the 64-bit range, the extremes included:
// the search leaps and halves across them without overflowing.
TEST_F(StorageTest, TheSearchAlongTheIdsSpansTheWholeIdRange) {
    const Timestamp start(2025, 3, 7, 10);
    const auto minute = [&](int m) {
        return Timestamp::from_sys(start.to_sys() + std::chrono::minutes(m));
    };
    Storage store(db, clock.fn());
    {
        RawDb raw(db);
        // Minutes 0, 10, 20, 30 and 40, the amount the minute.
        const std::vector<std::string> ids = {"-9223372036854775808", "-5", "3", "1099511627776",
                                              "9223372036854775807"};
        // The ids rise with time but very unevenly. The distance from the first to the last is
        // 2^64 - 1, more than a signed 64-bit number can hold, so a search that just subtracts or
        // adds ids would overflow.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const int m = int(i) * 10;
            raw.exec(
                "INSERT INTO consumption_snapshots (id, created_at, period, amount_rub) "
                "VALUES (" +
                ids[i] + ", '" + minute(m).to_string() + "', '2025-03-01T00:00:00+00:00', '" +
                std::to_string(m) + "')");
        }
    }
    // Each pair is a target and the minute expected: 4 is nearer to 0 and 6 nearer to 10, while
    // -60 and 600 fall outside and get the first and the last row. No target lies exactly halfway,
    // so the choice in a tie is not fixed here.
    const std::vector<std::pair<int, int>> cases = {{-60, 0}, {0, 0},   {4, 0},   {6, 10},
                                                    {14, 10}, {16, 20}, {33, 30}, {36, 40},
                                                    {40, 40}, {600, 40}};
    for (const auto& [target, nearest] : cases) {
        SCOPED_TRACE("target minute " + std::to_string(target));
        finishes_within(10s, [&](std::stop_token stop) {
            const auto near = store.consumption_near(minute(target), stop);
            ASSERT_TRUE(near.has_value());
            EXPECT_EQ(near->created_at, minute(nearest));
            EXPECT_EQ(near->consumption.amount_rub(), Decimal(nearest));
        });
    }
}

// However long the search, a stop ends it.
TEST_F(StorageTest, AStopEndsTheSearchForTheNearestSnapshot) {
    Storage store(db, clock.fn());
    write_snapshots(store, clock, Timestamp(2025, 3, 7, 10), Timestamp(2025, 3, 7, 11),
                    std::chrono::minutes(5), 0);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(store.consumption_near(Timestamp(2025, 3, 7, 10, 30), stop.get_token()),
                 Cancelled);
    // A stop token ends just the call it was given to, so the same search without it succeeds. The
    // interrupt that follows belongs to the store, and a call without any token is cancelled as
    // well.
    EXPECT_TRUE(store.consumption_near(Timestamp(2025, 3, 7, 10, 30)).has_value());
    store.interrupt();
    EXPECT_THROW(store.consumption_near(Timestamp(2025, 3, 7, 10, 30)), Cancelled);
}

// A failed fill-in outlives its process in a file beside the store: the next process's
// day_state finds it due, with the reason to show, until a success removes the file.
TEST_F(StorageTest, AFillInFailureIsLeftForTheNextProcess) {
    const Timestamp now(2025, 3, 7, 14);
    Storage first(db, clock.fn());
    first.set_backfill_failure("Billing: HTTP 503");
    ASSERT_TRUE(fs::exists(first.backfill_failure_path()));
    EXPECT_EQ(first.backfill_failure_path().filename(), "cache.db.backfill-failed");

    Storage next(db, clock.fn());
    // Order matters: opening does not look at the file, so the reason is unknown until day_state
    // has read it. Code that wants to show the reason has to call day_state first.
    EXPECT_FALSE(next.backfill_failure().has_value()) << "read by day_state, not on opening";
    EXPECT_TRUE(next.day_state(now, 89).backfill_failed);
    EXPECT_EQ(next.backfill_failure().value_or(""), "Billing: HTTP 503");

    // A file without a reason (cut short, or not ours to read) is due all the same.
    for (const bool directory : {false, true}) {
        // Two forms of a file without a reason: one holding just a line break and a directory that
        // cannot be read as a file. The presence of the path alone makes the fill-in due, and the
        // reason stays empty.
        fs::remove_all(first.backfill_failure_path());
        if (directory) {
            fs::create_directory(first.backfill_failure_path());
        } else {
            std::ofstream(first.backfill_failure_path()) << "\n";
        }
        Storage other(db, clock.fn());
        EXPECT_TRUE(other.day_state(now, 89).backfill_failed) << directory;
        EXPECT_FALSE(other.backfill_failure().has_value()) << directory;
    }
    // The last round left a directory at this path, so it is cleared before the next failure is
    // written there as a file.
    fs::remove_all(first.backfill_failure_path());

    first.set_backfill_failure("Billing: HTTP 503");
    next.set_backfill_failure(std::nullopt);
    EXPECT_FALSE(fs::exists(first.backfill_failure_path()));
    // The first store had set the failure itself, and the other one then removed the file.
    // day_state has to look at the file again and drop the reason it remembers.
    EXPECT_FALSE(first.day_state(now, 89).backfill_failed);
    EXPECT_FALSE(first.backfill_failure().has_value()) << "another process succeeded";
}

TEST_F(StorageTest, PastDaysFillHolesAndReplaceOnlyTheAmountFromTheGivenDayOn) {
    Storage store(db, clock.fn());
    store.save_history(point(Timestamp(2025, 3, 4), "4", 40));
    store.save_history(point(Timestamp(2025, 3, 6), "6", 60));
    std::vector<HistoryPoint> past;
    // The new points cover March 3 to 6 with amounts 103 to 106 and no known tokens, over a store
    // that already holds March 4 and 6.
    for (int day = 3; day <= 6; ++day) {
        past.push_back(HistoryPoint({.timestamp = Timestamp(2025, 3, day),
                                     .amount_rub = Decimal(100 + day),
                                     .tokens_known = false}));
    }
    // March 3 and 5 are holes and get filled. March 4 is held and lies before the given day, so it
    // stays at 4. March 6 is held and on the given day, so its amount becomes 106 while its 60
    // tokens stay and still count as known.
    store.save_past_days(past, Timestamp(2025, 3, 6));
    const auto points = store.get_history(30);
    ASSERT_EQ(points.size(), 4u);
    const struct {
        std::string amount;
        std::int64_t input;
        bool known;
    } expected[] = {{"103", 0, false}, {"4", 40, true}, {"105", 0, false}, {"106", 60, true}};
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(points[i].amount_rub().to_string(), expected[i].amount);
        EXPECT_EQ(points[i].tokens().input_tokens(), expected[i].input);
        EXPECT_EQ(points[i].tokens_known(), expected[i].known);
    }
    std::stop_source stop;
    stop.request_stop();
    // With March 1 as the given day this call would have changed March 4 to 104; the 4 read back
    // afterwards shows that the stopped call wrote nothing.
    EXPECT_THROW(store.save_past_days(past, Timestamp(2025, 3, 1), stop.get_token()), Cancelled);
    EXPECT_EQ(store.get_history(30)[1].amount_rub().to_string(), "4");
}

// Two other processes keep writing snapshots while a large clean-up runs: every write of
// theirs gets in within the busy wait.
TEST_F(StorageTest, OtherProcessesWriteWhileALargePruneRuns) {
    {
        Storage create(db, clock.fn());
        RawDb raw(db);
        // 200 000 model rows and 8 000 snapshots from January, inserted in bulk.
        raw.exec("BEGIN");
        raw.exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 7999) "
            "INSERT INTO consumption_snapshots (created_at, period, amount_rub) "
            "SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', '2025-01-01', '+' || i || ' minutes'), "
            "'2025-01-01T00:00:00+00:00', '1' FROM n");
        // Integer division puts 50 consecutive rows in the same minute, so this makes 4000 batches
        // of 50 models, in the order of their times.
        raw.exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
            "INSERT INTO model_metrics (created_at, model_id) "
            "SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', '2025-01-01', '+' || (i / 50) || "
            "' minutes'), 'model-' || (i % 50) FROM n");
        raw.exec("COMMIT");
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[1]);
            char go = 0;
            // Each child takes one of the two bytes the parent writes. If the parent ends without
            // writing, read returns 0 and the child exits with status 2 instead of starting.
            int status = ::read(ready[0], &go, 1) == 1 ? 0 : 2;
            try {
                Storage store(db);
                for (int i = 0; i < 100 && status == 0; ++i) {
                    // These stores use the default clock, so their rows carry the real time, far
                    // later than the March 2025 of the clean-up, and are not old in its eyes.
                    store.save_snapshot({.consumption = consumption("2"),
                                         .models = std::vector{model("a"), model("b")}});
                    // A hundred rounds with this pause take at least a second, so the writers keep
                    // asking for the lock throughout a good part of the clean-up.
                    std::this_thread::sleep_for(10ms);
                }
            } catch (...) {
                // A save that ran out of its wait for the lock throws and ends up here, so the
                // exit status tells the parent whether each write got in.
                status = 1;
            }
            ::_exit(status);
        }
        writers.push_back(child);
    }
    ::close(ready[0]);
    // Set and opened after the forks, so no connection is shared. Thirty days before March 1 is
    // January 30, which puts the whole bulk load, ending on January 6, past the limit.
    clock.now = Timestamp(2025, 3, 1);
    Storage store(db, clock.fn());
    ASSERT_EQ(::write(ready[1], "gg", 2), 2);
    ::close(ready[1]);
    const PruneResult pruned = store.prune_snapshots(30);
    for (const pid_t child : writers) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    EXPECT_TRUE(pruned.finished);
    // The clean-up works in batches, and no single one may keep the others out for long: one
    // second is well within the five that a waiting store allows.
    EXPECT_LT(pruned.longest_hold, std::chrono::seconds(1));
    RawDb raw(db);
    // The writers' rows are new, so none of them went; of January at most the last
    // snapshot stayed, when the clean-up began before either writer had written.
    EXPECT_EQ(raw.query("SELECT count(*) FROM consumption_snapshots WHERE amount_rub = '2'"),
              "200");
    // Two writers, 100 snapshots each and two models in each snapshot.
    EXPECT_EQ(raw.query("SELECT count(*) FROM model_metrics WHERE created_at > '2025-02'"), "400");
    EXPECT_LE(std::stoi(raw.query("SELECT count(*) FROM consumption_snapshots WHERE "
                                  "created_at < '2025-02'")),
              1);
    // The latest batch is kept whole, so if January's last one was still the latest when the
    // clean-up looked, its 50 models remain; otherwise none do.
    EXPECT_LE(std::stoi(raw.query("SELECT count(*) FROM model_metrics WHERE "
                                  "created_at < '2025-02'")),
              50);
}

}  // namespace
}  // namespace korvanta
