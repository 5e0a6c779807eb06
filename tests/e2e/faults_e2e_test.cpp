// The real program against a history file it cannot use as it would like: locked by another
// process, read-only, on a disk that fills, damaged or of another program; and a SIGTERM in
// the middle of a write. Each time the user reads why, and what was stored stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/store/storage.hpp"
#include "e2e/tmux_harness.hpp"
#include "support/raw_db.hpp"

namespace korvanta {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

using test::RawDb;

std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = decode_utf8(text, pos);
        out += c ? c->code_point : U'?';
        pos += c ? c->length : 1;
    }
    return out;
}

// The text of each notification on the screen: the lines inside its frame (a rounded box in
// the lower right corner) joined by blanks.
std::vector<std::string> notifications(const std::string& screen) {
    std::vector<std::u32string> rows;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        rows.push_back(code_points(line));
    }
    std::vector<std::string> found;
    for (std::size_t top = 0; top < rows.size(); ++top) {
        const std::size_t left = rows[top].rfind(U'╭');
        if (left == std::u32string::npos) {
            continue;
        }
        std::string text;
        for (std::size_t row = top + 1; row < rows.size(); ++row) {
            const std::u32string& r = rows[row];
            if (r.size() <= left || r[left] != U'│') {
                break;
            }
            std::u32string inner = r.substr(left + 1, r.find(U'│', left + 1) - left - 1);
            while (!inner.empty() && inner.back() == U' ') {
                inner.pop_back();
            }
            std::string piece;
            for (const char32_t c :
                 inner.substr(inner.find_first_not_of(U' ') == std::u32string::npos
                                  ? inner.size()
                                  : inner.find_first_not_of(U' '))) {
                append_utf8(piece, c);
            }
            text += (text.empty() ? "" : " ") + piece;
        }
        found.push_back(text);
    }
    return found;
}

// Waits for a notification whose text begins with `start`; gives its whole text, or "".
std::string notification(const TmuxDashboard& tmux, const std::string& start,
                         std::chrono::milliseconds limit = 20s) {
    std::string text;
    eventually(
        [&] {
            for (const std::string& n : notifications(tmux.screen())) {
                if (n.rfind(start, 0) == 0) {
                    text = n;
                    return true;
                }
            }
            return false;
        },
        limit);
    return text;
}

// A text without its blanks: a notification wraps its lines wherever they reach its width.
std::string without_blanks(std::string text) {
    std::erase(text, ' ');
    return text;
}

std::string bytes_of(const fs::path& path) {
    std::ostringstream out;
    out << std::ifstream(path, std::ios::binary).rdbuf();
    return out.str();
}

// What was stored before the run: one month snapshot and a point for a day long past.
const char* const STORED_MONTH = "100.5";
const char* const STORED_DAY = "2024-01-15T00:00:00+00:00";

void store_previous(const fs::path& data_dir) {
    Storage store(data_dir / "cache.db");
    store.save_snapshot({.consumption = Consumption({.period = parse_iso_dt("2024-01-15T10:00:00Z"),
                                                     .amount_rub = Decimal::parse(STORED_MONTH)}),
                         .history_point = HistoryPoint({.timestamp = parse_iso_dt(STORED_DAY),
                                                        .amount_rub = Decimal::parse("42.42")})});
}

