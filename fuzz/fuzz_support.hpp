// Helpers shared by the fuzz targets: a failed property aborts with a message (libFuzzer then
// keeps the input), and the configuration readers get a private home of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace korvanta::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "property broken: %s\n", what.c_str());
    std::abort();
}

inline void check(bool holds, const std::string& what) {
    if (!holds) {
        fail(what);
    }
}

// A fresh HOME and XDG_CONFIG_HOME under the temporary directory, made the working directory
// (so no .env of the caller's is read) and removed when the process ends normally; the
// program's own variables of the caller's environment are dropped, whatever their case.
inline const std::filesystem::path& private_config_dir() {
    static const std::filesystem::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvanta-fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            fail("cannot create a temporary directory");
        }
        const std::filesystem::path home(pattern);
        static const std::filesystem::path root = home;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        for (bool again = true; again;) {
            again = false;
            for (char** env = environ; *env != nullptr; ++env) {
                std::string name(*env);
                name = name.substr(0, name.find('='));
                std::string upper = name;
                for (char& c : upper) {
                    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
                }
                if (upper.rfind("KORVNTA_", 0) == 0) {
                    unsetenv(name.c_str());
                    again = true;
                    break;
                }
            }
        }
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        std::filesystem::current_path(home);
        std::filesystem::create_directories(home / "korvanta-ml-tui");
        return home / "korvanta-ml-tui";
    }();
    return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        fail("cannot write " + path.string());
    }
}

}  // namespace korvanta::fuzz
