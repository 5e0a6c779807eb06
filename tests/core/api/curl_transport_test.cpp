// The libcurl transport against real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/api/curl_errors.hpp"
#include "core/api/http.hpp"
#include "core/errors.hpp"
#include "core/url.hpp"
#include "support/tempdir.hpp"
#include "support/test_server.hpp"

namespace korvanta::api {
namespace {

using korvanta::test::RawServer;
using korvanta::test::RefusingPort;
using korvanta::test::TestCertificates;
using korvanta::test::TestServer;
using korvanta::test::Tls;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// A proxy set in the developer's environment would carry these loopback requests elsewhere.
[[maybe_unused]] const bool PROXIES_CLEARED = [] {
    test::clear_proxy_variables();
    return true;
}();

// Leaves the method at HttpRequest's default, which the tests rely on being GET because their
// routes are registered with Get.
HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// Returns the text of the NetworkError that sending must raise. A send that succeeds is recorded
// as a failure naming the address; other exceptions, Cancelled among them, pass through.
std::string message_of(Transport& transport, const HttpRequest& request) {
    try {
        transport.send(request, {});
    } catch (const NetworkError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no NetworkError for " << request.url;
    return {};
}

TEST(CurlTransport, RoundTripCarriesMethodQueryHeadersAndBodyBothWays) {
    TestServer server;
    // The handler fills this on a server thread before the reply is sent, and the test reads it
    // after send has returned, so the two do not overlap.
    httplib::Request seen;
    server.http().Post("/v1/items", [&](const httplib::Request& request, httplib::Response& reply) {
        seen = request;
        reply.status = 201;
        reply.set_header("X-Request-Id", "r-42");
        // The length is explicit because the data starts with a NUL, where a plain C string would
        // end: three control bytes, a space and "bytes" make 9. It proves that the body is treated
        // as raw bytes.
        reply.set_content(std::string("\0\xff\x01 bytes", 9), "application/octet-stream");
    });
    server.start();
    auto transport = make_curl_transport();

    HttpRequest request;
    request.method = "POST";
    // The query is already percent-encoded: %D0%BA is "к" in UTF-8 and %20 a space. If the
    // transport escaped it again, % would become %25 and the server would not read "к x".
    request.url = server.url("/v1/items?period=month&name=%D0%BA%20x");
    request.headers = {{"X-Token", "t0k"}, {"Content-Type", "application/json"}};
    request.body = R"({"a":1})";
    const HttpResponse response = transport->send(request, {});

    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1/items");
    EXPECT_EQ(seen.get_param_value("period"), "month");
    EXPECT_EQ(seen.get_param_value("name"), "к x");
    EXPECT_EQ(seen.get_header_value("X-Token"), "t0k");
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(seen.get_header_value("User-Agent"), "korvanta-ml-tui/" KORVANTA_VERSION);
    EXPECT_FALSE(seen.has_header("Expect"));
    EXPECT_EQ(seen.body, R"({"a":1})");

    EXPECT_EQ(response.status, 201);
    // The lookups use a different letter case from the one the server set, since header names are
    // case-insensitive.
    EXPECT_EQ(response.headers.get("x-request-id"), "r-42");
    EXPECT_EQ(response.headers.get("CONTENT-TYPE"), "application/octet-stream");
    EXPECT_EQ(response.body, std::string("\0\xff\x01 bytes", 9));
}

TEST(CurlTransport, EveryMethodReachesTheServerAsSent) {
    struct Case {
        std::string method;
        std::string body;
    };
    // POST appears with and without a body because an empty one must still go out as a POST, and
    // the method must not be inferred from whether there is a body.
    const std::vector<Case> cases = {{"GET", ""},  {"HEAD", ""},   {"POST", ""},  {"POST", "p"},
                                     {"PUT", "u"}, {"PATCH", "x"}, {"DELETE", ""}};
    TestServer server;
    std::string seen_method, seen_body;
    const auto record = [&](const httplib::Request& request, httplib::Response& reply) {
        seen_method = request.method;
        seen_body = request.body;
        reply.set_content("ok", "text/plain");
    };
    // HEAD has no route of its own: httplib serves it through the Get handler, which still sees
    // "HEAD" as the method.
    server.http().Get("/m", record).Post("/m", record).Put("/m", record);
    server.http().Patch("/m", record).Delete("/m", record);
    server.start();
    auto transport = make_curl_transport();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " with body '" + c.body + "'");
        HttpRequest request = get(server.url("/m"));
        request.method = c.method;
        request.body = c.body;
        const HttpResponse response = transport->send(request, {});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(seen_method, c.method);
        EXPECT_EQ(seen_body, c.body);
        // The handler sets "ok" for HEAD too, but a HEAD reply has no body on the wire, so the
        // transport must finish without waiting for one.
        EXPECT_EQ(response.body, c.method == "HEAD" ? "" : "ok");
    }
}

// A body goes out with the type its caller gave it, and with none when the caller gave none
// (never the form type curl would add of its own); a request without a body carries none.
TEST(CurlTransport, ABodyKeepsItsCallersContentTypeAndGetsNoneOfCurls) {
    struct Case {
        std::string method;
        std::string body;
        std::string content_type;  // the caller's; "" none
        std::string seen;          // what the server reads
    };
    const std::vector<Case> cases = {
        {"POST", "{}", "application/json", "application/json"},
        {"POST", "a=1", "", ""},
        {"GET", "", "", ""},
        {"POST", "", "", ""},
    };
    TestServer server;
    std::string seen_type;
    const auto record = [&](const httplib::Request& request, httplib::Response& reply) {
        // An absent header reads as an empty string, which is why "" in the case table stands for
        // no header.
        seen_type = request.get_header_value("Content-Type");
        reply.set_content("ok", "text/plain");
    };
    server.http().Get("/t", record).Post("/t", record);
    server.start();
    auto transport = make_curl_transport();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " '" + c.body + "' typed '" + c.content_type + "'");
        HttpRequest request = get(server.url("/t"));
        request.method = c.method;
        request.body = c.body;
        if (!c.content_type.empty()) {
            request.headers.add("Content-Type", c.content_type);
        }
        // Resets the value left by the previous case; without it, a request that did not reach the
        // handler could pass on a stale match.
        seen_type = "(not asked)";
        EXPECT_EQ(transport->send(request, {}).status, 200);
        EXPECT_EQ(seen_type, c.seen);
    }
}

