// Preloaded into the program by tests (LD_PRELOAD): raises the signal KORVANTA_SHIM_SIGNAL
// from inside fsync() or fdatasync() of a file whose path contains KORVANTA_SHIM_MATCH. For a
// file written whole, that is the middle of the save: the content is written, the file not
// yet renamed; for SQLite's journal, the middle of a commit. With KORVANTA_SHIM_PARENT set, the
// signal goes to the parent process instead: the dashboard, when its child is the one writing.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void signal_if_matching(int fd) {
    const char* signal_number = std::getenv("KORVANTA_SHIM_SIGNAL");
    const char* match = std::getenv("KORVANTA_SHIM_MATCH");
    if (signal_number != nullptr && match != nullptr) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char name[4096];
        const ssize_t length = ::readlink(link, name, sizeof name - 1);
        if (length > 0) {
            name[length] = '\0';
            if (std::strstr(name, match) != nullptr) {
                if (std::getenv("KORVANTA_SHIM_PARENT") != nullptr) {
                    ::kill(::getppid(), std::atoi(signal_number));
                } else {
                    ::raise(std::atoi(signal_number));
                }
            }
        }
    }
}

}  // namespace

extern "C" int fsync(int fd) {
    using Sync = int (*)(int);
    static const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
    signal_if_matching(fd);
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    using Sync = int (*)(int);
    static const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fdatasync"));
    signal_if_matching(fd);
    return real(fd);
}
