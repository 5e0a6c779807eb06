#include "core/files/fileio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <random>

#include "base/text.hpp"
#include "core/files/syserror.hpp"

namespace korvanta {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- temporary files and signals

// The signals that end a process on the user's request. While a temporary file exists, each
// of them removes it first; the handler can only use what is async-signal-safe, so the
// names wait for it in fixed buffers.
constexpr std::array<int, 3> CLEANUP_SIGNALS = {SIGTERM, SIGINT, SIGHUP};

enum SlotState : int { FREE = 0, CLAIMED = 1, ARMED = 2 };

struct PendingTemp {
    std::atomic<int> state{FREE};
    std::array<char, 4096> path{};
};
static_assert(std::atomic<int>::is_always_lock_free);

// One slot per write in progress; more writes at once than slots go without the cleanup.
std::array<PendingTemp, 4> pending;

// What each signal did before the first write in progress installed the handler.
std::mutex handlers_mutex;
int writers = 0;
std::array<struct sigaction, CLEANUP_SIGNALS.size()> previous{};
std::array<bool, CLEANUP_SIGNALS.size()> installed{};

bool is_default(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}
bool is_ignored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

void remove_pending_temp_files() noexcept {
    for (PendingTemp& slot : pending) {
        if (slot.state.load() == ARMED) {
            ::unlink(slot.path.data());
        }
    }
}

namespace {

extern "C" void on_cleanup_signal(int sig, siginfo_t* info, void* context) {
    std::size_t index = 0;
    while (index < CLEANUP_SIGNALS.size() && CLEANUP_SIGNALS[index] != sig) {
        ++index;
    }
    if (index == CLEANUP_SIGNALS.size()) {
        return;
    }
    const struct sigaction& before = previous[index];
    if (!is_default(before)) {
        // The program's own handler decides: it sets a flag and lets the write finish (the
        // file is then renamed or removed on the normal way out), or it ends the process
        // and calls remove_pending_temp_files() first.
        if ((before.sa_flags & SA_SIGINFO) != 0) {
            before.sa_sigaction(sig, info, context);
        } else {
            before.sa_handler(sig);
        }
        return;
    }
    const int saved_errno = errno;
    remove_pending_temp_files();
    // The default action, once this handler returns and the signal is unblocked.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(sig, &default_action, nullptr);
    ::raise(sig);
    errno = saved_errno;
}

// Installs the cleanup handler for the lifetime of the writes in progress and holds one slot
// for this write's temporary file.
class TempCleanup {
  public:
    TempCleanup() {
        {
            std::lock_guard lock(handlers_mutex);
            if (writers++ == 0) {
                install();
            }
        }
        for (PendingTemp& candidate : pending) {
            int expected = FREE;
            if (candidate.state.compare_exchange_strong(expected, CLAIMED)) {
                slot_ = &candidate;
                break;
            }
        }
    }
    ~TempCleanup() {
        if (slot_ != nullptr) {
            slot_->state.store(FREE);
        }
        std::lock_guard lock(handlers_mutex);
        if (--writers == 0) {
            uninstall();
        }
    }
    TempCleanup(const TempCleanup&) = delete;
    TempCleanup& operator=(const TempCleanup&) = delete;

    // From now on a signal removes `path` (which may not exist yet).
    void arm(const fs::path& path) {
        if (slot_ == nullptr) {
            return;
        }
        slot_->state.store(CLAIMED);
        const std::string& name = path.native();
        if (name.size() >= slot_->path.size()) {
            return;
        }
        std::memcpy(slot_->path.data(), name.c_str(), name.size() + 1);
        slot_->state.store(ARMED);
    }
    // The file is renamed or removed: nothing is left for a signal to remove.
    void disarm() {
        if (slot_ != nullptr) {
            slot_->state.store(CLAIMED);
        }
    }

  private:
    static void install() {
        for (std::size_t i = 0; i < CLEANUP_SIGNALS.size(); ++i) {
            installed[i] = false;
            if (::sigaction(CLEANUP_SIGNALS[i], nullptr, &previous[i]) != 0 ||
                is_ignored(previous[i])) {
                continue;  // an ignored signal ends nothing, and stays ignored
            }
            struct sigaction action {};
            action.sa_sigaction = on_cleanup_signal;
            action.sa_mask = previous[i].sa_mask;
            action.sa_flags = SA_SIGINFO | (previous[i].sa_flags & SA_RESTART);
            installed[i] = ::sigaction(CLEANUP_SIGNALS[i], &action, nullptr) == 0;
        }
    }
    static void uninstall() {
        for (std::size_t i = 0; i < CLEANUP_SIGNALS.size(); ++i) {
            if (installed[i]) {
                ::sigaction(CLEANUP_SIGNALS[i], &previous[i], nullptr);
            }
            installed[i] = false;
        }
    }

