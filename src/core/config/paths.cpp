#include "core/config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/config/config.hpp"

namespace korvanta {

namespace fs = std::filesystem;

namespace {

fs::path home_dir(const Environment& environment) {
    if (const auto home = environment.get("HOME"); home && !home->empty()) {
        return fs::path(*home);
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

// A per-user directory of the program: under the XDG variable when it holds an absolute path,
// otherwise under the fallback in the home directory (relative values are invalid by the XDG
// rules); on macOS both are the one folder the system gives applications.
fs::path app_dir(const Environment& environment, const char* xdg_variable,
                 const char* xdg_fallback) {
#ifdef __APPLE__
    static_cast<void>(xdg_variable);
    static_cast<void>(xdg_fallback);
    return home_dir(environment) / "Library" / "Application Support" / std::string(APP_NAME);
#else
    if (const auto value = environment.get(xdg_variable); value && !trim(*value).empty()) {
        fs::path path(*value);
        if (path.is_absolute()) {
            return path / std::string(APP_NAME);
        }
    }
    return home_dir(environment) / xdg_fallback / std::string(APP_NAME);
#endif
}

}  // namespace

fs::path config_dir(const Environment& environment) {
    return app_dir(environment, "XDG_CONFIG_HOME", ".config");
}

fs::path data_dir(const Environment& environment) {
    return app_dir(environment, "XDG_DATA_HOME", ".local/share");
}

fs::path config_file(const Environment& environment) {
    return config_dir(environment) / "config.toml";
}
fs::path credentials_file(const Environment& environment) {
    return config_dir(environment) / "credentials.json";
}

}  // namespace korvanta
