// The built program against what happens to files outside its control: signals in the
// middle of a save, a file size limit, a full or read-only disk, configuration files that
// are not files, and a directory that takes no new file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/store/storage.hpp"
#include "support/pty.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

namespace fs = std::filesystem;
using test::Environment;
using test::read_file;
using test::RunResult;
using test::write_file;

constexpr uid_t NOBODY = 65534;
const std::string PASSWORD = "very-secret-password";

// Runs the program as another user, under a file size limit, or in a mount namespace of
// its own with a file system mounted for the one run.
const std::vector<std::string> AS_NOBODY = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "--"};
const std::vector<std::string> UNDER_SIZE_LIMIT = {"/bin/sh", "-c",
                                                   "ulimit -f 1 && exec \"$0\" \"$@\""};
std::vector<std::string> with_mount(const fs::path& dir, const std::string& options) {
    return {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
            "mount -t tmpfs -o " + options + " tmpfs '" + dir.string() + "' && exec \"$0\" \"$@\""};
}

class FileSafetyTest : public ::testing::Test {
  protected:
    RunResult run(const std::vector<std::string>& args, const Environment& extra = {},
                  std::optional<std::string> input = std::nullopt,
                  const std::vector<std::string>& wrapper = {}) const {
        Environment env = home_.env();
        env["LANG"] = "C.UTF-8";
        for (const auto& [name, value] : extra) {
            env[name] = value;
        }
        std::vector<std::string> argv = wrapper;
        argv.push_back(KORVANTA_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_program(argv, env,
                                 {home_.work(), std::move(input), std::chrono::seconds(20)});
    }

    // The wizard's nine answers: Enter everywhere but at the password prompt.
    static std::string answers(const std::string& password) {
        return std::string(7, '\n') + password + "\n\n";
    }

    // Days of history in cache.db, enough for an export of a few kilobytes.
    void store_history(int days) const {
        Storage store(home_.data_dir() / "cache.db");
        const Timestamp today = Timestamp::now_utc().start_of_day();
        for (int back = 0; back < days; ++back) {
            store.save_history(HistoryPoint(
                {.timestamp = Timestamp::from_sys(today.to_sys() - std::chrono::days(back)),
                 .amount_rub = Decimal::parse("854.83"),
                 .tokens = TokenUsage({1234567, 2345678, 3456789, 4567890})}));
        }
    }

    // Temporary files left in `dir`: names holding ".tmp-".
    static std::vector<std::string> leftovers(const fs::path& dir) {
        std::vector<std::string> names;
        if (!fs::exists(dir)) {
            return names;
        }
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".tmp-") != std::string::npos) {
                names.push_back(name);
            }
        }
        return names;
    }

    fs::path config_toml() const { return home_.config_dir() / "config.toml"; }
    fs::path credentials_json() const { return home_.config_dir() / "credentials.json"; }

    test::TempHome home_;
};

// The shim raises the signal from inside fsync() of the temporary file, so the program is
// caught in the middle of its save, the file written and not yet renamed.
Environment signal_in_save(int signal_number, const std::string& file) {
    std::string asan = "verify_asan_link_order=0";  // the shim is loaded before the runtime
    if (const char* inherited = std::getenv("ASAN_OPTIONS")) {
        asan = std::string(inherited) + ":" + asan;
    }
    return {{"LD_PRELOAD", KORVANTA_SIGNAL_SHIM},
            {"ASAN_OPTIONS", asan},
            {"KORVANTA_SHIM_SIGNAL", std::to_string(signal_number)},
            {"KORVANTA_SHIM_MATCH", "/." + file + ".tmp-"}};
}

TEST_F(FileSafetyTest, ASignalInTheMiddleOfASaveLeavesNoTemporaryFile) {
    store_history(3);
    const fs::path export_file = home_.work() / "out.json";
    write_file(export_file, "the previous export");
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        fs::remove_all(home_.config_dir());
        const RunResult wizard =
            run({"config"}, signal_in_save(signal_number, "credentials.json"), answers(PASSWORD));
        // Ended by the signal itself, as the shell that sent it expects.
        EXPECT_EQ(wizard.term_signal, signal_number) << wizard.out << wizard.err;
        EXPECT_EQ(leftovers(home_.config_dir()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(credentials_json()));
        for (const auto& entry : fs::directory_iterator(home_.config_dir())) {
            EXPECT_EQ(read_file(entry.path()).find(PASSWORD), std::string::npos) << entry.path();
        }

        const RunResult exported =
            run({"export", "-o", "out.json"}, signal_in_save(signal_number, "out.json"));
        EXPECT_EQ(exported.term_signal, signal_number) << exported.err;
        EXPECT_EQ(leftovers(home_.work()), std::vector<std::string>{});
        EXPECT_EQ(read_file(export_file), "the previous export");
    }
}

