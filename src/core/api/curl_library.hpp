// libcurl opened when the first exchange needs it instead of linked into the program: loading it
// brings TLS and some thirty other shared libraries into the process, which would make every
// command several times slower to start, and most commands never send a request.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <curl/curl.h>

#include <string>

namespace korvanta::api {

// The libcurl functions the transport calls, resolved from the loaded library. Each pointer has
// the exact type of the declaration in the headers.
struct CurlLibrary {
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_setopt) multi_setopt = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&curl_multi_strerror) multi_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The libcurl at `path` (a bare file name is looked up where the system keeps its libraries),
// opened, checked and initialised on the first call for that path and kept for the life of the
// process: it is never closed, since curl's resolver threads may outlive the handle that started
// them. Throws NetworkError saying why when it cannot be used; later calls for the same path
// throw the same error again without another attempt. Safe to call from any thread.
const CurlLibrary& load_curl_library(const std::string& path);

}  // namespace korvanta::api