// The stored rows are all there, unchanged, and the file is sound.
void expect_previous_intact(const fs::path& db) {
    RawDb raw(db);
    EXPECT_EQ(raw.query("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.query("SELECT id, amount_rub FROM consumption_snapshots ORDER BY id LIMIT 1"),
              std::string("1|") + STORED_MONTH);
    EXPECT_EQ(raw.query("SELECT amount_rub FROM history WHERE timestamp = '" +
                        std::string(STORED_DAY) + "'"),
              "42.42");
}

std::int64_t month_rows(const fs::path& db) {
    const std::string n = RawDb(db).query("SELECT count(*) FROM consumption_snapshots");
    return n.rfind("error", 0) == 0 ? -1 : std::stoll(n);
}

// The program's waits for a lock, one line each in a file it is told of (a build with the test
// hooks only).
class ProgramLockWaits {
  public:
    test::Environment env() const { return {{"KORVANTA_TEST_LOCK_WAIT_FILE", file_.string()}}; }
    int count() const {
        const std::string lines = bytes_of(file_);
        return int(std::count(lines.begin(), lines.end(), '\n'));
    }
    // The program has begun a wait since it had begun `before` of them.
    bool began_since(int before) const {
        return eventually([&] { return count() > before; });
    }

  private:
    test::TempDir dir_;
    fs::path file_ = dir_.path() / "lock-waits";
};

// The dashboard shows its first figures, and their snapshot is stored beside the one before.
void first_snapshot_stored(TmuxDashboard& tmux) {
    ASSERT_TRUE(tmux.shows("Доступность: ")) << tmux.screen();
    ASSERT_TRUE(eventually([&] { return month_rows(tmux.data_dir() / "cache.db") == 2; }));
}

// A script that makes `data_dir` read-only for the program it then execs, in a mount
// namespace of its own.
std::string read_only_wrapper(const fs::path& script, const fs::path& data_dir) {
    std::ofstream(script) << "set -e\nmount --bind '" << data_dir.string() << "' '"
                          << data_dir.string() << "'\nmount -o remount,bind,ro '"
                          << data_dir.string() << "'\nexec \"$@\"\n";
    return "/usr/bin/unshare -m /bin/sh " + script.string();
}

TEST(FaultsEndToEnd, ADatabaseLockedLongerThanTheWaitFailsOneRefreshAndQuitStaysInstant) {
    FakeCloudProcess fake("normal");
    const ProgramLockWaits waits;
    TmuxDashboard tmux(fake, 150, 40, {.prepare = store_previous, .env = waits.env()});
    const fs::path db = tmux.data_dir() / "cache.db";
    ASSERT_NO_FATAL_FAILURE(first_snapshot_stored(tmux));

    {
        RawDb other(db);
        ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
        tmux.keys("r");
        // The store waits five seconds for the lock, then the refresh fails as a whole: its
        // child process cannot open the store.
        EXPECT_EQ(without_blanks(notification(tmux, "Ошибка обновления:")),
                  without_blanks("Ошибка обновления: Не удалось открыть базу данных " +
                                 db.string() + ": база данных занята другим процессом"))
            << tmux.screen();
        EXPECT_TRUE(tmux.shows("Доступность: ")) << "the previous figures stay\n" << tmux.screen();
        ASSERT_TRUE(other.exec("COMMIT"));
    }
    EXPECT_EQ(month_rows(db), 2);

    // Released: the next refresh stores its snapshot.
    tmux.keys("r");
    ASSERT_TRUE(eventually([&] { return month_rows(db) == 3; })) << tmux.screen();

    // Locked again, and the user quits while the refresh waits for the lock.
    RawDb other(db);
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    const int before = waits.count();
    tmux.keys("r");
    ASSERT_TRUE(waits.began_since(before))
        << "the program never reported waiting for the lock (built without KORVANTA_TEST_HOOKS?)\n"
        << tmux.screen();
    const auto pressed = std::chrono::steady_clock::now();
    tmux.keys("q");
    ASSERT_TRUE(tmux.ended(5s)) << tmux.screen();
    // Not the five seconds of the wait for the lock (a sanitizer build's exit takes its share).
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 2s);
    EXPECT_EQ(tmux.status(), 0);
    ASSERT_TRUE(other.exec("COMMIT"));
    EXPECT_EQ(month_rows(db), 3);
    expect_previous_intact(db);
}