TEST(CurlTransport, ReusesOneConnectionAcrossSends) {
    TestServer server;
    // A new TCP connection would come from another client port, so one distinct port after five
    // sends means that one connection served them all.
    std::set<int> client_ports;
    server.http().Get("/ping", [&](const httplib::Request& request, httplib::Response& reply) {
        client_ports.insert(request.remote_port);
        reply.set_content("pong", "text/plain");
    });
    server.start();
    auto transport = make_curl_transport();

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(transport->send(get(server.url("/ping")), {}).body, "pong");
    }
    EXPECT_EQ(client_ports.size(), 1u);
}

// A descriptor without close-on-exec would be inherited by programs this process starts, keeping
// the connection open in them. The test finds the socket through the port number the server saw.
TEST(CurlTransport, ConnectionIsCloseOnExec) {
    TestServer server;
    int client_port = 0;
    server.http().Get("/ping", [&](const httplib::Request& request, httplib::Response& reply) {
        client_port = request.remote_port;
        reply.set_content("pong", "text/plain");
    });
    server.start();
    auto transport = make_curl_transport();
    ASSERT_EQ(transport->send(get(server.url("/ping")), {}).body, "pong");

    // The pooled connection is the socket of ours bound to the port the server saw.
    int found = -1;
    // Walks this process's open descriptors. getsockname fails on those that are not sockets, and
    // the server's end of the connection does not match because its local port is the server's
    // own.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == client_port) {
            found = fd;
        }
    }
    ASSERT_GE(found, 0) << "no socket bound to port " << client_port;
    EXPECT_NE(fcntl(found, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(CurlTransport, HandsBackARedirectInsteadOfFollowingIt) {
    TestServer server;
    int target_hits = 0;
    server.http().Get("/old", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_redirect("/new", 302);
    });
    // Counts visits to the redirect target; a transport that followed the 302 would raise this and
    // return the second answer.
    server.http().Get("/new", [&](const httplib::Request&, httplib::Response&) { ++target_hits; });
    server.start();
    auto transport = make_curl_transport();

    const HttpResponse response = transport->send(get(server.url("/old")), {});
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers.get("location"), "/new");
    EXPECT_EQ(target_hits, 0);
}

