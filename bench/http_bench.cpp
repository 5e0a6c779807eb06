// What our HTTP stack costs over libcurl itself, and how fast a stop ends a hanging request.
//
// Every "get/..." case fetches the same JSON document from one in-process loopback server;
// after the run each is printed as a multiple of "get/plain_curl_easy". To add a layer (a
// client built on the transport, say), write a function that does one GET per iteration
// against bench_url() and register it under a "get/" name.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/api/http.hpp"
#include "core/errors.hpp"

namespace {

using korvanta::api::HttpRequest;
using korvanta::api::make_curl_transport;

constexpr const char* BASELINE = "get/plain_curl_easy";

// About the size of one gateway answer.
std::string sample_document() {
    std::string json = R"({"items":[)";
    for (int i = 0; i < 20; ++i) {
        json += (i ? "," : "") + std::string(R"({"model":"model-)") + std::to_string(i) +
                R"(","requests":12345,"cost":"1234.56","latency_ms":321.5})";
    }
    return json + "]}";
}

std::string& bench_url_storage() {
    static std::string url;
    return url;
}
const std::string& bench_url() {
    return bench_url_storage();
}

void get_korvanta_transport(benchmark::State& state) {
    auto transport = make_curl_transport();
    HttpRequest request;
    request.url = bench_url();
    for (auto _ : state) {
        const auto response = transport->send(request, {});
        if (response.status != 200) {
            state.SkipWithError("unexpected status");
            break;
        }
        benchmark::DoNotOptimize(response.body.data());
    }
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// libcurl as an application would use it without us: one easy handle kept for its
// connection, the same content decoding as the transport asks for.
void get_plain_curl_easy(benchmark::State& state) {
    CURL* easy = curl_easy_init();
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, bench_url().c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        body.clear();
        long status = 0;
        if (curl_easy_perform(easy) != CURLE_OK ||
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
            state.SkipWithError("plain exchange failed");
            break;
        }
        benchmark::DoNotOptimize(body.data());
    }
    curl_easy_cleanup(easy);
}

BENCHMARK(get_plain_curl_easy)->Name(BASELINE)->Unit(benchmark::kMicrosecond);
BENCHMARK(get_korvanta_transport)->Name("get/korvanta_transport")->Unit(benchmark::kMicrosecond);

// A listening socket whose connections are read but never answered.
class SilentListener {
  public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no silent listener");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hang"; }
    // Blocks until a client has sent a whole request head; returns that connection.
    int accept_request() const {
        const int client = ::accept(fd_, nullptr, nullptr);
        std::string head;
        char buffer[1024];
        while (client >= 0 && head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            head.append(buffer, static_cast<std::size_t>(got));
        }
        return client;
    }

  private:
    int fd_ = -1;
    int port_ = -1;
};

// Time from the stop request to the sending thread being done, while the server sits on the
// request: what quitting or restarting a refresh waits for.
void cancel_while_hanging(benchmark::State& state) {
    SilentListener listener;
    auto transport = make_curl_transport();
    HttpRequest request;
    request.url = listener.url();
    std::vector<double> samples;
    for (auto _ : state) {
        bool cancelled = false;
        std::jthread sender([&](std::stop_token stop) {
            try {
                transport->send(request, stop);
            } catch (const korvanta::Cancelled&) {
                cancelled = true;
            } catch (const std::exception&) {
            }
        });
        const int connection = listener.accept_request();
        const auto asked = std::chrono::steady_clock::now();
        sender.request_stop();
        sender.join();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
        ::close(connection);
        if (!cancelled) {
            state.SkipWithError("the exchange was not cancelled");
            break;
        }
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1e6);
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["median_us"] = samples[samples.size() / 2];
        state.counters["max_us"] = samples.back();
    }
}

BENCHMARK(cancel_while_hanging)
    ->Name("cancel/while_hanging")
    ->Iterations(25)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The console report, then every "get/" case as a multiple of the baseline.
// Each "get/" case as a multiple of the plain libcurl exchange.
void print_ratios(const std::map<std::string, double>& per_request_us) {
    const auto baseline = per_request_us.find(BASELINE);
    if (baseline == per_request_us.end()) {
        return;
    }
    std::printf("\nPer request, relative to %s (%.1f us):\n", BASELINE, baseline->second);
    for (const auto& [name, us] : per_request_us) {
        if (name.rfind("get/", 0) == 0) {
            std::printf("  %-32s %8.1f us  %5.2fx\n", name.c_str(), us, us / baseline->second);
        }
    }
}

int run(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    korvanta::bench::LoopbackServer server("/document", sample_document());
    bench_url_storage() = server.base() + "/document";
    korvanta::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter.medians());
    benchmark::Shutdown();
    return 0;
}

}  // namespace

// A failure to set up (the loopback server, the arguments) ends with its message.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "failed\n");
    }
    return 1;
}
