/*
 * Runs the export command in-process and checks its exit status, both output streams and the files
 * it leaves behind. The fixture points XDG_DATA_HOME into a fresh temporary directory, so the
 * history database that the store and the command share lives under it. Tests fill that store
 * through Storage, call run with a format and an optional target, and then read the files back
 * independently. The store and the command get the same frozen clock, which fixes the day window
 * whatever the real time does. One test forks so that a file size limit hits the child process
 * alone.
 */
#include "cli/export_command.hpp"
#include "base/text.hpp"
#include "core/services/export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "core/store/storage.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, the same as an empty file, so a
// comparison with "" does not show that a file exists.
std::string read_file(const fs::path& path) {
    std::stringstream out;
    // The temporary stream lives until the end of the full expression, long enough for its buffer
    // to be copied.
    out << std::ifstream(path, std::ios::binary).rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
    // The temporary closes at the end of the statement, so the content has reached the file before
    // the caller uses it. Old content is truncated.
    std::ofstream(path, std::ios::binary) << content;
}

// Amounts come as text and are parsed to Decimal, so 854.83 is stored exactly and can be searched
// for literally in the exports.
HistoryPoint point(const Timestamp& t, const std::string& amount, TokenUsageFields tokens = {}) {
    return HistoryPoint(
        {.timestamp = t, .amount_rub = Decimal::parse(amount), .tokens = TokenUsage(tokens)});
}

class ExportCommand : public ::testing::Test {
  protected:
    // mkdtemp replaces the X characters of the pattern in place and creates the directory, which
    // is why it needs a mutable string. XDG_DATA_HOME is then aimed inside it, before a test opens
    // a store.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "export-test-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        if (const char* old = std::getenv("XDG_DATA_HOME")) {
            // Copied into a string at once, because the setenv below may invalidate the pointer
            // that getenv returned.
            saved_xdg = old;
        }
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        // Where the command is expected to keep its files. SetUp leaves it uncreated, as the
        // first-run test depends on its absence.
        data = dir / "data" / "korvanta-ml-tui";
    }
    void TearDown() override {
        // An unset variable is restored as unset, which differs from setting it to an empty
        // string.
        if (saved_xdg) {
            ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        fs::remove_all(dir);
    }

    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    // Captures both streams around a single call of the command. The clock passed in returns the
    // fixture's constant time, so store_points and the export agree on what today is.
    Result run(const std::string& format, const std::optional<fs::path>& output) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = cli::export_command(format, output, [this] { return now; });
        std::string out = ::testing::internal::GetCapturedStdout();
        return {status, out, ::testing::internal::GetCapturedStderr()};
    }

    // Points of the 3650 days that end with today, and one just older; dated from the same
    // clock as the export, so that a run across midnight sees the same days.
    void store_points(int recent) {
        // Opened without a path, so the store picks its default location, which SetUp has moved
        // into the temporary directory. The store closes when the function returns, before the
        // command opens the same database.
        Storage store(std::nullopt, [this] { return now; });
        const Timestamp today = now.start_of_day();
        const auto day = [&](int back) {
            return Timestamp::from_sys(today.to_sys() - std::chrono::days(back));
        };
        // The window counts today as day 0, so 3650 days run from 0 to 3649. Day 3650 falls just
        // outside and day 3649 is the oldest one exported. With recent = 2 the store holds four
        // points, of which three are exported.
        store.save_history(point(day(3650), "99"));
        store.save_history(point(day(3649), "854.83", {1, 2, 3, 4}));
        for (int back = recent - 1; back >= 0; --back) {
            store.save_history(point(day(back), "10.0"));
        }
    }

    fs::path dir;
    fs::path data;
    std::optional<std::string> saved_xdg;
    // Taken once when the fixture is built and const from then on. Calling the real clock in each
    // place could put the stored points and the export on different days.
    const Timestamp now = Timestamp::now_utc();
};