TEST(CurlTransport, KeepsOnlyTheFinalResponsesHeaders) {
    // The raw server sends two header blocks in one stream. X-Stage occurs in both, so the final
    // value must win; Link occurs only in the interim block, so it must be gone. X-Folded
    // continues on a second line, and the break and its indent must collapse to a single space.
    RawServer server(
        "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nX-Stage: interim\r\n\r\n"
        "HTTP/1.1 200 OK\r\nX-Stage: final\r\nX-Folded: first\r\n  second\r\n"
        "Content-Length: 2\r\n\r\nok");
    auto transport = make_curl_transport();

    const HttpResponse response = transport->send(get(server.url()), {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("x-stage"), "final");
    EXPECT_EQ(response.headers.get("link"), std::nullopt);
    EXPECT_EQ(response.headers.get("x-folded"), "first second");
    EXPECT_EQ(response.body, "ok");
}

TEST(CurlTransport, FailuresWithoutAResponseSayWhatFailedInRussian) {
    // Stays in scope for the whole test, since the expected text includes its port and the
    // requests are aimed at it.
    RefusingPort refusing;
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
    struct Case {
        std::string name;
        HttpRequest request;
        std::string expected;
    };
    HttpRequest injected = get(refused_url);
    // Sent as it stands, the line break would turn one header into two and add X-Admin to the
    // request. The message must name the header without quoting its value, which may be a secret.
    injected.headers = {{"X-Token", "s3cret\r\nX-Admin: 1"}};
    HttpRequest bad_method = get(refused_url);
    // The method opens the request line, so spaces and a line break in it would let it rewrite the
    // rest of the request.
    bad_method.method = "GET / HTTP/1.1\r\nX:";
    const std::vector<Case> cases = {
        {"refused, with the system's reason", get(refused_url),
         "не удалось подключиться к 127.0.0.1, порт " + std::to_string(refusing.port()) +
             ": в соединении отказано"},
        {"file scheme", get("file:///etc/passwd"),
         "протокол адреса не поддерживается (нужен http или https)"},
        {"ftp scheme", get("ftp://127.0.0.1/"),
         "протокол адреса не поддерживается (нужен http или https)"},
        {"malformed url", get("http://exa mple/"), "адрес записан неверно"},
        {"header value with a line break", injected,
         "недопустимое значение заголовка запроса X-Token"},
        {"method that is no token", bad_method, "недопустимый метод HTTP"},
    };
    // One transport serves all the cases, so each failure must also leave it fit for the next
    // request.
    auto transport = make_curl_transport();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = message_of(*transport, c.request);
        EXPECT_EQ(message, c.expected);
        EXPECT_THAT(message, Not(HasSubstr("s3cret")));
    }
}

TEST(CurlTransport, RefusesABodyBeyondTheLimit) {
    TestServer server;
    server.http().Get(
        "/size/(\\d+)", [](const httplib::Request& request, httplib::Response& reply) {
            // The number in the path sets the size of the reply, so one route serves both sides of
            // the limit.
            reply.set_content(std::string(std::stoul(request.matches[1]), 'x'), "text/plain");
        });
    server.start();
    CurlOptions options;
    options.max_response_bytes = 1024;
    auto transport = make_curl_transport(options);

    // The limit is inclusive: 1024 bytes pass with a limit of 1024, and 5000 are refused with an
    // error rather than cut short.
    EXPECT_EQ(transport->send(get(server.url("/size/1024")), {}).body.size(), 1024u);
    EXPECT_EQ(message_of(*transport, get(server.url("/size/5000"))), "ответ больше 1024 байт");
}