    PendingTemp* slot_ = nullptr;
};

[[noreturn]] void throw_errno(int error) {
    throw std::system_error(error, std::generic_category());
}

// The longest name a directory entry may have on the file systems we write to.
constexpr std::size_t MAX_NAME_BYTES = 255;

// The temporary file's name: the target's own with the process and a random number, so a
// leftover says what it was; for a name too long to carry them, one of our own.
std::string temp_name(const std::string& name, std::random_device& random) {
    std::string temp =
        "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    if (temp.size() <= MAX_NAME_BYTES) {
        return temp;
    }
    static constexpr std::string_view LETTERS =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    temp = ".korvanta-";
    for (int i = 0; i < 6; ++i) {
        temp += LETTERS[random() % LETTERS.size()];
    }
    return temp + ".tmp";
}

// Makes sure the file can hold `size` bytes before any of its old content is overwritten, so
// that a full disk, a quota or a size limit fails the write with the file as it was. The
// blocks are reserved without changing the file's size: a crash before the write leaves no
// tail of zeros.
void reserve_space(int fd, std::size_t size) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
        throw_errno(EFBIG);
    }
    if (size == 0) {
        return;
    }
    int result = 0;
    do {
        result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        throw_errno(errno);
    }
    // A file system that cannot reserve: its free space is the next best answer. What the
    // file already holds is reused.
    struct stat st {};
    struct statvfs vfs {};
    if (::fstat(fd, &st) != 0 || ::fstatvfs(fd, &vfs) != 0) {
        return;  // nothing to compare with: the write itself reports a full disk
    }
    const std::uintmax_t held = static_cast<std::uintmax_t>(st.st_blocks) * 512;
    // Root may use the blocks the file system keeps back for it.
    const std::uintmax_t free_blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    if (size > held && size - held > free_blocks * vfs.f_frsize) {
        throw_errno(ENOSPC);
    }
}

}  // namespace

void ignore_file_size_signal() {
    ::signal(SIGXFSZ, SIG_IGN);
}

void write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t put = ::write(fd, content.data(), content.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno);
        }
        content.remove_prefix(static_cast<std::size_t>(put));
    }
}

void replace_file_whole(const fs::path& path, std::string_view content,
                        const ReplaceOptions& options) {
    replace_file_whole(
        path, [content](const TextPut& put) { put(content); }, options);
}

void replace_file_whole(const fs::path& path, const TextProducer& produce,
                        const ReplaceOptions& options) {
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;

    TempCleanup cleanup;
    std::random_device random;
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path;
        temp.replace_filename(temp_name(path.filename().string(), random));
        cleanup.arm(temp);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
        if (fd < 0 && errno != EEXIST) {
            throw TempFileError(errno, std::generic_category());
        }
    }
    if (fd < 0) {
        throw TempFileError(EEXIST, std::generic_category());
    }

    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        cleanup.disarm();
        throw_errno(error);
    };
    if (existed && options.keep_existing_mode) {
        if (::fchmod(fd, old.st_mode & 07777) != 0) {
            fail(errno);
        }
    } else if (options.exact_mode && ::fchmod(fd, options.mode) != 0) {
        fail(errno);
    }
    // A failed write ends the text; the producer's own errors pass through unchanged.
    std::optional<int> write_error;
    try {
        produce([&](std::string_view piece) {
            if (write_error) {
                throw_errno(*write_error);
            }
            try {
                write_all(fd, piece);
            } catch (const std::system_error& e) {
                write_error = e.code().value();
                throw;
            }
        });
    } catch (...) {
        if (write_error) {
            fail(*write_error);
        }
        ::close(fd);
        ::unlink(temp.c_str());
        cleanup.disarm();
        throw;
    }
    if (write_error) {
        fail(*write_error);
    }
    if (::fsync(fd) != 0) {
        fail(errno);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        cleanup.disarm();
        throw_errno(error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        cleanup.disarm();
        throw_errno(error);
    }
    cleanup.disarm();
}

