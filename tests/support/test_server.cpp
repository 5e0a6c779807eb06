/*
 * Provides loopback servers for client tests, each on a port the kernel picks, so that tests can
 * run side by side. TestServer runs an httplib server on a thread of its own, over TLS if asked,
 * with certificates generated once per process. RawServer works on bare sockets to produce what a
 * proper server would not: silence, a canned reply, or a connection attempt that hangs. Its
 * serve() thread reports progress through accepted_ and request_seen_, which are guarded by mutex_
 * and announced on changed_. RefusingPort holds a port without listening on it.
 */
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace korvanta::test {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A TCP socket bound to 127.0.0.1 on a port the kernel picks; returns the fd and the port.
std::pair<int, int> bind_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname below then reads back which one it gave.
    // The socket is not listening yet, and RefusingPort relies on that.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fail("bind");
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        fail("getsockname");
    }
    return {fd, ntohs(address.sin_port)};
}

std::string loopback_url(const char* scheme, int port, std::string_view path) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
}

void run_openssl(const fs::path& dir, const std::string& arguments) {
    // The shell started by system() does the cd, so this process keeps its working directory. dir
    // must not contain a single quote, and arguments go through the shell, which is why the
    // subjects in them are quoted.
    const std::string command =
        "cd '" + dir.string() + "' && openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("openssl failed: openssl " + arguments);
    }
}