// The tables of a database file, read without the store (which would create them itself).
std::vector<std::string> table_names(const fs::path& file) {
    sqlite3* db = nullptr;
    std::vector<std::string> names;
    // Read-only without the create flag, so a missing file fails to open and yields an empty list
    // instead of a new database.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
            [](void* out, int, char** values, char**) {
                // SQLite passes the vector back through the untyped pointer. Returning 0 continues
                // with the next row, while another value would stop the query.
                static_cast<std::vector<std::string>*>(out)->emplace_back(values[0]);
                return 0;
            },
            &names, nullptr);
    }
    // Needed after a failed open as well, since SQLite usually hands out a handle even then.
    // Closing a null handle does nothing.
    sqlite3_close(db);
    return names;
}

// Besides the four tables of the store, the expected list holds sqlite_sequence, which SQLite
// itself adds once a table uses AUTOINCREMENT.
TEST_F(ExportCommand, DefaultsToHistoryJsonInTheDataDirectoryCreatingTheDatabase) {
    ASSERT_FALSE(fs::exists(dir / "data"));  // a first run: not even the data home exists
    const Result r = run("json", std::nullopt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Экспортировано: " + (data / "history.json").string() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(data / "history.json"), "[]");
    // The command made the database with its four tables.
    EXPECT_EQ(table_names(data / "cache.db"),
              (std::vector<std::string>{"consumption_snapshots", "history", "metrics_snapshots",
                                        "model_metrics", "sqlite_sequence"}));
}

TEST_F(ExportCommand, RelativeCsvPathIsKeptAsGivenAndOlderPointsAreLeftOut) {
    store_points(2);
    // The working directory belongs to the whole process, so it is saved here and put back right
    // after the run, before TearDown deletes the directory it was changed to.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    const Result r = run("csv", fs::path("out.csv"));
    fs::current_path(cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Экспортировано: out.csv\n");
    const std::string csv = read_file(dir / "out.csv");
    EXPECT_EQ(csv.find(",99,"), std::string::npos);
    EXPECT_NE(csv.find(",854.83,1,2,3,4\r\n"), std::string::npos);
    // One header line plus three rows: 854.83 and the two recent points. The CR LF line ends
    // contribute one newline each.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 3);

    const Result json = run("json", dir / "out.json");
    EXPECT_EQ(json.status, 0);
    const std::string text = read_file(dir / "out.json");
    EXPECT_NE(text.find("\"amount_rub\": \"854.83\""), std::string::npos);
    // Searched with its quotes, so that digits 99 inside another value cannot match.
    EXPECT_EQ(text.find("\"99\""), std::string::npos);
}

TEST_F(ExportCommand, EachKindOfTargetIsWrittenWithoutBreakingIt) {
    // A regular file is replaced and keeps its permissions.
    const fs::path existing = dir / "old.json";
    write_file(existing, "old export");
    ::chmod(existing.c_str(), 0640);
    // An empty store exports as "[]", which makes the replaced content easy to tell from the old
    // text.
    EXPECT_EQ(run("json", existing).status, 0);
    EXPECT_EQ(read_file(existing), "[]");
    struct stat st {};
    ::stat(existing.c_str(), &st);
    // The mask drops the file type bits and keeps the permission bits, including setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A link to a regular file stays a link; its target gets the export.
    const fs::path target = dir / "real.csv";
    const fs::path link = dir / "link.csv";
    write_file(target, "old");
    fs::create_symlink(target, link);
    EXPECT_EQ(run("csv", link).status, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    // The first ten characters are the start of the CSV header, enough to show that the link's
    // target received the export.
    EXPECT_EQ(read_file(target).substr(0, 10), "timestamp,");

    // A link to a device is written through, never replaced.
    const fs::path null_link = dir / "null.json";
    fs::create_symlink("/dev/null", null_link);
    EXPECT_EQ(run("json", null_link).status, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::is_symlink(null_link));

    // A pipe gets the content directly.
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string piped;
    // Opening a pipe blocks until its other end is open too, so reader and writer need separate
    // threads.
    std::thread reader([&] { piped = read_file(fifo); });
    EXPECT_EQ(run("json", fifo).status, 0);
    // The join comes before the check of piped, which the other thread writes.
    reader.join();
    EXPECT_EQ(piped, "[]");
    EXPECT_TRUE(fs::is_fifo(fifo));

    // Nothing was left behind next to the targets.
    for (const auto& entry : fs::directory_iterator(dir)) {
        // The test's own files have names without a leading dot, so a hidden name here would be a
        // leftover of the write.
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
}

TEST_F(ExportCommand, TheHistoryDatabaseAndItsJournalsAreNeverATarget) {
    store_points(3);
    const fs::path db = data / "cache.db";
    // The bytes of the database before the refused exports, compared at the end to show that no
    // attempt changed them.
    const std::string stored = read_file(db);
    fs::create_symlink(db, dir / "db-link");
    fs::create_hard_link(db, dir / "db-hard-link");
    fs::create_symlink(data / "cache.db-journal", dir / "journal-link");
    const std::string database =
        ": это файл базы данных истории " + db.string() + ", экспорт стёр бы историю\n";
    const std::string journal = ": это служебный файл базы данных истории " + db.string() + "\n";
    // Reaches the database by its plain path, a path with a dot component, a symbolic link and a
    // hard link. The hard link has a path of its own, so comparing resolved paths would not be
    // enough. The journal names are refused though no journal file needs to exist.
    const std::vector<std::pair<fs::path, std::string>> targets = {
        {db, database},
        {data / "." / "cache.db", database},
        {dir / "db-link", database},
        {dir / "db-hard-link", database},
        {data / "cache.db-journal", journal},
        {data / "cache.db-wal", journal},
        {dir / "journal-link", journal},
    };
    for (const std::string format : {"json", "csv"}) {
        for (const auto& [target, problem] : targets) {
            SCOPED_TRACE(format + " " + target.string());
            const Result r = run(format, target);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // The message repeats the target as it was given, not the path it resolves to.
            EXPECT_EQ(r.err, "Ошибка: Нельзя экспортировать в " + target.string() + problem);
        }
    }
    EXPECT_EQ(read_file(db), stored);
    EXPECT_FALSE(fs::exists(data / "cache.db-journal"));
    // store_points(3) saved five points. The one at day 3650 is outside the window, which leaves
    // four.
    EXPECT_EQ(Storage().get_history(EXPORT_DAYS).size(), 4u);
}

TEST_F(ExportCommand, FailuresAreOneLineOnStandardErrorAndAnErrorStatus) {
    fs::create_directories(dir / "a-directory");
    struct Case {
        std::string format;
        fs::path output;
        std::string expected_error;
    };
    const std::vector<Case> cases = {
        {"json", dir / "a-directory",
         "Ошибка: Не удалось записать файл " + (dir / "a-directory").string() + ": это каталог\n"},
        {"csv", dir / "missing" / "out.csv",
         "Ошибка: Не удалось записать файл " + (dir / "missing" / "out.csv").string() +
             ": нет такого файла или каталога\n"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.format, c.output);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.expected_error);
    }
    // The parent directory of a target is not created on the user's behalf.
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // An unreadable database is named, and nothing is written.
    fs::create_directories(data);
    // Content without SQLite's file header, so opening it as a database fails.
    write_file(data / "cache.db", std::string(2048, 'x'));
    const Result r = run("json", dir / "out.json");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "Ошибка: Не удалось открыть базу данных " + (data / "cache.db").string() +
                         ": файл не является базой данных SQLite\n");
    EXPECT_FALSE(fs::exists(dir / "out.json"));
}

TEST_F(ExportCommand, AWriteThatFailsHalfWayLeavesTheOldExportWhole) {
    store_points(60);  // a CSV of some 3 KB
    const fs::path target = dir / "history.csv";
    write_file(target, "the user's previous export\r\n");
    const fs::path errors = dir / "errors.txt";
    // The lowered limit could not be raised again by an unprivileged process, so it is set in a
    // child and the test process keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Files may not grow past 1 KB in this process: the write fails with EFBIG.
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::signal(SIGXFSZ, SIG_IGN);
        // Exceeding the limit normally kills the process with SIGXFSZ. With that signal ignored
        // above, the write returns an error that the command can report. _exit then skips the exit
        // handlers and buffers inherited from the test runner.
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(cli::export_command("csv", target, [this] { return now; }));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit status to read, so a normal exit is required first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(errors), "Ошибка: Не удалось записать файл " + target.string() +
                                     ": файл превысил допустимый размер\n");
    // The old text survives although the new CSV is larger than the limit, which means the target
    // was not truncated before the new content was complete.
    EXPECT_EQ(read_file(target), "the user's previous export\r\n");
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
}

}  // namespace
}  // namespace korvanta