void overwrite_file(const fs::path& path, std::string_view content) {
    // Not truncated on opening: the old content stays until the space for the new is sure.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw_errno(errno);
    }
    try {
        reserve_space(fd, content.size());
        write_all(fd, content);
        // An old content longer than the new goes only now.
        if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
            throw_errno(errno);
        }
    } catch (const std::system_error&) {
        ::close(fd);
        throw;
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw_errno(error);
    }
    if (::close(fd) != 0) {
        throw_errno(errno);
    }
}

fs::path final_target(const fs::path& path) {
    // Link by link, so that a dangling link also leads to the path it names.
    fs::path current = path;
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec))) {
            return current;
        }
        const fs::path next = fs::read_symlink(current, ec);
        if (ec) {
            return current;
        }
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return path;  // a loop: writing to it fails with the system's own error
}

namespace {

// ---------------------------------------------------------------- output files

[[noreturn]] void throw_output_error(const fs::path& path, int error) {
    throw OutputFileError("Не удалось записать файл " + path_text(path) + ": " +
                          system_error_text(error));
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && same_file(sa, sb);
}

fs::path directory_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// The descriptor number that ends a path of the form `prefix` + digits.
std::optional<int> number_after(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view digits = text.substr(prefix.size());
    int fd = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || fd < 0) {
        return std::nullopt;
    }
    return fd;
}

// The descriptor that an absolute path names by itself, without looking at the file system.
std::optional<int> descriptor_named(const fs::path& absolute) {
    const std::string text = absolute.lexically_normal().string();
    if (text == "/dev/stdout") {
        return 1;
    }
    if (text == "/dev/stderr") {
        return 2;
    }
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (const std::string_view prefix :
         {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
          std::string_view("/proc/thread-self/fd/"), std::string_view(own)}) {
        if (const auto fd = number_after(text, prefix)) {
            return fd;
        }
    }
    return std::nullopt;
}

// For what cannot be replaced: a terminal, a pipe, a device.
void write_directly(const fs::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw_output_error(path, errno);
    }
    try {
        write_all(fd, content);
    } catch (const std::system_error& e) {
        ::close(fd);
        throw_output_error(path, e.code().value());
    }
    if (::close(fd) != 0) {
        throw_output_error(path, errno);
    }
}

// Through the descriptor as the process got it: at its offset, in its mode (O_APPEND
// included), never truncated, never closed.
void write_descriptor(const fs::path& path, int fd, std::string_view content) {
    // What the process has printed through stdio comes first.
    std::fflush(nullptr);
    try {
        write_all(fd, content);
    } catch (const std::system_error& e) {
        throw_output_error(path, e.code().value());
    }
}

}  // namespace

