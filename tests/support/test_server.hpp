// In-process servers on 127.0.0.1 for tests of real network code: an httplib server (plain or
// TLS with a certificate from a test CA) and a listener that never answers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvanta::test {

// A CA and a server certificate for 127.0.0.1 and localhost signed by it, made with the
// openssl command once per test binary in a temporary directory that is removed at exit.
struct TestCertificates {
    std::string dir;
    std::string ca_file;    // PEM of the CA: trust this to accept the server
    std::string cert_file;  // the server's certificate
    std::string key_file;   // the server's private key

    static const TestCertificates& get();
};

enum class Tls { off, on };

// An httplib server on a free loopback port. Register handlers through http() before start().
// Idle keep-alive connections hold stop() for up to the keep-alive timeout (1 s here), so
// destroy clients before the server.
class TestServer {
  public:
    explicit TestServer(Tls tls = Tls::off);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    httplib::Server& http() { return *server_; }
    void start();  // returns once the server accepts requests
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" (or https) followed by `path`.
    std::string url(std::string_view path = "/") const;

  private:
    bool tls_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
};

// A bare listening socket on 127.0.0.1 for what a real server would not do:
//  - Mode::silent: connections are accepted and read, nothing is ever written back;
//  - Mode::backlog_full: the accept queue is already full, so the kernel drops new SYNs and a
//    client's connect stays pending;
//  - RawServer(reply): after each request head, `reply` is written verbatim.
class RawServer {
  public:
    enum class Mode { silent, backlog_full };

    explicit RawServer(Mode mode);
    explicit RawServer(std::string reply);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "/") const;
    // True once a whole request head has arrived.
    bool wait_for_request(std::chrono::milliseconds limit);
    // Mode::backlog_full: true once a client's connect to this port hangs in SYN-SENT.
    bool wait_for_pending_connect(std::chrono::milliseconds limit) const;
    int connections_accepted();

  private:
    void listen_and_serve();
    void serve();

    std::string reply_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int filler_fd_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int accepted_ = 0;
    bool request_seen_ = false;
};

// A port on 127.0.0.1 where a connect is refused: bound for as long as the object lives, so
// nothing else takes it, but not listening.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = -1;
};

}  // namespace korvanta::test