TEST(CurlTransport, TrustsATestCaOnlyWhenToldTo) {
    TestServer server(Tls::on);
    server.http().Get("/secure", [](const httplib::Request&, httplib::Response& reply) {
        reply.set_content("private", "text/plain");
    });
    server.start();

    {
        // With default options the test certificate's issuer is unknown, so the exchange must fail
        // with an error that names the host.
        auto system_trust = make_curl_transport();
        EXPECT_EQ(message_of(*system_trust, get(server.url("/secure"))),
                  "сертификат " + url_host(server.url()) + " не прошёл проверку");
    }
    CurlOptions options;
    // The same server and address now work, so the CA file alone makes the difference.
    options.ca_file = TestCertificates::get().ca_file;
    auto test_trust = make_curl_transport(options);
    EXPECT_EQ(test_trust->send(get(server.url("/secure")), {}).body, "private");
}

TEST(CurlTransport, HonoursTheProxyEnvironment) {
    TestServer proxy;
    std::string seen_target;
    proxy.http().Get(".*", [&](const httplib::Request& request, httplib::Response& reply) {
        // A proxy is sent the full address in the request line where an origin server gets just
        // the path, so the recorded target shows which role the server played.
        seen_target = request.target;
        reply.set_content("via proxy", "text/plain");
    });
    proxy.start();
    ::setenv("http_proxy", proxy.url("").c_str(), 1);
    // The destructor clears the variable however the test ends, even by an exception; otherwise
    // later tests would send their requests to a proxy that is gone.
    struct Unset {
        ~Unset() { ::unsetenv("http_proxy"); }
    } unset;
    auto transport = make_curl_transport();

    // .invalid never resolves, so only a proxy can have answered.
    const HttpResponse response = transport->send(get("http://billing.invalid/v1/ping"), {});
    EXPECT_EQ(response.body, "via proxy");
    EXPECT_EQ(seen_target, "http://billing.invalid/v1/ping");
}

// How a background send ended; `none` stays until the thread has stored a result.
enum class Outcome { none, response, network_error, cancelled };

// Sends from another thread, as the refresh task does, and destroys the transport there too,
// so the measured time includes closing the abandoned connection.
struct BackgroundSend {
    // The thread starts inside this constructor, and std::jthread passes its own stop token as the
    // first argument. The address and options are captured by value, so the caller's copies may go
    // away.
    explicit BackgroundSend(std::string url, CurlOptions options = {})
        : thread([this, url = std::move(url), options](std::stop_token stop) {
              auto transport = make_curl_transport(options);
              try {
                  transport->send(get(url), stop);
                  outcome = Outcome::response;
              } catch (const NetworkError&) {
                  outcome = Outcome::network_error;
              } catch (const Cancelled&) {
                  outcome = Outcome::cancelled;
              }
          }) {}
    // Declared before the thread on purpose: members are built in order, so it exists when the
    // thread starts, and destroyed in reverse, so the jthread is stopped and joined before it
    // goes.
    std::atomic<Outcome> outcome{Outcome::none};
    std::jthread thread;
};

TEST(CurlTransport, StopAbortsAPendingExchangeAtOnce) {
    struct Case {
        std::string name;
        RawServer::Mode mode;
    };
    // Covers both places where an exchange can hang: after the request is sent, and earlier, while
    // the TCP connection is still being made.
    for (const Case& c : {Case{"answer never comes", RawServer::Mode::silent},
                          Case{"connect never completes", RawServer::Mode::backlog_full}}) {
        SCOPED_TRACE(c.name);
        RawServer server(c.mode);
        BackgroundSend send(server.url("/slow"));
        // The stop must land in the middle of the exchange, so each mode waits for its own sign
        // that the send is stuck. Stopping earlier could test the check made before sending
        // instead.
        if (c.mode == RawServer::Mode::silent) {
            ASSERT_TRUE(server.wait_for_request(std::chrono::seconds(5)));
        } else {
            ASSERT_TRUE(server.wait_for_pending_connect(std::chrono::seconds(5)));
        }

        // Timing starts once the exchange is known to be pending and ends after the join, so
        // starting the thread is not counted but destroying the transport is.
        const auto asked = Clock::now();
        send.thread.request_stop();
        send.thread.join();
        // Takes a few milliseconds; curl's own timers would end a missed wake-up within a
        // second, so the bound stays below that.
        EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(500));
        EXPECT_EQ(send.outcome, Outcome::cancelled);
    }
}