std::optional<int> output_descriptor(const fs::path& path) {
    if (path == "-") {
        return 1;
    }
    std::error_code ec;
    fs::path current = fs::absolute(path, ec);
    if (ec) {
        return std::nullopt;
    }
    for (int hop = 0; hop < 40; ++hop) {
        if (const auto fd = descriptor_named(current)) {
            return fd;
        }
        // A link among the directories (/dev/fd is one) counts as what it leads to.
        const fs::path parent = fs::weakly_canonical(current.parent_path(), ec);
        if (!ec) {
            if (const auto fd = descriptor_named(parent / current.filename())) {
                return fd;
            }
        }
        if (!fs::is_symlink(fs::symlink_status(current, ec))) {
            return std::nullopt;
        }
        const fs::path next = fs::read_symlink(current, ec);
        if (ec) {
            return std::nullopt;
        }
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return std::nullopt;
}

void refuse_database_target(const fs::path& path, const fs::path& database) {
    const auto refuse_database = [&] {
        throw OutputFileError("Нельзя экспортировать в " + path_text(path) +
                              ": это файл базы данных истории " + path_text(database) +
                              ", экспорт стёр бы историю");
    };
    const auto refuse_journal = [&] {
        throw OutputFileError("Нельзя экспортировать в " + path_text(path) +
                              ": это служебный файл базы данных истории " + path_text(database));
    };
    const fs::path db = final_target(database);
    constexpr std::array<std::string_view, 3> JOURNALS = {"-journal", "-wal", "-shm"};

    if (const auto fd = output_descriptor(path)) {
        // A descriptor the shell opened on the database (`3>> cache.db`).
        struct stat opened {};
        if (::fstat(*fd, &opened) != 0) {
            return;  // not open: writing reports it
        }
        struct stat other {};
        if (::stat(db.c_str(), &other) == 0 && same_file(opened, other)) {
            refuse_database();
        }
        for (const std::string_view suffix : JOURNALS) {
            const fs::path journal = db.native() + std::string(suffix);
            if (::stat(journal.c_str(), &other) == 0 && same_file(opened, other)) {
                refuse_journal();
            }
        }
        return;
    }
    // The database and its journals are found by their device and inode, whatever path,
    // link or mount leads to them; a journal that does not exist yet by its name in the
    // database's directory.
    const fs::path written = final_target(path);
    if (same_file(written, db)) {
        refuse_database();
    }
    for (const std::string_view suffix : JOURNALS) {
        const fs::path journal = db.native() + std::string(suffix);
        if (same_file(written, journal) ||
            (written.filename() == journal.filename() &&
             same_file(directory_of(written), directory_of(journal)))) {
            refuse_journal();
        }
    }
}

void write_output_file(const fs::path& path, std::string_view content, const fs::path& database) {
    write_output_file(
        path, [content](const TextPut& put) { put(content); }, database);
}

void write_output_file(const fs::path& path, const TextProducer& produce,
                       const fs::path& database) {
    refuse_database_target(path, database);
    const auto whole = [&] {
        std::string text;
        produce([&](std::string_view piece) { text += piece; });
        return text;
    };
    if (const auto fd = output_descriptor(path)) {
        write_descriptor(path, *fd, whole());
        return;
    }
    const fs::path target = final_target(path);
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists ? !S_ISREG(st.st_mode) : errno != ENOENT) {
        write_directly(path, whole());
        return;
    }
    // Told apart from the write's own errors, which are the user's "could not write".
    std::exception_ptr produce_error;
    const TextProducer guarded = [&](const TextPut& put) {
        bool putting = false;
        try {
            produce([&](std::string_view piece) {
                putting = true;
                put(piece);
                putting = false;
            });
        } catch (...) {
            if (!putting) {
                produce_error = std::current_exception();
            }
            throw;
        }
    };
    try {
        // 0666 through the umask for a new file; a replaced one keeps its permissions.
        replace_file_whole(target, guarded, {.keep_existing_mode = true});
    } catch (const TempFileError& e) {
        // Raised before anything is produced: the text is made now, for the file itself.
        // A directory that takes no new file, holding a file its owner may write: the
        // output goes into that file itself. Not atomic, but the only way to write it.
        const int error = e.code().value();
        if (!exists || (error != EACCES && error != EPERM)) {
            throw_output_error(path, error);
        }
        const std::string content = whole();
        try {
            overwrite_file(target, content);
        } catch (const std::system_error& in_place) {
            throw_output_error(path, in_place.code().value());
        }
    } catch (const std::system_error& e) {
        if (produce_error) {
            std::rethrow_exception(produce_error);
        }
        throw_output_error(path, e.code().value());
    }
}

SmallFile read_small_file(const fs::path& path, std::size_t max_size) {
    // Looked at before opening: opening a pipe waits for a writer, and opening a device
    // can have effects of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return {SmallFile::Status::Missing, {}};
        }
        throw_errno(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return {SmallFile::Status::NotRegular, {}};
    }
    if (static_cast<std::uintmax_t>(st.st_size) > max_size) {
        return {SmallFile::Status::TooLarge, {}};
    }

    // O_NONBLOCK: should a pipe have taken the file's place meanwhile, opening it does not
    // wait; fstat() below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return {SmallFile::Status::Missing, {}};
        }
        throw_errno(errno);
    }
    SmallFile result{SmallFile::Status::Read, {}};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw_errno(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return {SmallFile::Status::NotRegular, {}};
    }
    // A file that grows while it is read is cut off one byte past the limit.
    std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            throw_errno(error);
        }
        if (got == 0) {
            break;
        }
        result.content.append(buffer.data(), static_cast<std::size_t>(got));
        if (result.content.size() > max_size) {
            ::close(fd);
            return {SmallFile::Status::TooLarge, {}};
        }
    }
    ::close(fd);
    return result;
}

}  // namespace korvanta
