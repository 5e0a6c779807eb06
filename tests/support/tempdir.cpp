/*
 * Helpers that give a test its own files, environment and working directory. The classes follow
 * one pattern: a constructor or first change records the earlier state, and the destructor puts it
 * back or deletes what was made. TempHome builds its directory tree inside a TempDir, and
 * TempDir::write goes through the free write_file, so parent directories appear on demand.
 * clear_proxy_variables stands apart, since it keeps no record and undoes nothing.
 */
#include "support/tempdir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace korvanta::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would land directly under the root.
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string and
    // holds the real name afterwards.
    std::string pattern =
        (base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp")) +
        "/korvanta-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports failure instead of throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& relative, std::string_view content) const {
    fs::path target = path_ / relative;
    write_file(target, content);
    return target;
}

TempHome::TempHome() {
    for (const auto& dir : {home(), config_home(), data_home(), work()}) {
        fs::create_directories(dir);
    }
}

std::map<std::string, std::string> TempHome::env() const {
    return {
        {"HOME", home().string()},
        {"XDG_CONFIG_HOME", config_home().string()},
        {"XDG_DATA_HOME", data_home().string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
    };
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        // An empty optional means the variable did not exist, so it is removed rather than set to
        // an empty string.
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

void ScopedEnv::remember(const std::string& name) {
    // Only the first change to a name is recorded. After set("A", "1") and set("A", "2") the saved
    // value is still the one from before both.
    for (const auto& entry : saved_) {
        if (entry.first == name) {
            return;
        }
    }
    const char* value = std::getenv(name.c_str());
    // The value is copied because a later setenv or unsetenv may invalidate the pointer getenv
    // returned.
    saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

void ScopedEnv::unset_prefix(std::string_view prefix) {
    const auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    };
    const std::string wanted = lower(prefix);
    // Matches are collected as copies first, since unsetting a variable alters the environ array
    // being walked.
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        const std::string_view name = item.substr(0, item.find('='));
        if (lower(name.substr(0, wanted.size())) == wanted) {
            names.emplace_back(name);
        }
    }
    for (const auto& name : names) {
        unset(name);
    }
}

void clear_proxy_variables() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

// The old directory is read in the initializer, before the body moves away from it.
ScopedCwd::ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no particular order, so sorting is what lets callers compare
    // against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string proc_text(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0) {
                // A read that fails midway discards the earlier chunks, so the caller gets either
                // the whole text or nothing.
                text.clear();
            }
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace korvanta::test
