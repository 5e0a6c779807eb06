/*
 * Maps libcurl result codes to Russian phrases for error messages, keeping no state between calls.
 * A finished transfer's failure is worded from its code, with the host and port cut out of the
 * request URL and, for connect, send and receive errors, the system's reason appended. A failed
 * set-up call has no URL to name, so its text rests on the number alone. In both paths a code
 * without wording of its own still shows its number.
 */
#include "core/api/curl_errors.hpp"

#include <curl/curl.h>

#include "core/files/syserror.hpp"
#include "core/url.hpp"

namespace korvanta::api {

namespace {

// An `os_error` of 0 means the system gave no reason, and the text comes back unchanged, without a
// dangling colon.
std::string with_reason(std::string text, long os_error) {
    if (os_error != 0) {
        text += ": " + system_error_text(static_cast<int>(os_error));
    }
    return text;
}

}  // namespace

std::string curl_failure_text(const CurlFailure& failure) {
    const std::string host = url_host(failure.url);
    // Nominative form, for sentences where the server is the subject. Phrases needing another case
    // ("к серверу", "с сервером") choose between host and noun themselves, so an empty host still
    // reads grammatically.
    const std::string server = host.empty() ? std::string("сервер") : "сервер " + host;
    switch (failure.code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "протокол адреса не поддерживается (нужен http или https)";
        case CURLE_URL_MALFORMAT:
            return "адрес записан неверно";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "не удалось найти адрес прокси-сервера";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "не удалось найти адрес сервера" + (host.empty() ? "" : " " + host);
        case CURLE_COULDNT_CONNECT: {
            const std::string port = url_port(failure.url);
            return with_reason("не удалось подключиться к " + (host.empty() ? "серверу" : host) +
                                   (port.empty() ? "" : ", порт " + port),
                               failure.os_error);
        }
        case CURLE_WEIRD_SERVER_REPLY:
            return server + " ответил не по протоколу HTTP";
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return "ошибка протокола HTTP/2";
        case CURLE_PARTIAL_FILE:
            return "ответ оборван: данных меньше, чем объявлено";
        case CURLE_OUT_OF_MEMORY:
            return "недостаточно памяти";
        case CURLE_OPERATION_TIMEDOUT:
            return server + " не ответил вовремя";
        case CURLE_SSL_CONNECT_ERROR:
            return "не удалось установить защищённое соединение с " +
                   (host.empty() ? std::string("сервером") : host);
        case CURLE_TOO_MANY_REDIRECTS:
            return "слишком много перенаправлений";
        case CURLE_GOT_NOTHING:
            return server + " закрыл соединение, ничего не ответив";
        case CURLE_SEND_ERROR:
            return with_reason("не удалось отправить запрос", failure.os_error);
        case CURLE_RECV_ERROR:
            return with_reason("не удалось получить ответ", failure.os_error);
        case CURLE_SSL_CERTPROBLEM:
            return "ошибка клиентского сертификата";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
            return "сертификат " + (host.empty() ? std::string("сервера") : host) +
                   " не прошёл проверку";
        case CURLE_SSL_CACERT_BADFILE:
            return "не удалось прочитать сертификаты удостоверяющих центров";
        case CURLE_BAD_CONTENT_ENCODING:
            return "ответ сжат неизвестным способом";
        case CURLE_ABORTED_BY_CALLBACK:
            return "обмен прерван";
        // An oversized body, which curl reports as CURLE_WRITE_ERROR, doesn't get here from the
        // transport: its `describe` answers that first.
        default:
            return "сбой обмена по сети (код libcurl " + std::to_string(failure.code) + ")";
    }
}

std::string curl_setup_text(int code, bool multi) {
    // CURLcode and CURLMcode number their errors separately, so `multi` must be tested before
    // comparing: 4 is CURLE_NOT_BUILT_IN in one and CURLM_INTERNAL_ERROR in the other.
    if (!multi && (code == CURLE_UNKNOWN_OPTION || code == CURLE_NOT_BUILT_IN)) {
        return "в этой сборке libcurl нет нужной возможности (код " + std::to_string(code) + ")";
    }
    if (!multi && code == CURLE_OUT_OF_MEMORY) {
        return "недостаточно памяти";
    }
    // The "multi " prefix tells the two numberings apart: multi code 4 ends in "(код multi 4)".
    return "внутренняя ошибка сетевой библиотеки (код " + std::string(multi ? "multi " : "") +
           std::to_string(code) + ")";
}

}  // namespace korvanta::api
