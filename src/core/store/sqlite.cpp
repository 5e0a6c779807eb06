#include "core/store/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"

namespace korvanta {

LockWait program_lock_wait() {
    LockWait wait;
#ifdef KORVANTA_TEST_HOOKS
    if (const char* file = std::getenv("KORVANTA_TEST_LOCK_WAIT_FILE"); file && *file) {
        wait.on_wait = [path = std::string(file)] {
            // One short line per wait, appended whole; a failure only leaves the test waiting.
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                constexpr std::string_view LINE = "lock wait\n";
                [[maybe_unused]] const ssize_t written = ::write(fd, LINE.data(), LINE.size());
                ::close(fd);
            }
        };
    }
#endif
    return wait;
}

namespace detail {

std::string sqlite_file_name(const std::filesystem::path& path) {
    return (path.is_absolute() ? path : std::filesystem::path(".") / path).string();
}

void configure_sqlite() {
    // Once, before the library's first use: SQLite takes a global mutex around every allocation
    // and free to count its memory, which nothing here reads. Were the library already in use
    // (a test's own connection opened first), the call is refused and the counting stays.
    static const bool configured = [] {
        return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    }();
    static_cast<void>(configured);
}

namespace {
// Also before main, while the process has a single thread: sqlite3_config() must not meet a
// connection being opened on another thread, and a test's own first connection then counts
// nothing either.
[[maybe_unused]] const bool configured_at_start = (configure_sqlite(), true);
}  // namespace

SqliteConnection::SqliteConnection(std::filesystem::path path, LockWait wait)
    : path_(std::move(path)), wait_(std::move(wait)) {}

void SqliteConnection::open() {
    configure_sqlite();
    const std::string name = sqlite_file_name(path_);
    // The store's own lock already keeps every use of the connection to one thread at a time;
    // SQLite's locking on each call (each column read, too) would only repeat it.
    const int rc =
        sqlite3_open_v2(name.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message =
            db_ ? sqlite_error_text(db_) : sqlite_error_text(rc, 0, sqlite3_errstr(rc));
        sqlite3_close(db_);
        db_ = nullptr;
        throw StorageError("Не удалось открыть базу данных " + path_text(path_) + ": " + message);
    }
    // Before anything touches the file: creating the tables waits for other processes too.
    share_wait(db_);
}

void SqliteConnection::close() {
    std::lock_guard lock(interrupt_mutex_);
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void SqliteConnection::share_wait(sqlite3* other) {
    sqlite3_busy_handler(other, &SqliteConnection::busy_wait, this);
}

void SqliteConnection::interrupt() {
    // Only the waits are cut short: a statement under way is left to finish, so that a
    // snapshot begun before quitting is not cut in half. The program's statements are all
    // short; what could hold quitting up is another process's lock.
    std::lock_guard lock(interrupt_mutex_);
    interrupted_ = true;
    interrupt_cv_.notify_all();
}

void SqliteConnection::pause(std::chrono::microseconds pause, std::stop_token stop) {
    std::unique_lock lock(interrupt_mutex_);
    interrupt_cv_.wait_for(lock, stop, pause, [&] { return interrupted_.load(); });
    if (interrupted_) {
        throw Cancelled{};
    }
}

// SQLite's own busy timeout sleeps where nothing can wake it; this one waits the same
// steps up to the same total, but interrupt() ends the wait at once.
int SqliteConnection::busy_wait(void* self, int attempts) {
    static constexpr std::array<int, 12> DELAYS = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr std::array<int, 12> TOTALS = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    auto& connection = *static_cast<SqliteConnection*>(self);
    if (attempts == 0 && connection.wait_.on_wait) {
        connection.wait_.on_wait();
    }
    const auto timeout = std::clamp<std::chrono::milliseconds::rep>(
        connection.wait_.timeout.count(), 0, std::numeric_limits<int>::max() / 2);
    int delay = 0;
    int prior = 0;
    if (attempts < int(DELAYS.size())) {
        delay = DELAYS[std::size_t(attempts)];
        prior = TOTALS[std::size_t(attempts)];
    } else {
        delay = DELAYS.back();
        prior = TOTALS.back() + delay * (attempts - int(DELAYS.size()) + 1);
    }
    if (prior + delay > timeout) {
        delay = int(timeout - prior);
        if (delay <= 0) {
            return 0;
        }
    }
    std::unique_lock lock(connection.interrupt_mutex_);
    const bool interrupted = connection.interrupt_cv_.wait_for(
        lock, connection.call_stop_, std::chrono::milliseconds(delay),
        [&] { return connection.interrupted_.load(); });
    return interrupted || connection.call_stop_.stop_requested() ? 0 : 1;
}

void SqliteConnection::stop_point() {
    if ((interrupted_ && !finishing_) || call_stop_.stop_requested()) {
        throw Cancelled{};
    }
}

sqlite3* SqliteConnection::handle() {
    if (interrupted_ && !finishing_) {
        throw Cancelled{};
    }
    if (!db_) {
        throw StorageError("База данных " + path_text(path_) + " закрыта");
    }
    return db_;
}

void SqliteConnection::fail(std::string_view table) {
    if (interrupted_ || call_stop_.stop_requested()) {
        throw Cancelled{};
    }
    fail(table, db_ ? sqlite_error_text(db_) : "нет соединения");
}

void SqliteConnection::fail(std::string_view table, std::string_view message) {
    std::string text =
        (opening_ ? "Не удалось открыть базу данных " : "Ошибка базы данных ") + path_text(path_);
    if (!table.empty()) {
        text += ", таблица " + std::string(table);
    }
    throw StorageError(text + ": " + std::string(message));
}

}  // namespace detail

}  // namespace korvanta