TEST(FaultsEndToEnd, WhileAnotherProcessHoldsTheStoreEveryScreenAnswersAndQuitsAtOnce) {
    FakeCloudProcess fake("normal");
    // Each screen as the user reaches it while a refresh waits for the lock: the keys to
    // press, each with a text only the screen it leads to shows, so no key arrives early.
    struct Step {
        const char* key;
        const char* then_shown;
    };
    struct Case {
        const char* screen;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"dashboard", {}},
        {"history, reading", {{"h", "Загрузка…"}}},
        {"keys", {{"k", "API-ключи и лимиты"}}},
        {"model detail", {{"Enter", "Средний TTFT:"}}},
        {"settings, clearing",
         {{"s", "Интервал обновления, сек:"},
          {"Tab", "Интервал"},
          {"Tab", "Интервал"},
          {"Enter", "Очистка…"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        const ProgramLockWaits waits;
        TmuxDashboard tmux(fake, 120, 40, {.prepare = store_previous, .env = waits.env()});
        const fs::path db = tmux.data_dir() / "cache.db";
        ASSERT_NO_FATAL_FAILURE(first_snapshot_stored(tmux));

        RawDb other(db);
        ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
        const int before = waits.count();
        tmux.keys("r");
        // The refresh waits for the lock, holding the program's own connection.
        ASSERT_TRUE(waits.began_since(before)) << tmux.screen();
        for (const Step& step : c.steps) {
            tmux.keys(step.key);
            // Well within the five seconds the store waits for the lock.
            ASSERT_TRUE(tmux.shows(step.then_shown, 2s)) << step.key << "\n" << tmux.screen();
        }
        const auto pressed = std::chrono::steady_clock::now();
        tmux.keys("q");
        ASSERT_TRUE(tmux.ended(5s)) << tmux.screen();
        // Not the store's wait: a second at most, though a sanitizer build's exit takes its share.
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1s);
        EXPECT_EQ(tmux.status(), 0);
        ASSERT_TRUE(other.exec("COMMIT"));
        expect_previous_intact(db);
    }
}

TEST(FaultsEndToEnd, AReadOnlyDataDirectoryKeepsTheHistoryReadableAndUnchanged) {
    if (const std::string why = test::mount_namespace_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    test::TempDir scripts;
    FakeCloudProcess fake("normal");
    std::string before;
    TmuxDashboard tmux(fake, 150, 40,
                       {.prepare =
                            [&](const fs::path& data_dir) {
                                store_previous(data_dir);
                                before = bytes_of(data_dir / "cache.db");
                            },
                        .wrapper =
                            [&](const fs::path& data_dir) {
                                return read_only_wrapper(scripts.path() / "ro.sh", data_dir);
                            }});
    EXPECT_EQ(without_blanks(notification(tmux, "Ошибка обновления:")),
              without_blanks("Ошибка обновления: Ошибка базы данных " +
                             (tmux.data_dir() / "cache.db").string() +
                             ", таблица consumption_snapshots: база данных доступна только для "
                             "чтения"))
        << tmux.screen();
    // What is stored can still be read: the 90-day history is empty, the day long past is
    // not in it, and nothing breaks.
    // Each wait is for a text only the screen wanted shows (the footers share "История" and
    // "r Обновить"), so no key arrives before the screen it is meant for: an Escape followed
    // within the terminal's escape delay by "q" would read as Alt+q.
    tmux.keys("h");
    ASSERT_TRUE(tmux.shows("История потребления")) << tmux.screen();
    tmux.keys("Escape");
    ASSERT_TRUE(tmux.shows("По моделям")) << tmux.screen();
    tmux.keys("q");
    ASSERT_TRUE(tmux.ended(5s)) << tmux.screen();
    EXPECT_EQ(tmux.status(), 0);
    EXPECT_EQ(bytes_of(tmux.data_dir() / "cache.db"), before);
    EXPECT_FALSE(fs::exists(tmux.data_dir() / "cache.db-journal"));
}

TEST(FaultsEndToEnd, ADiskThatFillsFailsTheRefreshAndKeepsWhatWasStored) {
    if (const std::string why = test::mount_namespace_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The data directory becomes a small file system of its own, holding the stored file and
    // room for a few more pages; the refreshes fill it.
    test::TempDir scripts;
    FakeCloudProcess fake("normal");
    TmuxDashboard tmux(fake, 150, 40,
                       {.prepare = store_previous, .wrapper = [&](const fs::path& data_dir) {
                            const std::string d = data_dir.string();
                            const std::string kept = (scripts.path() / "cache.db").string();
                            const auto kib = fs::file_size(data_dir / "cache.db") / 1024 + 24;
                            std::ofstream(scripts.path() / "small-disk.sh")
                                << "set -e\ncp '" << d << "/cache.db' '" << kept << "'\n"
                                << "mount -t tmpfs -o size=" << kib << "k tmpfs '" << d << "'\n"
                                << "cp '" << kept << "' '" << d << "/cache.db'\nexec \"$@\"\n";
                            return "/usr/bin/unshare -m /bin/sh " +
                                   (scripts.path() / "small-disk.sh").string();
                        }});
    // The file as the program sees it, inside its own mount namespace. SQLite would resolve
    // the /proc link to the file outside, so it reads a copy taken while the program is idle.
    const fs::path inside = fs::path("/proc") / std::to_string(tmux.pid()) / "root" /
                            tmux.data_dir().relative_path() / "cache.db";
    fs::path copy = scripts.path() / "seen.db";
    const auto seen = [&] {
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes_of(inside);
        return copy;
    };
    const auto rows_seen = [&] { return month_rows(seen()); };
    ASSERT_TRUE(eventually([&] { return rows_seen() == 2; })) << tmux.screen();
    std::string failure;
    for (int i = 0; i < 40 && failure.empty(); ++i) {
        const std::int64_t rows = rows_seen();
        tmux.keys("r");
        eventually(
            [&] {
                failure = notification(tmux, "Ошибка обновления:", 0ms);
                return !failure.empty() || rows_seen() > rows;
            },
            10s);
    }
    ASSERT_NE(failure, "") << "the disk never filled\n" << tmux.screen();
    // Whichever part of the snapshot met the full disk, the message says what happened.
    const std::string start = without_blanks("Ошибка обновления: Ошибка базы данных " +
                                             tmux.data_dir().string() + "/cache.db, таблица ");
    EXPECT_EQ(without_blanks(failure).rfind(start, 0), 0u) << failure;
    EXPECT_TRUE(without_blanks(failure).ends_with(without_blanks(": нет места на диске")))
        << failure;
    // What the failed write began is rolled back; what came before is whole. Another write of
    // the same run (the snapshot of a refresh that landed before, its history point) may hold a
    // journal for a moment after the message shows; none may stay.
    EXPECT_TRUE(eventually([&] { return !fs::exists(inside.string() + "-journal"); }, 5s));
    expect_previous_intact(seen());
    tmux.keys("q");
    ASSERT_TRUE(tmux.ended(5s)) << tmux.screen();
    EXPECT_EQ(tmux.status(), 0);
}

TEST(FaultsEndToEnd, SigtermWhileARefreshWritesLeavesASoundFile) {
    // The shim sends the dashboard SIGTERM from inside its refresh child's sync of the journal:
    // the refresh is in the middle of committing its snapshot.
    std::string asan = "verify_asan_link_order=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS")) {
        asan = std::string(inherited) + ":" + asan;
    }
    FakeCloudProcess fake("normal");
    TmuxDashboard tmux(fake, 150, 40,
                       {.prepare = store_previous,
                        .env = {{"LD_PRELOAD", KORVANTA_SIGNAL_SHIM},
                                {"ASAN_OPTIONS", asan},
                                {"KORVANTA_SHIM_SIGNAL", std::to_string(SIGTERM)},
                                {"KORVANTA_SHIM_PARENT", "1"},
                                {"KORVANTA_SHIM_MATCH", "/cache.db-journal"}}});
    ASSERT_TRUE(tmux.ended(15s)) << tmux.screen();
    EXPECT_EQ(tmux.status(), 128 + SIGTERM);
    const fs::path db = tmux.data_dir() / "cache.db";
    expect_previous_intact(db);
    // The snapshot begun before the signal was finished: all its parts are in (the month,
    // the 24-hour metrics, the fake's five models, today's point), or none of them.
    const std::string counts = RawDb(db).query(
        "SELECT (SELECT count(*) FROM consumption_snapshots) || ',' || (SELECT count(*) FROM "
        "metrics_snapshots) || ',' || (SELECT count(*) FROM model_metrics) || ',' || (SELECT "
        "count(*) FROM history)");
    EXPECT_TRUE(counts == "2,1,5,2" || counts == "1,0,0,1") << counts;
    EXPECT_FALSE(fs::exists(db.string() + "-journal"));
    // The file opens for the next run as it is.
    Storage again(db);
    EXPECT_TRUE(again.get_latest_consumption().has_value());
}

// ---------------------------------------------------------------- damaged or foreign files

struct BadFile {
    std::string name;
    std::function<void(const fs::path& db)> make;
    // What of the file must be left as it was: its bytes (empty) or what this query reads.
    std::string kept_query{};
};

std::vector<BadFile> bad_files() {
    return {
        {"garbage bytes",
         [](const fs::path& db) {
             std::string bytes(8192, '\0');
             for (std::size_t i = 0; i < bytes.size(); ++i) {
                 bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
             }
             std::ofstream(db, std::ios::binary) << bytes;
         }},
        {"pages overwritten after the header",
         [](const fs::path& db) {
             store_previous(db.parent_path());
             std::string bytes = bytes_of(db);
             for (std::size_t i = 4096; i < bytes.size(); ++i) {
                 bytes[i] = static_cast<char>(0xA5);
             }
             std::ofstream(db, std::ios::binary) << bytes;
         }},
        {"same table names, another layout",
         [](const fs::path& db) {
             RawDb raw(db);
             raw.exec("CREATE TABLE history (day TEXT PRIMARY KEY, cost REAL)");
             raw.exec("INSERT INTO history VALUES ('2025-01-01', 3.5)");
             raw.exec("CREATE TABLE consumption_snapshots (id INTEGER PRIMARY KEY, total TEXT)");
             raw.exec("INSERT INTO consumption_snapshots (total) VALUES ('7')");
         },
         "SELECT (SELECT group_concat(day || '=' || cost) FROM history) || ';' || "
         "(SELECT group_concat(total) FROM consumption_snapshots)"},
        {"another program's tables only",
         [](const fs::path& db) {
             RawDb raw(db);
             raw.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
             raw.exec("INSERT INTO notes (body) VALUES ('заметка')");
         },
         "SELECT group_concat(body) FROM notes"},
    };
}

TEST(FaultsEndToEnd, ADamagedOrForeignFileIsNamedAndLeftAsItWas) {
    const std::string open_failed = "Не удалось открыть базу данных ";
    const std::string db_error = "Ошибка базы данных ";
    struct Expected {
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> err;  // what standard error holds, one line each, in order
    };
    struct Case {
        std::size_t file;  // into bad_files()
        std::vector<Expected> commands;
    };
    test::TempHome home;
    const fs::path db = home.data_dir() / "cache.db";
    const std::string path = db.string();
    const std::string not_a_db = open_failed + path + ": файл не является базой данных SQLite";
    const std::string damaged = ": файл базы данных повреждён";
    const std::vector<Case> cases = {
        {0,
         {{{"run"}, 1, {"Ошибка: " + not_a_db}},
          {{"status"}, 1, {"Ошибка: " + not_a_db}},
          {{"status", "--refresh"}, 1, {"Ошибка: " + not_a_db}},
          {{"export"}, 1, {"Ошибка: " + not_a_db}}}},
        {1,
         {{{"status"},
           1,
           {"Ошибка: " + db_error + path + ", таблица consumption_snapshots" + damaged}},
          {{"status", "--refresh"},
           1,
           {"Ошибка обновления: " + db_error + path + ", таблица consumption_snapshots" + damaged,
            "Ошибка: " + db_error + path + ", таблица consumption_snapshots" + damaged}},
          {{"export"}, 1, {"Ошибка: " + db_error + path + ", таблица history" + damaged}}}},
        {2,
         {{{"status"},
           1,
           {"Ошибка: " + db_error + path +
            ", таблица consumption_snapshots: структура базы данных не подходит (нет столбца "
            "period)"}},
          {{"export"},
           1,
           {"Ошибка: " + db_error + path +
            ", таблица history: структура базы данных не подходит (нет столбца timestamp)"}}}},
    };
    FakeCloudProcess fake("normal");
    const std::vector<BadFile> files = bad_files();
    for (const Case& c : cases) {
        SCOPED_TRACE(files[c.file].name);
        fs::remove_all(home.data_dir());
        fs::create_directories(home.data_dir());
        const BadFile& file = files[c.file];
        file.make(db);
        const auto kept = [&] {
            return file.kept_query.empty() ? bytes_of(db) : RawDb(db).query(file.kept_query);
        };
        const std::string before = kept();
        for (const Expected& e : c.commands) {
            SCOPED_TRACE(e.args[0] + (e.args.size() > 1 ? " " + e.args[1] : ""));
            test::Environment env = home.env();
            env["LANG"] = "C.UTF-8";
            env["KORVNTA_API_URL"] = fake.base_url();
            env["KORVNTA_IDENTITY_URL"] = fake.identity_url();
            env["KORVNTA_TOKEN"] = "demo-token";
            std::vector<std::string> argv{KORVANTA_BINARY};
            argv.insert(argv.end(), e.args.begin(), e.args.end());
            const test::RunResult result =
                test::run_program(argv, env, {home.work(), std::nullopt, 20s});
            EXPECT_EQ(result.exit_code, e.exit_code) << result.err;
            std::string expected_err;
            for (const std::string& line : e.err) {
                expected_err += line + "\n";
            }
            EXPECT_EQ(result.err, expected_err);
            EXPECT_EQ(kept(), before) << "the file was changed";
        }
    }
}

}  // namespace
}  // namespace korvanta
