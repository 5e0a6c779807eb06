#include "core/store/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/text.hpp"

namespace korvanta {

namespace fs = std::filesystem;

namespace detail {

// This SQLite reads a name beginning with "file:" as a URI with options of its own; a relative
// path is anchored so that the name is only ever a file name.
std::string sqlite_file_name(const fs::path& path) {
    return (path.is_absolute() ? path : fs::path(".") / path).string();
}

}  // namespace detail

void Storage::interrupt() {
    // Only the waits are cut short: a statement under way is left to finish, so that a
    // snapshot begun before quitting is not cut in half. The program's statements are all
    // short; what could hold quitting up is another process's lock.
    std::lock_guard lock(interrupt_mutex_);
    interrupted_ = true;
    interrupt_cv_.notify_all();
}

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

// SQLite's own busy timeout sleeps where nothing can wake it; this one waits the same
// steps up to the same total, but interrupt() ends the wait at once.
int Storage::busy_wait(void* self, int attempts) {
    static constexpr std::array<int, 12> DELAYS = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    static constexpr std::array<int, 12> TOTALS = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
    auto& storage = *static_cast<Storage*>(self);
    if (attempts == 0 && storage.wait_.on_wait) {
        storage.wait_.on_wait();
    }
    const auto timeout = std::clamp<std::chrono::milliseconds::rep>(
        storage.wait_.timeout.count(), 0, std::numeric_limits<int>::max() / 2);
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
    std::unique_lock lock(storage.interrupt_mutex_);
    const bool interrupted =
        storage.interrupt_cv_.wait_for(lock, storage.call_stop_, std::chrono::milliseconds(delay),
                                       [&] { return storage.interrupted_.load(); });
    return interrupted || storage.call_stop_.stop_requested() ? 0 : 1;
}

void Storage::stop_point() {
    if ((interrupted_ && !finishing_) || call_stop_.stop_requested()) {
        throw Cancelled{};
    }
}

sqlite3* Storage::connection() {
    if (interrupted_ && !finishing_) {
        throw Cancelled{};
    }
    if (!db_) {
        throw StorageError("База данных " + path_text(path_) + " закрыта");
    }
    return db_;
}

void Storage::fail(std::string_view table) {
    if (interrupted_ || call_stop_.stop_requested()) {
        throw Cancelled{};
    }
    fail(table, db_ ? sqlite_error_text(db_) : "нет соединения");
}

void Storage::fail(std::string_view table, std::string_view message) {
    std::string text =
        (opening_ ? "Не удалось открыть базу данных " : "Ошибка базы данных ") + path_text(path_);
    if (!table.empty()) {
        text += ", таблица " + std::string(table);
    }
    throw StorageError(text + ": " + std::string(message));
}

}  // namespace korvanta