// Runs `body` in a child process whose /etc/resolv.conf names a DNS server on 127.0.0.1 that
// never answers; the child's exit status is the result. 77 means the sandbox did not allow it.
int in_namespace_with_silent_dns(const std::function<int(int dns_socket)>& body) {
    const pid_t child = ::fork();
    // The child works on a copy of the test process and leaves through _exit, so exit handlers and
    // gtest's own reporting do not run twice. The mount changes end with it, and the parent's view
    // is not altered.
    if (child == 0) {
        char resolv[] = "/tmp/korvanta-resolv-XXXXXX";
        // The file's name can be removed before the body runs, because the bind mount keeps the
        // file itself reachable as /etc/resolv.conf.
        const int file = ::mkstemp(resolv);
        const std::string config = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
        const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A nameserver entry without a port means port 53, and binding it usually needs
        // privileges. The steps below are chained, so the first one refused skips the rest and the
        // child exits with 77.
        address.sin_port = htons(53);
        // Private propagation first, or the bind mount would show on the host too.
        const bool ready =
            file >= 0 && ::write(file, config.data(), config.size()) == ssize_t(config.size()) &&
            ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 && dns >= 0 &&
            ::bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::unlink(resolv);
        ::_exit(ready ? body(dns) : 77);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that was killed, for instance by a crash, has no exit status and is reported as 128,
    // which differs from each code used by the body and from 77.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(CurlTransport, StopDuringAHangingNameLookupReturnsAtOnce) {
    // The body runs in the child, where a failed gtest assertion would not reach the parent, so it
    // reports through its return value: 0 for success, 1 or 2 for the two kinds of failure.
    const int result = in_namespace_with_silent_dns([](int dns) {
        // Bounds the wait for the query at five seconds; if no lookup comes, recv fails and the
        // result is 1 instead of a test that hangs.
        timeval patience{5, 0};
        ::setsockopt(dns, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::atomic<Outcome> outcome{Outcome::none};
        std::stop_source stop;
        std::thread sender([&] {
            auto transport = make_curl_transport();
            try {
                transport->send(get("http://gateway.korvanta.test/"), stop.get_token());
                outcome = Outcome::response;
            } catch (const NetworkError&) {
                outcome = Outcome::network_error;
            } catch (const Cancelled&) {
                outcome = Outcome::cancelled;
            }
        });
        char query[512];
        // A datagram on this socket proves that the lookup has begun, and since nobody replies it
        // is still hanging when the stop is requested.
        const bool asked_dns = ::recv(dns, query, sizeof query, 0) > 0;
        const auto asked = Clock::now();
        stop.request_stop();
        // The join also waits for the transport's destruction, so a cleanup that waited for the
        // resolver would show in the time. The resolver's own timeout is 5 seconds, ten times the
        // 500 ms allowed.
        sender.join();
        if (!asked_dns || outcome != Outcome::cancelled) {
            return 1;
        }
        return Clock::now() - asked < std::chrono::milliseconds(500) ? 0 : 2;
    });
    // Not being allowed to mount or to bind the port says nothing about the transport, so the test
    // is skipped, not failed.
    if (result == 77) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(result, 0) << "1: not cancelled or no lookup seen, 2: the stop waited";
}

TEST(CurlTransport, StopRequestedBeforeSendingDoesNoIo) {
    RawServer server(RawServer::Mode::silent);
    auto transport = make_curl_transport();
    std::stop_source stop;
    stop.request_stop();

    EXPECT_THROW(transport->send(get(server.url()), stop.get_token()), Cancelled);
    // The exception alone would not show when the stop was noticed; zero connections show that the
    // server was not reached first.
    EXPECT_EQ(server.connections_accepted(), 0);
}

TEST(CurlTransport, GivesUpOnAStalledConnectOrAnswerAfterTheTimeout) {
    for (const auto mode : {RawServer::Mode::silent, RawServer::Mode::backlog_full}) {
        SCOPED_TRACE(mode == RawServer::Mode::silent ? "no answer" : "no connect");
        RawServer server(mode);
        CurlOptions options;
        // Short enough for a quick test, and it must cover connecting as well as waiting for the
        // answer, since each mode stalls in one of them.
        options.timeout_seconds = 1.0;
        const auto started = Clock::now();
        BackgroundSend send(server.url(), options);
        send.thread.join();
        const auto took = Clock::now() - started;
        // Nobody requests a stop here, so running out of time must be reported as a network error
        // and not as a cancellation.
        EXPECT_EQ(send.outcome, Outcome::network_error);
        // The lower bound leaves 100 ms of slack under the one-second timeout and catches a send
        // that fails at once for another reason. The upper one is loose to allow for a busy
        // machine.
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

TEST(CurlTransport, TransportsOnSeveralThreadsWorkAtOnce) {
    TestServer server;
    server.http().Get("/n/(\\d+)", [](const httplib::Request& request, httplib::Response& reply) {
        // Echoes the number from the path, so a reply delivered to the wrong request is noticed.
        reply.set_content(request.matches[1].str(), "text/plain");
    });
    server.start();
    std::atomic<int> good{0};
    {
        // The inner scope ends by joining the threads, so the counter is final when it is checked
        // below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            // `t` is copied because the loop changes it while the threads run; the server and the
            // counter are shared by reference and outlive them.
            threads.emplace_back([&, t] {
                auto transport = make_curl_transport();
                for (int i = 0; i < 20; ++i) {
                    // Gives each request its own number: thread 2 at step 7 asks for 207. With 20
                    // steps per thread the ranges do not meet.
                    const std::string n = std::to_string(t * 100 + i);
                    if (transport->send(get(server.url("/n/" + n)), {}).body == n) {
                        ++good;
                    }
                }
            });
        }
    }
    // 4 threads times 20 requests, each answered with its own number.
    EXPECT_EQ(good, 80);
}

// libcurl's failures in the user's words, naming the server from the request's address.
TEST(CurlFailureText, NamesWhatFailedAndWhere) {
    // The rows also fix how the place is worded. Without an explicit port the scheme decides, 443
    // for https and 80 for http; user@ is dropped from the host, and an IPv6 address keeps its
    // brackets.
    const struct {
        int code;
        const char* url;
        // The system's errno, where 0 means that none is known and the text ends without a reason.
        // On Linux 111 is a refused connection, 113 an unreachable host and 104 a reset
        // connection.
        long os_error;
        const char* expected;
    } cases[] = {
        {6, "https://api.example.ru/v1/x", 0, "не удалось найти адрес сервера api.example.ru"},
        {7, "https://api.example.ru/v1/x", 111,
         "не удалось подключиться к api.example.ru, порт 443: в соединении отказано"},
        {7, "http://user@[::1]:8080/", 113,
         "не удалось подключиться к [::1], порт 8080: узел недоступен"},
        {7, "http://127.0.0.1/", 0, "не удалось подключиться к 127.0.0.1, порт 80"},
        {28, "https://iam.example/v3", 0, "сервер iam.example не ответил вовремя"},
        {52, "https://iam.example/v3", 0,
         "сервер iam.example закрыл соединение, ничего не ответив"},
        {56, "https://iam.example/v3", 104,
         "не удалось получить ответ: соединение сброшено другой стороной"},
        {60, "https://api.example.ru/", 0, "сертификат api.example.ru не прошёл проверку"},
        {18, "https://api.example.ru/", 0, "ответ оборван: данных меньше, чем объявлено"},
        {9999, "https://api.example.ru/", 0, "сбой обмена по сети (код libcurl 9999)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Builds the text from plain values with no exchange, so failures that are hard to provoke
        // can be checked too. A code without wording of its own, such as 9999, must still appear
        // as a number.
        EXPECT_EQ(curl_failure_text({.code = c.code, .url = c.url, .os_error = c.os_error}),
                  c.expected);
    }
}

}  // namespace
}  // namespace korvanta::api
