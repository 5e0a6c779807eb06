// The real network: libcurl's multi interface, so that a wait can be woken at once by a
// stop request, and so that one multi handle serves as the connection pool of a transport.
// libcurl itself is loaded by the first exchange (see curl_library.hpp).
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "core/api/curl_errors.hpp"
#include "core/api/curl_library.hpp"
#include "core/api/http.hpp"
#include "core/errors.hpp"

namespace korvanta::api {

namespace {

constexpr const char* USER_AGENT = "korvanta-ml-tui/" KORVANTA_VERSION;

// How long one curl_multi_poll may sleep when curl has no earlier deadline of its own; a stop
// request wakes it at once, so this only bounds how often an idle wait looks around.
constexpr int POLL_CEILING_MS = 1000;

struct MultiDeleter {
    const CurlLibrary* lib = nullptr;
    void operator()(CURLM* multi) const { lib->multi_cleanup(multi); }
};
struct EasyDeleter {
    const CurlLibrary* lib = nullptr;
    void operator()(CURL* easy) const { lib->easy_cleanup(easy); }
};
struct SlistDeleter {
    const CurlLibrary* lib = nullptr;
    void operator()(curl_slist* list) const { lib->slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// RFC 9110 token characters: what a method or a header name may consist of.
bool is_token(std::string_view text) {
    static constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               SPECIALS.find(c) != std::string_view::npos;
    });
}

// A CR or LF in a value would let it end the header and start another one on the wire.
bool is_field_value(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Blanks around a header's name and value; a stray CR is no part of either.
constexpr std::string_view HEADER_BLANKS = " \t\r\n";

// What the callbacks of one exchange write into.
struct Exchange {
    std::size_t max_body = 0;
    bool body_too_large = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// libcurl opens its connections without close-on-exec: a child process started meanwhile by
// anything that does not close what it inherits would hold the connection open.
int mark_close_on_exec(void*, curl_socket_t fd, curlsocktype) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return CURL_SOCKOPT_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    if (length > exchange.max_body - exchange.body.size()) {
        exchange.body_too_large = true;
        return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
    }
    if (exchange.body.empty()) {
        // The whole body in one allocation of its announced size: grown by doubling, a large
        // answer would briefly hold one and a half times itself.
        for (const auto& [name, value] : exchange.headers) {
            std::size_t announced = 0;
            if (ascii_lower(name) == "content-length" &&
                std::from_chars(value.data(), value.data() + value.size(), announced).ec ==
                    std::errc()) {
                exchange.body.reserve(std::min(announced, exchange.max_body));
            }
        }
    }
    exchange.body.append(data, length);
    return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer (100 Continue, 103 Early Hints) or a proxy's
        // CONNECT reply came before. Only the final response's headers belong to the caller.
        exchange.headers.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // Obsolete line folding continues the previous value.
        if (!exchange.headers.empty()) {
            auto& value = exchange.headers.back().second;
            value += ' ';
            value += trim(line, HEADER_BLANKS);
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        exchange.headers.emplace_back(std::string(trim(line.substr(0, colon), HEADER_BLANKS)),
                                      std::string(trim(line.substr(colon + 1), HEADER_BLANKS)));
    }
    return length;
}

bool has_header(const Headers& headers, std::string_view name) {
    return headers.get(name).has_value();
}

class CurlTransport final : public Transport {
  public:
    // Costs nothing: the library and the handles come with the first exchange, so a command or
    // a screen that never sends never loads the network stack.
    explicit CurlTransport(const CurlOptions& options) : options_(options) {}

    HttpResponse send(const HttpRequest& request, std::stop_token stop) override {
        if (stop.stop_requested()) {
            throw Cancelled{};
        }
        open();
        const CurlLibrary& lib = *lib_;
        Exchange exchange;
        exchange.max_body = options_.max_response_bytes;
        const Slist header_list = prepare(request, exchange);

        CURLM* multi = multi_.get();
        CURL* easy = easy_.get();
        check(lib.multi_add_handle(multi, easy));
        // Detaching returns a finished connection to the pool and closes an unfinished one,
        // which is what a cancelled or failed exchange needs.
        struct Detach {
            const CurlLibrary& lib;
            CURLM* multi;
            CURL* easy;
            ~Detach() { lib.multi_remove_handle(multi, easy); }
        } detach{lib, multi, easy};
        // curl_multi_wakeup is the one multi call that may come from another thread.
        const std::stop_callback wake(stop, [&lib, multi] { lib.multi_wakeup(multi); });

        CURLcode result = CURLE_OK;
        for (bool done = false; !done;) {
            if (stop.stop_requested()) {
                throw Cancelled{};
            }
            int running = 0;
            check(lib.multi_perform(multi, &running));
            int queued = 0;
            while (CURLMsg* message = lib.multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (!done) {
                check(lib.multi_poll(multi, nullptr, 0, POLL_CEILING_MS, nullptr));
            }
        }

        if (result != CURLE_OK) {
            throw NetworkError(describe(result, exchange, request.url));
        }
        long status = 0;
        lib.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        HttpResponse response;
        response.status = static_cast<int>(status);
        for (auto& [name, value] : exchange.headers) {
            response.headers.add(std::move(name), std::move(value));
        }
        response.body = std::move(exchange.body);
        return response;
    }

  private:
    void open() {
        if (easy_) {
            return;
        }
        const CurlLibrary& lib = load_curl_library(options_.library);
        lib_ = &lib;
        multi_ = {lib.multi_init(), MultiDeleter{&lib}};
        easy_ = {lib.easy_init(), EasyDeleter{&lib}};
        if (!multi_ || !easy_) {
            easy_.reset();
            throw NetworkError("сетевая библиотека не смогла начать обмен");
        }
        lib.multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, options_.max_connections);
        lib.multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, options_.max_idle_connections);
    }

    // Resets the kept easy handle and sets it up for `request`; returns the header list,
    // which must outlive the transfer.
    Slist prepare(const HttpRequest& request, Exchange& exchange) {
        if (!is_token(request.method)) {
            throw NetworkError("недопустимый метод HTTP");
        }
        CURL* easy = easy_.get();
        lib_->easy_reset(easy);

        set(CURLOPT_URL, request.url.c_str());
        set(CURLOPT_NOSIGNAL, 1L);  // signals and threads do not mix; the resolver is threaded
        // Otherwise dropping an exchange whose name lookup hangs (an offline laptop's DNS)
        // joins the resolver thread and a stop waits out the resolver's ten seconds. With it
        // the thread is left to finish and free its own state.
        set(CURLOPT_QUICK_EXIT, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, 0L);  // a redirect is the caller's answer to read
        set(CURLOPT_USERAGENT, USER_AGENT);
        set(CURLOPT_ACCEPT_ENCODING, "");  // every decoding this libcurl has
        const double seconds = std::max(options_.timeout_seconds, 0.001);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::llround(seconds * 1000.0)));
        // Fewer than one byte a second in either direction for the whole limit is a stall:
        // that bounds both the wait for an answer and a peer that stops reading.
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(seconds)));
        if (!options_.ca_file.empty()) {
            set(CURLOPT_CAINFO, options_.ca_file.c_str());
        }
        set(CURLOPT_SOCKOPTFUNCTION, mark_close_on_exec);
        set(CURLOPT_WRITEFUNCTION, on_body);
        set(CURLOPT_WRITEDATA, &exchange);
        set(CURLOPT_HEADERFUNCTION, on_header);
        set(CURLOPT_HEADERDATA, &exchange);

        const bool has_body = !request.body.empty();
        // curl sends a body, and gives it a form type of its own, for these.
        const bool sends_body = has_body || request.method == "POST";
        if (request.method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);  // as a custom method curl would wait for a body
        } else if (request.method == "GET" && !has_body) {
            set(CURLOPT_HTTPGET, 1L);
        } else {
            if (sends_body) {
                set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                set(CURLOPT_POSTFIELDS, request.body.c_str());
            }
            if (request.method != "POST") {
                set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
        }

        Slist list(nullptr, SlistDeleter{lib_});
        auto append = [this, &list](const std::string& line) {
            curl_slist* grown = lib_->slist_append(list.get(), line.c_str());
            if (grown == nullptr) {
                throw NetworkError("недостаточно памяти для заголовков запроса");
            }
            (void)list.release();
            list.reset(grown);
        };
        for (const auto& [name, value] : request.headers.items()) {
            if (!is_token(name)) {
                throw NetworkError("недопустимое имя заголовка запроса");
            }
            if (!is_field_value(value)) {
                // The value may be a credential: name the header only.
                throw NetworkError("недопустимое значение заголовка запроса " + name);
            }
            // curl drops "Name:" as a request to remove a header; "Name;" sends it empty.
            append(value.empty() ? name + ";" : name + ": " + value);
        }
        // A blank value removes what curl would add on its own: a form content type the body
        // is not, and Expect: 100-continue, which costs a second on servers that ignore it.
        if (sends_body && !has_header(request.headers, "Content-Type")) {
            append("Content-Type:");
        }
        if (!has_header(request.headers, "Expect")) {
            append("Expect:");
        }
        set(CURLOPT_HTTPHEADER, list.get());
        return list;
    }

    template <typename Value>
    void set(CURLoption option, Value value) {
        const CURLcode code = lib_->easy_setopt(easy_.get(), option, value);
        if (code != CURLE_OK) {
            throw NetworkError(curl_setup_text(code, false));
        }
    }

    void check(CURLMcode code) const {
        if (code != CURLM_OK) {
            throw NetworkError(curl_setup_text(code, true));
        }
    }

    std::string describe(CURLcode result, const Exchange& exchange, std::string_view url) const {
        if (exchange.body_too_large) {
            return "ответ больше " + std::to_string(exchange.max_body) + " байт";
        }
        // libcurl's own texts are English; what the system said of a failed connect, send
        // or receive (refused, unreachable, reset) tells the user which of those it was.
        long os_error = 0;
        lib_->easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_error);
        return curl_failure_text(
            {.code = static_cast<int>(result), .url = url, .os_error = os_error});
    }

    CurlOptions options_;
    const CurlLibrary* lib_ = nullptr;  // set by the first exchange; never unloaded
    // Declared before the easy handle so that it is cleaned up after it.
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::unique_ptr<CURL, EasyDeleter> easy_;
};

}  // namespace

std::shared_ptr<Transport> make_curl_transport(const CurlOptions& options) {
    return std::make_shared<CurlTransport>(options);
}

}  // namespace korvanta::api