TEST_F(FileSafetyTest, NamesTooLongForTheUsualTemporaryNameAreWrittenWholeToo) {
    // ".NAME.tmp-PID-RANDOM" passes the 255 bytes of a directory entry from about 233 bytes of
    // NAME on; up to 255 the target is still a name the file system takes.
    store_history(3);
    ASSERT_EQ(run({"export", "-o", "reference.json"}).exit_code, 0);
    const std::string exported = read_file(home_.work() / "reference.json");
    const auto ours = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home_.work())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".")) {
                names.push_back(name);
            }
        }
        return names;
    };
    for (const std::size_t length : {200u, 232u, 233u, 240u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 5, 'n') + ".json";
        const fs::path target = home_.work() / name;
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(existing ? "replacing a file" : "a new file");
            if (existing) {
                write_file(target, "the previous export");
            }
            const RunResult r = run({"export", "-o", name});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(target), exported);
            EXPECT_EQ(ours(), std::vector<std::string>{});
        }
        // A signal in the middle of the save removes the temporary file of either form.
        write_file(target, "the previous export");
        Environment signalled = signal_in_save(SIGTERM, "");
        signalled["KORVANTA_SHIM_MATCH"] = (home_.work() / ".").string();
        const RunResult stopped = run({"export", "-o", name}, signalled);
        EXPECT_EQ(stopped.term_signal, SIGTERM) << stopped.err;
        EXPECT_EQ(read_file(target), "the previous export");
        EXPECT_EQ(ours(), std::vector<std::string>{});
        fs::remove(target);
    }
}

