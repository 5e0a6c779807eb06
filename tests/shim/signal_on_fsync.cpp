// Preloaded into the program by tests (LD_PRELOAD): raises the signal KORVANTA_SHIM_SIGNAL
// from inside fsync() of a file whose path contains KORVANTA_SHIM_MATCH. For a file written
// whole, that is the middle of the save: the content is written, the file not yet renamed.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    const char* signal_number = std::getenv("KORVANTA_SHIM_SIGNAL");
    const char* match = std::getenv("KORVANTA_SHIM_MATCH");
    if (signal_number != nullptr && match != nullptr) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char name[4096];
        const ssize_t length = ::readlink(link, name, sizeof name - 1);
        if (length > 0) {
            name[length] = '\0';
            if (std::strstr(name, match) != nullptr)
                ::raise(std::atoi(signal_number));
        }
    }
    return real(fd);
}
