// Helpers shared by the fuzz targets: a failed property aborts with a message (libFuzzer then
// keeps the input), and the configuration readers get a private home and environment of
// their own.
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

#include "core/config/environment.hpp"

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

// Where the configuration readers look: a fresh HOME and XDG_CONFIG_HOME under the temporary
// directory, in an environment of their own (none of the caller's variables), and the
// directory made the working directory (so no .env of the caller's is read); removed when the
// process ends normally.
struct PrivateConfig {
    std::filesystem::path dir;  // the program's configuration directory in it
    korvanta::MapEnvironment environment;
};

inline const PrivateConfig& private_config() {
    static const PrivateConfig config = [] {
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
        std::filesystem::current_path(home);
        std::filesystem::create_directories(home / "korvanta-ml-tui");
        return PrivateConfig{
            home / "korvanta-ml-tui",
            korvanta::MapEnvironment{{"HOME", home.string()}, {"XDG_CONFIG_HOME", home.string()}}};
    }();
    return config;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        fail("cannot write " + path.string());
    }
}

}  // namespace korvanta::fuzz
