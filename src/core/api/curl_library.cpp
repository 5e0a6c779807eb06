#include "core/api/curl_library.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/http.hpp"

namespace korvanta::api {

namespace {

// The oldest libcurl that has every call and option the transport uses (CURLOPT_QUICK_EXIT).
constexpr unsigned MIN_VERSION = 0x075700;
constexpr const char* MIN_VERSION_TEXT = "7.87.0";

std::string version_text(unsigned number) {
    return std::to_string((number >> 16) & 0xff) + "." + std::to_string((number >> 8) & 0xff) +
           "." + std::to_string(number & 0xff);
}

std::string unusable(const std::string& path, const std::string& why) {
    return "Сетевая библиотека " + path + " не подходит: " + why;
}

// Closes a library that turned out not to be a usable libcurl; one that was initialised stays.
struct Handle {
    void* library = nullptr;
    ~Handle() {
        if (library != nullptr) {
            dlclose(library);
        }
    }
};

template <typename Function>
void resolve(const Handle& handle, const std::string& path, const char* name, Function& slot) {
    void* symbol = dlsym(handle.library, name);
    if (symbol == nullptr) {
        throw NetworkError(unusable(path, std::string("в ней нет функции ") + name));
    }
    // POSIX guarantees that a data pointer from dlsym converts to the function it names.
    slot = reinterpret_cast<Function>(symbol);
}

CurlLibrary open_library(const std::string& path) {
    Handle handle{dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)};
    if (handle.library == nullptr) {
        const char* error = dlerror();
        std::string detail = error != nullptr ? error : path;
        // The usual case, a file (libcurl or one it needs) that is not installed, in our words;
        // anything else keeps the loader's own.
        static constexpr std::string_view NOT_FOUND =
            "cannot open shared object file: No such file or directory";
        if (detail.ends_with(NOT_FOUND)) {
            detail.replace(detail.size() - NOT_FOUND.size(), NOT_FOUND.size(), "нет такого файла");
        }
        throw NetworkError(std::string("Сетевая библиотека не загружена (нужна libcurl ") +
                           MIN_VERSION_TEXT + " или новее, пакет libcurl4): " + detail);
    }

    decltype(&curl_version_info) version_info = nullptr;
    decltype(&curl_global_init) global_init = nullptr;
    resolve(handle, path, "curl_version_info", version_info);
    resolve(handle, path, "curl_global_init", global_init);
    CurlLibrary lib;
    resolve(handle, path, "curl_easy_init", lib.easy_init);
    resolve(handle, path, "curl_easy_cleanup", lib.easy_cleanup);
    resolve(handle, path, "curl_easy_reset", lib.easy_reset);
    resolve(handle, path, "curl_easy_setopt", lib.easy_setopt);
    resolve(handle, path, "curl_easy_getinfo", lib.easy_getinfo);
    resolve(handle, path, "curl_easy_strerror", lib.easy_strerror);
    resolve(handle, path, "curl_multi_init", lib.multi_init);
    resolve(handle, path, "curl_multi_cleanup", lib.multi_cleanup);
    resolve(handle, path, "curl_multi_setopt", lib.multi_setopt);
    resolve(handle, path, "curl_multi_add_handle", lib.multi_add_handle);
    resolve(handle, path, "curl_multi_remove_handle", lib.multi_remove_handle);
    resolve(handle, path, "curl_multi_perform", lib.multi_perform);
    resolve(handle, path, "curl_multi_info_read", lib.multi_info_read);
    resolve(handle, path, "curl_multi_poll", lib.multi_poll);
    resolve(handle, path, "curl_multi_wakeup", lib.multi_wakeup);
    resolve(handle, path, "curl_multi_strerror", lib.multi_strerror);
    resolve(handle, path, "curl_slist_append", lib.slist_append);
    resolve(handle, path, "curl_slist_free_all", lib.slist_free_all);

    const curl_version_info_data* info = version_info(CURLVERSION_NOW);
    if (info == nullptr || info->version_num < MIN_VERSION) {
        const std::string found = info != nullptr ? version_text(info->version_num) : "?";
        throw NetworkError(unusable(
            path, "версия libcurl " + found + ", нужна " + MIN_VERSION_TEXT + " или новее"));
    }
    // curl_global_init runs once per library before any other call; the caller's lock keeps
    // two threads from racing into it.
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        throw NetworkError("Сетевая библиотека libcurl не запустилась: " +
                           std::string(lib.easy_strerror(code)));
    }
    handle.library = nullptr;  // kept open for the life of the process
    return lib;
}

struct Loaded {
    std::optional<CurlLibrary> library;
    std::string error;
};

}  // namespace

const CurlLibrary& load_curl_library(const std::string& path) {
    // Never destroyed: a refresh thread that is left to finish while the process exits may
    // still reach for its library after static destructors have run.
    static std::mutex& mutex = *new std::mutex;
    static std::map<std::string, Loaded>& loaded = *new std::map<std::string, Loaded>;

    const std::lock_guard lock(mutex);
    auto [entry, fresh] = loaded.try_emplace(path);
    if (fresh) {
        try {
            entry->second.library = open_library(path);
        } catch (const NetworkError& error) {
            entry->second.error = error.message();
        }
    }
    if (!entry->second.library) {
        throw NetworkError(entry->second.error);
    }
    return *entry->second.library;
}

}  // namespace korvanta::api
