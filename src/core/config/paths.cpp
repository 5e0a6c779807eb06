#include "core/config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/config/config.hpp"

namespace korvanta {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home);
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return fs::path(found->pw_dir);
    }
    throw ConfigError("Не удалось определить домашний каталог: переменная HOME не задана");
}

#ifndef __APPLE__
// An XDG base directory: the variable when it holds an absolute path, otherwise the
// fallback under the home directory (relative values are invalid by the XDG rules).
fs::path xdg_dir(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && !trim(value).empty()) {
        fs::path path(value);
        if (path.is_absolute()) {
            return path;
        }
    }
    return home_dir() / fallback;
}
#endif

}  // namespace

fs::path config_dir() {
#ifdef __APPLE__
    return home_dir() / "Library" / "Application Support" / std::string(APP_NAME);
#else
    return xdg_dir("XDG_CONFIG_HOME", ".config") / std::string(APP_NAME);
#endif
}

fs::path data_dir() {
#ifdef __APPLE__
    return home_dir() / "Library" / "Application Support" / std::string(APP_NAME);
#else
    return xdg_dir("XDG_DATA_HOME", ".local/share") / std::string(APP_NAME);
#endif
}

fs::path config_file() {
    return config_dir() / "config.toml";
}
fs::path credentials_file() {
    return config_dir() / "credentials.json";
}

}  // namespace korvanta