TEST_F(FileSafetyTest, AFileSizeLimitFailsTheSaveLikeAFullDisk) {
    // The limit (512 bytes in the shell's blocks) stops the password's file half-way.
    const RunResult wizard = run({"config"}, {}, answers(std::string(3000, 'p')), UNDER_SIZE_LIMIT);
    EXPECT_EQ(wizard.exit_code, 1) << "signal " << wizard.term_signal;
    EXPECT_EQ(wizard.err, "Ошибка: Не удалось записать " + credentials_json().string() +
                              ": файл превысил допустимый размер\n");
    EXPECT_EQ(leftovers(home_.config_dir()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(credentials_json()));

    store_history(60);
    const fs::path export_file = home_.work() / "history.csv";
    write_file(export_file, "the previous export");
    const RunResult exported =
        run({"export", "--format", "csv", "-o", "history.csv"}, {}, {}, UNDER_SIZE_LIMIT);
    EXPECT_EQ(exported.exit_code, 1) << "signal " << exported.term_signal;
    EXPECT_EQ(exported.out, "");
    EXPECT_EQ(exported.err,
              "Ошибка: Не удалось записать файл history.csv: файл превысил допустимый размер\n");
    EXPECT_EQ(read_file(export_file), "the previous export");
    EXPECT_EQ(leftovers(home_.work()), std::vector<std::string>{});
}

TEST_F(FileSafetyTest, ConfigurationFilesThatAreNotRegularFilesAreRefused) {
    const std::string not_regular = ": это не обычный файл (каталог, канал или устройство)\n";
    struct Case {
        std::string name;
        fs::path path;
        std::function<void(const fs::path&)> make;
        int exit_code;
        std::string error;  // after "Ошибка: Не удалось прочитать <path>"
    };
    const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    const auto zero = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
    const auto directory = [](const fs::path& p) { fs::create_directories(p); };
    const auto sized = [](std::size_t size) {
        return
            [size](const fs::path& p) { write_file(p, "#" + std::string(size - 2, ' ') + "\n"); };
    };
    const std::vector<Case> cases = {
        {"config.toml is a pipe", config_toml(), fifo, 1, not_regular},
        {"config.toml leads to /dev/zero", config_toml(), zero, 1, not_regular},
        {"config.toml is a directory", config_toml(), directory, 1, not_regular},
        {"config.toml of 1 MiB and a byte", config_toml(), sized((1 << 20) + 1), 1,
         ": файл больше 1 МиБ\n"},
        {"config.toml of exactly 1 MiB", config_toml(), sized(1 << 20), 0, ""},
        {"credentials.json is a pipe", credentials_json(), fifo, 1, not_regular},
        {"credentials.json leads to /dev/zero", credentials_json(), zero, 1, not_regular},
        {"credentials.json of 1 MiB and a byte", credentials_json(), sized((1 << 20) + 1), 1,
         ": файл больше 1 МиБ\n"},
        // .env is not the program's own file: it is skipped, as it always was.
        {".env is a pipe", home_.work() / ".env", fifo, 0, ""},
        {".env leads to /dev/zero", home_.work() / ".env", zero, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_.config_dir());
        fs::remove(home_.work() / ".env");
        fs::create_directories(home_.config_dir());
        c.make(c.path);
        const RunResult result = run({"config", "--show"});
        ASSERT_FALSE(result.timed_out) << "the program hung on " << c.path;
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        if (c.exit_code != 0) {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "Ошибка: Не удалось прочитать " + c.path.string() + c.error);
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
}

void chown_tree(const fs::path& root, uid_t uid) {
    ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
}

TEST_F(FileSafetyTest, AnExportIntoAFileOfADirectoryThatTakesNoNewFileIsWrittenInPlace) {
    // The user "nobody" owns the data and one file in a directory of root's.
    store_history(2);
    fs::permissions(home_.root(), fs::perms(0755));
    for (const fs::path& dir :
         {home_.home(), home_.config_home(), home_.data_home(), home_.work()}) {
        chown_tree(dir, NOBODY);
    }
    const fs::path locked = home_.root() / "locked";
    fs::create_directories(locked);
    const fs::path target = locked / "history.csv";
    write_file(target, "the previous export");
    ASSERT_EQ(::chown(target.c_str(), NOBODY, NOBODY), 0);
    fs::permissions(target, fs::perms(0640));
    struct stat before {};
    ::stat(target.c_str(), &before);

    const RunResult result =
        run({"export", "--format", "csv", "-o", target.string()}, {}, {}, AS_NOBODY);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Экспортировано: " + target.string() + "\n");
    const std::string csv = read_file(target);
    EXPECT_EQ(csv.rfind("timestamp,amount_rub,", 0), 0u) << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);
    struct stat after {};
    ::stat(target.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, NOBODY);

    // A new file cannot be made there: the user's words, not the system's.
    const fs::path fresh = locked / "new.json";
    const RunResult refused = run({"export", "-o", fresh.string()}, {}, {}, AS_NOBODY);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "Ошибка: Не удалось записать файл " + fresh.string() + ": нет доступа\n");
    std::vector<fs::path> entries(fs::directory_iterator(locked), {});
    EXPECT_EQ(entries, std::vector<fs::path>{target});
}

