// The user's words for a transfer that failed inside libcurl: its own texts are English, so
// every failure the network layer reports is put in Russian here, with the server it concerns.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <string>
#include <string_view>

namespace korvanta::api {

struct CurlFailure {
    int code = 0;          // the CURLcode
    std::string_view url;  // the request's address: names the server
    long os_error = 0;     // errno of a failed connect, send or receive; 0 when none
};

// A lower-case text fit to follow "Ошибка сети: ", e.g. "не удалось подключиться к
// api.example, порт 443: в соединении отказано".
std::string curl_failure_text(const CurlFailure& failure);

// The text for a failed set-up call (an option this libcurl lacks, a multi-handle error).
std::string curl_setup_text(int code, bool multi);

}  // namespace korvanta::api
