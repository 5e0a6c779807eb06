// What the client layer costs per request over libcurl itself: the request layer alone
// (query building, retry loop, status check) and the billing client's whole summary read
// (plus JSON and exact decimal sum), each next to plain libcurl doing the same exchange.
// After the run each "client/" case is printed as a multiple of its baseline.
#include <curl/curl.h>
#include <httplib.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/api/billing.hpp"
#include "core/api/client.hpp"
#include "core/records/decimal.hpp"
#include "core/url.hpp"

namespace {

using namespace korvanta;

constexpr const char* PATH = "/v1/cloud_billing/statistic/summary_stats";
const QueryParams PARAMS = {
    {"provider_keys", "aig"},           {"start", "2025-03-01T00:00:00.000"},
    {"end", "2025-03-07T14:05:09.987"}, {"group_type", "metric"},
    {"period_group_type", "month"},     {"items_count_period_group_type", "all"}};

// A summary envelope of 20 rows, numbers and numeric texts mixed.
std::string sample_envelope() {
    std::string json = R"({"status":"success","data":[)";
    for (int i = 0; i < 20; ++i) {
        json += (i ? "," : "") + std::string(R"({"metric":{"id":"m-)") + std::to_string(i) +
                R"(","name":"tokens"},"value":)" + (i % 2 ? "12345" : "\"1234.56\"") + "}";
    }
    return json + "]}";
}

std::string& base_url() {
    static std::string url;
    return url;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// libcurl as an application would use it without us: one easy handle kept for its
// connection, the same headers and content decoding as the client.
struct PlainCurl {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string body;
    std::string url = append_query(base_url() + PATH, PARAMS);

    PlainCurl() {
        headers = curl_slist_append(headers, "X-Token: bench-token");
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    }
    ~PlainCurl() {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
    bool get() {
        body.clear();
        long status = 0;
        return curl_easy_perform(easy) == CURLE_OK &&
               curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
               status == 200;
    }
};

void plain_curl(benchmark::State& state) {
    PlainCurl curl;
    for (auto _ : state) {
        if (!curl.get()) {
            state.SkipWithError("plain exchange failed");
            break;
        }
        benchmark::DoNotOptimize(curl.body.data());
    }
}

// The same exchange, then the same reading of the rows the billing client does.
void plain_curl_and_sum(benchmark::State& state) {
    PlainCurl curl;
    for (auto _ : state) {
        if (!curl.get()) {
            state.SkipWithError("plain exchange failed");
            break;
        }
        const auto document = nlohmann::json::parse(curl.body);
        Decimal total;
        for (const auto& row : document.at("data")) {
            const auto& v = row.at("value");
            total += v.is_string() ? Decimal::parse(v.get<std::string>())
                                   : Decimal(v.get<std::int64_t>());
        }
        benchmark::DoNotOptimize(total);
    }
}

// The transport alone with the request the client would build: what the request layer adds
// on top of it is the difference to client/base_request.
void transport_only(benchmark::State& state) {
    auto transport = api::make_curl_transport();
    api::HttpRequest request;
    request.url = append_query(base_url() + PATH, PARAMS);
    request.headers = {{"X-Token", "bench-token"}, {"Content-Type", "application/json"}};
    for (auto _ : state) {
        const auto response = transport->send(request, {});
        benchmark::DoNotOptimize(response.body.data());
    }
}

api::ClientOptions options() {
    api::ClientOptions o;
    o.max_retries = 0;
    return o;
}

void base_request(benchmark::State& state) {
    api::BaseApiClient client(options());
    const std::string url = base_url() + PATH;
    const api::Headers headers{{"X-Token", "bench-token"}, {"Content-Type", "application/json"}};
    for (auto _ : state) {
        const auto response = client.request("GET", url, PARAMS, std::nullopt, headers);
        benchmark::DoNotOptimize(response.body.data());
    }
}

void billing_summary(benchmark::State& state) {
    api::BillingClient client(base_url(), "bench-token", options());
    for (auto _ : state) {
        const Decimal total = client.get_summary("2025-03-01", "2025-03-07T14:05:09.987");
        benchmark::DoNotOptimize(total);
    }
}

// Each measured case and the baseline it is held against.
const std::map<std::string, std::string> BASELINES = {
    {"client/base_request", "client/plain_curl"},
    {"client/billing_get_summary", "client/plain_curl_and_sum"},
    {"client/curl_transport", "client/plain_curl"},
};

BENCHMARK(plain_curl)->Name("client/plain_curl")->Unit(benchmark::kMicrosecond);
BENCHMARK(transport_only)->Name("client/curl_transport")->Unit(benchmark::kMicrosecond);
BENCHMARK(base_request)->Name("client/base_request")->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_curl_and_sum)->Name("client/plain_curl_and_sum")->Unit(benchmark::kMicrosecond);
BENCHMARK(billing_summary)->Name("client/billing_get_summary")->Unit(benchmark::kMicrosecond);

// The console report, then each measured case as a multiple of its baseline.
void print_ratios(const std::map<std::string, double>& per_request_us) {
    std::printf("\nPer request, relative to plain libcurl:\n");
    for (const auto& [name, baseline] : BASELINES) {
        const auto a = per_request_us.find(name);
        const auto b = per_request_us.find(baseline);
        if (a == per_request_us.end() || b == per_request_us.end()) {
            continue;
        }
        std::printf("  %-28s %8.1f us vs %-26s %8.1f us  %5.3fx\n", name.c_str(), a->second,
                    baseline.c_str(), b->second, a->second / b->second);
    }
}

int run(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    korvanta::bench::LoopbackServer server(PATH, sample_envelope());
    base_url() = server.base();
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