TEST_F(FileSafetyTest, AFullDiskFailsAnInPlaceExportBeforeTheOldContentIsTouched) {
    if (const std::string why = test::mount_namespace_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // About 11 KB of JSON; the user "nobody" owns the data and the one file of a directory of
    // root's, so the export can only go into that file itself.
    store_history(60);
    fs::permissions(home_.root(), fs::perms(0755));
    for (const fs::path& dir :
         {home_.home(), home_.config_home(), home_.data_home(), home_.work()}) {
        chown_tree(dir, NOBODY);
    }
    const fs::path mounted = home_.root() / "mounted";
    fs::create_directories(mounted);
    const fs::path target = mounted / "locked" / "out.json";
    const fs::path kept = home_.root() / "after.json";  // the file as the run left it

    // A tmpfs of `size` for the one run, `filler` bytes of it taken, the old export in place;
    // the file is copied out before the mount goes away with the run.
    const auto run_full = [&](const std::string& size, int filler_pages) {
        const std::string script =
            "mount -t tmpfs -o size=" + size + " tmpfs '" + mounted.string() + "' && mkdir '" +
            target.parent_path().string() + "' && printf 'the previous export' > '" +
            target.string() + "' && chown 65534:65534 '" + target.string() + "' && " +
            (filler_pages > 0
                 ? "dd if=/dev/zero of='" + (mounted / "filler").string() +
                       "' bs=4096 count=" + std::to_string(filler_pages) + " 2>/dev/null && "
                 : "") +
            "{ \"$0\" \"$@\"; rc=$?; cp '" + target.string() + "' '" + kept.string() +
            "'; exit $rc; }";
        std::vector<std::string> wrapper = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script};
        wrapper.insert(wrapper.end(), AS_NOBODY.begin(), AS_NOBODY.end());
        return run({"export", "-o", target.string()}, {}, {}, wrapper);
    };

    // Four pages: the old file holds one, the filler two, one is free. Truncating first would
    // free the old page, fill two with the export's start and leave 8 KB of broken JSON.
    const RunResult full = run_full("16k", 2);
    EXPECT_EQ(full.exit_code, 1) << full.err;
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(full.err,
              "Ошибка: Не удалось записать файл " + target.string() + ": нет места на диске\n");
    EXPECT_EQ(read_file(kept), "the previous export");

    // With room, the same file gets the whole export, however much longer than before.
    const RunResult roomy = run_full("1m", 0);
    EXPECT_EQ(roomy.exit_code, 0) << roomy.err;
    const std::string json = read_file(kept);
    EXPECT_GT(json.size(), 8192u);
    EXPECT_EQ(nlohmann::json::parse(json).size(), 60u);
}

TEST_F(FileSafetyTest, AFullOrReadOnlyDiskIsReportedInTheUsersWords) {
    if (const std::string why = test::mount_namespace_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    store_history(60);
    const fs::path mounted = home_.root() / "mounted";
    fs::create_directories(mounted);

    const RunResult full = run({"export", "-o", (mounted / "out.json").string()}, {}, {},
                               with_mount(mounted, "size=4k"));
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.err, "Ошибка: Не удалось записать файл " + (mounted / "out.json").string() +
                            ": нет места на диске\n");

    const RunResult read_only = run({"config"}, {{"XDG_CONFIG_HOME", mounted.string()}},
                                    answers(""), with_mount(mounted, "ro"));
    EXPECT_EQ(read_only.exit_code, 1);
    EXPECT_EQ(read_only.err, "Ошибка: Не удалось создать каталог " +
                                 (mounted / "korvanta-ml-tui").string() +
                                 ": файловая система доступна только для чтения\n");
    EXPECT_TRUE(fs::is_empty(mounted));
}

