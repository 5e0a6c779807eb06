#include "fileio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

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
        if (slot.state.load() == ARMED)
            ::unlink(slot.path.data());
    }
}

namespace {

extern "C" void on_cleanup_signal(int sig, siginfo_t* info, void* context) {
    std::size_t index = 0;
    while (index < CLEANUP_SIGNALS.size() && CLEANUP_SIGNALS[index] != sig)
        ++index;
    if (index == CLEANUP_SIGNALS.size())
        return;
    const struct sigaction& before = previous[index];
    if (!is_default(before)) {
        // The program's own handler decides: it sets a flag and lets the write finish (the
        // file is then renamed or removed on the normal way out), or it ends the process
        // and calls remove_pending_temp_files() first.
        if ((before.sa_flags & SA_SIGINFO) != 0)
            before.sa_sigaction(sig, info, context);
        else
            before.sa_handler(sig);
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
            if (writers++ == 0)
                install();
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
        if (slot_ != nullptr)
            slot_->state.store(FREE);
        std::lock_guard lock(handlers_mutex);
        if (--writers == 0)
            uninstall();
    }
    TempCleanup(const TempCleanup&) = delete;
    TempCleanup& operator=(const TempCleanup&) = delete;

    // From now on a signal removes `path` (which may not exist yet).
    void arm(const fs::path& path) {
        if (slot_ == nullptr)
            return;
        slot_->state.store(CLAIMED);
        const std::string& name = path.native();
        if (name.size() >= slot_->path.size())
            return;
        std::memcpy(slot_->path.data(), name.c_str(), name.size() + 1);
        slot_->state.store(ARMED);
    }
    // The file is renamed or removed: nothing is left for a signal to remove.
    void disarm() {
        if (slot_ != nullptr)
            slot_->state.store(CLAIMED);
    }

  private:
    static void install() {
        for (std::size_t i = 0; i < CLEANUP_SIGNALS.size(); ++i) {
            installed[i] = false;
            if (::sigaction(CLEANUP_SIGNALS[i], nullptr, &previous[i]) != 0 ||
                is_ignored(previous[i]))
                continue;  // an ignored signal ends nothing, and stays ignored
            struct sigaction action {};
            action.sa_sigaction = on_cleanup_signal;
            action.sa_mask = previous[i].sa_mask;
            action.sa_flags = SA_SIGINFO | (previous[i].sa_flags & SA_RESTART);
            installed[i] = ::sigaction(CLEANUP_SIGNALS[i], &action, nullptr) == 0;
        }
    }
    static void uninstall() {
        for (std::size_t i = 0; i < CLEANUP_SIGNALS.size(); ++i) {
            if (installed[i])
                ::sigaction(CLEANUP_SIGNALS[i], &previous[i], nullptr);
            installed[i] = false;
        }
    }

    PendingTemp* slot_ = nullptr;
};

[[noreturn]] void throw_errno(int error) {
    throw std::system_error(error, std::generic_category());
}

}  // namespace

void ignore_file_size_signal() {
    ::signal(SIGXFSZ, SIG_IGN);
}

void write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t put = ::write(fd, content.data(), content.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(errno);
        }
        content.remove_prefix(static_cast<std::size_t>(put));
    }
}

void replace_file_whole(const fs::path& path, std::string_view content,
                        const ReplaceOptions& options) {
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;

    TempCleanup cleanup;
    std::random_device random;
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = path;
        temp.replace_filename("." + path.filename().string() + ".tmp-" +
                              std::to_string(::getpid()) + "-" + std::to_string(random()));
        cleanup.arm(temp);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
        if (fd < 0 && errno != EEXIST)
            throw TempFileError(errno, std::generic_category());
    }
    if (fd < 0)
        throw TempFileError(EEXIST, std::generic_category());

    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        cleanup.disarm();
        throw_errno(error);
    };
    if (existed && options.keep_existing_mode) {
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            fail(errno);
    } else if (options.exact_mode && ::fchmod(fd, options.mode) != 0) {
        fail(errno);
    }
    try {
        write_all(fd, content);
    } catch (const std::system_error& e) {
        fail(e.code().value());
    }
    if (::fsync(fd) != 0)
        fail(errno);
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        throw_errno(errno);
    try {
        write_all(fd, content);
    } catch (const std::system_error&) {
        ::close(fd);
        throw;
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw_errno(error);
    }
    if (::close(fd) != 0)
        throw_errno(errno);
}

fs::path final_target(const fs::path& path) {
    // Link by link, so that a dangling link also leads to the path it names.
    fs::path current = path;
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec)))
            return current;
        const fs::path next = fs::read_symlink(current, ec);
        if (ec)
            return current;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return path;  // a loop: writing to it fails with the system's own error
}

SmallFile read_small_file(const fs::path& path, std::size_t max_size) {
    // Looked at before opening: opening a pipe waits for a writer, and opening a device
    // can have effects of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {SmallFile::Status::Missing, {}};
        throw_errno(errno);
    }
    if (!S_ISREG(st.st_mode))
        return {SmallFile::Status::NotRegular, {}};
    if (static_cast<std::uintmax_t>(st.st_size) > max_size)
        return {SmallFile::Status::TooLarge, {}};

    // O_NONBLOCK: should a pipe have taken the file's place meanwhile, opening it does not
    // wait; fstat() below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {SmallFile::Status::Missing, {}};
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
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            throw_errno(error);
        }
        if (got == 0)
            break;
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
