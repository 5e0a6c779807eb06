// Files written whole on many threads at once. This executable's own fsync holds every save in
// its middle (the content written, the temporary file not yet renamed) until all of them are
// there, so more saves are in progress together than the signal cleanup keeps names for.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files/fileio.hpp"
#include "support/tempdir.hpp"

namespace {

std::mutex gate_mutex;
std::condition_variable gate;
int held = 0;        // saves waiting in fsync
int hold_until = 0;  // how many to gather before any goes on; 0 holds none

bool is_temporary_file(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char name[4096];
    const ssize_t length = ::readlink(link, name, sizeof name - 1);
    if (length <= 0) {
        return false;
    }
    name[length] = '\0';
    return std::strstr(name, ".tmp-") != nullptr;
}

}  // namespace

extern "C" int fsync(int fd) {
    using Sync = int (*)(int);
    static const auto real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
    if (is_temporary_file(fd)) {
        std::unique_lock lock(gate_mutex);
        if (hold_until > 0) {
            ++held;
            gate.notify_all();
            // Bounded, so that a save that never comes cannot hang the test.
            gate.wait_for(lock, std::chrono::seconds(20), [] { return held >= hold_until; });
        }
    }
    return real(fd);
}

namespace korvanta {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(ConcurrentSaves, MoreSavesAtOnceThanCleanupSlotsAllSucceedAndLeaveNoTemporaryFile) {
    constexpr int SAVES = 12;
    test::TempDir dir;
    {
        std::lock_guard lock(gate_mutex);
        held = 0;
        hold_until = SAVES;
    }
    std::vector<std::string> errors(SAVES);
    std::vector<std::thread> threads;
    for (int i = 0; i < SAVES; ++i) {
        threads.emplace_back([&, i] {
            try {
                replace_file_whole(dir.path() / ("file-" + std::to_string(i)),
                                   "content " + std::to_string(i));
            } catch (const std::exception& e) {
                errors[static_cast<std::size_t>(i)] = e.what();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    {
        std::lock_guard lock(gate_mutex);
        EXPECT_EQ(held, SAVES) << "the saves were not all in progress at once";
        hold_until = 0;
    }
    for (int i = 0; i < SAVES; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(errors[static_cast<std::size_t>(i)], "");
        EXPECT_EQ(read_file(dir.path() / ("file-" + std::to_string(i))),
                  "content " + std::to_string(i));
    }
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
        ++entries;
    }
    EXPECT_EQ(entries, SAVES);
}

}  // namespace
}  // namespace korvanta