TEST_F(FileSafetyTest, OutputTargetsOfEveryCommand) {
    const fs::path data = home_.data_dir();
    const fs::path db = data / "cache.db";
    store_history(3);
    // Old enough that the status line reads the same for the whole test ("2 ч назад").
    Storage(db).save_consumption(Consumption(
        {.period = Timestamp::from_sys(Timestamp::now_utc().to_sys() - std::chrono::minutes(150)),
         .amount_rub = Decimal::parse("12345.68")}));
    const std::string stored = read_file(db);
    fs::create_symlink(db, home_.work() / "db-link");
    fs::create_symlink(data / "cache.db-wal", home_.work() / "wal-link");

    const std::vector<std::vector<std::string>> commands = {
        {"export"},
        {"export", "--format", "csv"},
        {"status"},
        {"status", "--format", "json"},
        {"status", "--format", "prometheus"},
        {"status", "--refresh"},
    };
    const auto with_output = [](std::vector<std::string> command, const std::string& target) {
        command.insert(command.end(), {"-o", target});
        return command;
    };

    // The history database and its journals, by any way of naming them: refused, and nothing
    // is done (not even the refresh, which has no credentials here and would say so).
    const std::string database =
        ": это файл базы данных истории " + db.string() + ", экспорт стёр бы историю\n";
    const std::string journal = ": это служебный файл базы данных истории " + db.string() + "\n";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {db.string(), database},
        {"../xdg-data/korvanta-ml-tui/cache.db", database},
        {"db-link", database},
        {(data / "cache.db-journal").string(), journal},
        {"../xdg-data/korvanta-ml-tui/cache.db-wal", journal},
        {(data / "cache.db-shm").string(), journal},
        {"wal-link", journal},
    };
    for (const auto& command : commands) {
        for (const auto& [target, problem] : refused) {
            SCOPED_TRACE(command[0] + " " + command.back() + " -o " + target);
            const RunResult r = run(with_output(command, target));
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Ошибка: Нельзя экспортировать в " + target + problem);
        }
    }
    EXPECT_EQ(read_file(db), stored);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        EXPECT_FALSE(fs::exists(db.string() + suffix)) << suffix;
    }

    // Standard output by name or descriptor: the pipe the test reads gets the content; the
    // export's own line goes to standard error, out of the way of what it exported.
    const RunResult status_line = run({"status"});
    ASSERT_EQ(status_line.exit_code, 0) << status_line.err;
    ASSERT_EQ(run({"export", "-o", "reference.json"}).exit_code, 0);
    const std::string exported = read_file(home_.work() / "reference.json");
    for (const std::string target : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(target);
        const RunResult status = run({"status", "-o", target});
        EXPECT_EQ(status.exit_code, 0) << status.err;
        EXPECT_EQ(status.out, status_line.out);
        const RunResult exporting = run({"export", "-o", target});
        EXPECT_EQ(exporting.exit_code, 0) << exporting.err;
        EXPECT_EQ(exporting.out, exported);
        EXPECT_EQ(exporting.err, "Экспортировано: " + target + "\n");
    }
    const RunResult to_stderr = run({"status", "-o", "/dev/stderr"});
    EXPECT_EQ(to_stderr.exit_code, 0);
    EXPECT_EQ(to_stderr.out, "");
    EXPECT_EQ(to_stderr.err, status_line.out);

    // `>> log.txt`: appended to the file the shell opened, which stays the same file.
    const fs::path log = home_.work() / "log.txt";
    write_file(log, "before\n");
    struct stat before {};
    ::stat(log.c_str(), &before);
    const std::vector<std::string> appending = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >> log.txt"};
    EXPECT_EQ(run({"status", "-o", "/dev/stdout"}, {}, {}, appending).exit_code, 0);
    EXPECT_EQ(run({"export", "-o", "/dev/fd/1"}, {}, {}, appending).exit_code, 0);
    struct stat after {};
    ::stat(log.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(log), "before\n" + status_line.out + exported);

    // A descriptor the shell opened on the database is refused like its name.
    const RunResult onto_db = run({"status", "-o", "/dev/fd/3"}, {}, {},
                                  {"/bin/sh", "-c", "exec \"$0\" \"$@\" 3>> " + db.string()});
    EXPECT_EQ(onto_db.exit_code, 1);
    EXPECT_EQ(onto_db.err, "Ошибка: Нельзя экспортировать в /dev/fd/3" + database);
    EXPECT_EQ(read_file(db), stored);
    // A descriptor that is not open is an error of its own.
    const RunResult closed = run({"status", "-o", "/dev/fd/250"});
    EXPECT_EQ(closed.exit_code, 1);
    EXPECT_EQ(closed.err,
              "Ошибка: Не удалось записать файл /dev/fd/250: неверный дескриптор файла\n");
}

TEST_F(FileSafetyTest, ADiskWithNoRoomForANewFileKeepsTheOldExportWhole) {
    // No inode is left for the temporary file. Only a directory that refuses new files for
    // want of permission is written in place; here writing in place could cut the old export
    // short, so the save fails and the old file stays as it was.
    if (const std::string why = test::mount_namespace_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    store_history(3);
    const fs::path mounted = home_.root() / "mounted";
    fs::create_directories(mounted);
    const fs::path target = mounted / "out.json";
    const std::string quoted = "'" + target.string() + "'";
    const RunResult result = run(
        {"export", "-o", target.string()}, {}, {},
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
         "mount -t tmpfs -o nr_inodes=2 tmpfs '" + mounted.string() +
             "' && printf 'the previous export' > " + quoted +
             " && \"$0\" \"$@\"; status=$?; printf -- '--\\n'; cat " + quoted + "; exit $status"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Ошибка: Не удалось записать файл " + target.string() + ": нет места на диске\n");
    EXPECT_EQ(result.out, "--\nthe previous export");
}

}  // namespace
}  // namespace korvanta