TestCertificates make_certificates() {
    std::string pattern = (fs::temp_directory_path() / "korvanta-test-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    const fs::path dir = pattern;
    {
        // The enclosing block closes the stream, so the file is complete on disk before openssl
        // reads it.
        std::ofstream ext(dir / "server.ext");
        // The address entry has to match the host in loopback_url, as clients check the name they
        // connected to against this list.
        ext << "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    // -nodes leaves the keys unencrypted; otherwise openssl would ask for a passphrase.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: the self-signed CA comes first, then the server's key and signing
    // request, and last the CA signs that request. Clients need ca.pem to accept server.pem.
    run_openssl(dir, "req -x509 " + key +
                         " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Korvanta Test CA'"
                         " -addext basicConstraints=critical,CA:TRUE"
                         " -addext keyUsage=critical,keyCertSign,cRLSign");
    run_openssl(dir,
                "req -new " + key + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'");
    run_openssl(dir,
                "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                " -out server.pem -days 2 -extfile server.ext");
    return {dir.string(), (dir / "ca.pem").string(), (dir / "server.pem").string(),
            (dir / "server.key").string()};
}

}  // namespace

const TestCertificates& TestCertificates::get() {
    struct Owned {
        TestCertificates certificates = make_certificates();
        ~Owned() {
            std::error_code ignored;
            fs::remove_all(certificates.dir, ignored);
        }
    };
    // Built on the first call, even if several threads arrive together, and destroyed at normal
    // process exit, which removes the directory. The returned reference and the files stay valid
    // until then.
    static const Owned owned;
    return owned.certificates;
}

TestServer::TestServer(Tls tls) : tls_(tls == Tls::on) {
    if (tls_) {
        const auto& certificates = TestCertificates::get();
        auto server = std::make_unique<httplib::SSLServer>(certificates.cert_file.c_str(),
                                                           certificates.key_file.c_str());
        // A certificate or key that cannot be loaded does not throw by itself, so it is checked
        // here rather than showing up later as failed handshakes.
        if (!server->is_valid()) {
            throw std::runtime_error("the TLS test server rejected its certificate");
        }
        server_ = std::move(server);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // In seconds: how long a worker waits for another request on an idle connection.
    server_->set_keep_alive_timeout(1);
    // Without it the body waits on the client's delayed ACK: 40 ms a request on loopback.
    server_->set_tcp_nodelay(true);
}

TestServer::~TestServer() {
    stop();
}

void TestServer::start() {
    // Binding happens on the caller's thread, so port_ is set before the server thread exists and
    // url() needs no lock.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ < 0) {
        throw std::runtime_error("the test server could not bind a loopback port");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Returns once the server reports that it is running, so a test can connect right after
    // start().
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the test server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TestServer::stop() {
    // Makes stop() harmless before start() and when repeated, as happens when a test stops the
    // server and the destructor then does so again.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string TestServer::url(std::string_view path) const {
    return loopback_url(tls_ ? "https" : "http", port_, path);
}

RawServer::RawServer(Mode mode) {
    std::tie(listen_fd_, port_) = bind_loopback();
    // With reply_ empty, serve() accepts connections and reads requests but answers nothing.
    if (mode == Mode::silent) {
        listen_and_serve();
        return;
    }
    // A backlog of 0 queues one finished handshake; once the filler's connection sits in the
    // queue the kernel drops further SYNs, and clients retry for seconds.
    if (::listen(listen_fd_, 0) != 0) {
        fail("listen");
    }
    filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (filler_fd_ < 0 ||
        ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("connect");
    }
    // connect() can return before the connection is in the accept queue. A listening socket turns
    // readable when one is queued, so this waits until the queue is really full. Nothing here
    // accepts it, and no thread is started.
    pollfd queued{listen_fd_, POLLIN, 0};
    if (::poll(&queued, 1, 5000) != 1) {
        throw std::runtime_error("the filler connection never reached the accept queue");
    }
}

RawServer::RawServer(std::string reply) : reply_(std::move(reply)) {
    std::tie(listen_fd_, port_) = bind_loopback();
    listen_and_serve();
}

void RawServer::listen_and_serve() {
    if (::listen(listen_fd_, 16) != 0) {
        fail("listen");
    }
    // The thread polls this descriptor, so it has to exist before the thread starts.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        fail("eventfd");
    }
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    // The write wakes serve() from its endless poll. The join comes before the closes, so the
    // thread never polls a descriptor that is already closed. Without a thread only the sockets
    // are closed.
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    for (const int fd : {listen_fd_, wake_fd_, filler_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// One thread handles all clients, so the map needs no lock; mutex_ covers just the two fields that
// tests read.
void RawServer::serve() {
    std::map<int, std::string> clients;  // fd -> what it has sent so far
    for (;;) {
        // Rebuilt each round with fixed places: 0 is the wake-up, 1 the listening socket, clients
        // from 2 on. A client accepted in this round is not in fds yet and gets its turn in the
        // next.
        std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto& [fd, received] : clients) {
            fds.push_back({fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                clients.emplace(client, std::string());
                const std::lock_guard lock(mutex_);
                ++accepted_;
                changed_.notify_all();
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fds[i].fd);
                clients.erase(fds[i].fd);
                continue;
            }
            // A head may arrive in pieces, so the text is kept per client until the blank line
            // shows up. For "GET / HTTP/1.1\r\n\r\n" end is 14, and 18 bytes are erased.
            auto& received = clients[fds[i].fd];
            received.append(buffer, static_cast<std::size_t>(got));
            if (const auto end = received.find("\r\n\r\n"); end != std::string::npos) {
                // Only heads are expected here: a reply per head, and the head is used up.
                received.erase(0, end + 4);
                if (!reply_.empty()) {
                    (void)!::write(fds[i].fd, reply_.data(), reply_.size());
                }
                const std::lock_guard lock(mutex_);
                // Set after the reply has been written and not reset, so later calls of
                // wait_for_request return true at once.
                request_seen_ = true;
                changed_.notify_all();
            }
        }
    }
    for (const auto& [fd, received] : clients) {
        ::close(fd);
    }
}

std::string RawServer::url(std::string_view path) const {
    return loopback_url("http", port_, path);
}

bool RawServer::wait_for_request(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a request that came in before this call counts
    // too. False means the limit passed.
    return changed_.wait_for(lock, limit, [this] { return request_seen_; });
}

int RawServer::connections_accepted() {
    const std::lock_guard lock(mutex_);
    return accepted_;
}

bool RawServer::wait_for_pending_connect(std::chrono::milliseconds limit) const {
    // /proc/net/tcp lists "sl local rem st ...", addresses as HEXIP:HEXPORT; st 02 is SYN-SENT.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Opened anew each round to get a fresh table. The first scan comes before the deadline
        // check, so a limit of 0 still looks once.
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // column titles
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = remote.find(':');
            // The port is hexadecimal: for port_ 8080 the remote field ends in ":1F90". The
            // address is not compared, so an attempt to the same port on another host would match
            // too.
            if (state == "02" && colon != std::string::npos &&
                std::stoi(remote.substr(colon + 1), nullptr, 16) == port_) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

RefusingPort::RefusingPort() {
    // Bound but not listening, so connections are refused, and holding the descriptor keeps the
    // kernel from handing the port to someone else.
    std::tie(fd_, port_) = bind_loopback();
}

RefusingPort::~RefusingPort() {
    ::close(fd_);
}

}  // namespace korvanta::test
