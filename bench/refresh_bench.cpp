// One whole refresh (seven exchanges, fifty models, the snapshot written) against the
// in-process fake cloud, in this process and in a child of the program as the dashboard makes
// it (started for the refresh, or ahead of it), next to the same seven exchanges made with
// bare libcurl.
#include <curl/curl.h>
#include <sqlite3.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/services/data_service.hpp"
#include "core/services/refresh_child.hpp"
#include "core/store/storage.hpp"
#include "fake_cloud.hpp"

namespace {

using namespace korvanta;

struct Env {
    fake::FakeCloud cloud{[] {
        fake::FakeCloudOptions o;
        o.models = 50;
        return o;
    }()};
    std::filesystem::path dir;
    Env() {
        cloud.start();
        // The process id in the name keeps two runs at the same time out of each other's
        // databases.
        dir = std::filesystem::temp_directory_path() /
              ("refresh-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    ~Env() {
        // With an error_code, a failed removal is ignored; the throwing overload would end the
        // process from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The fake's demo account, as every refresh here makes it.
    Settings settings() const {
        Settings s;
        s.api_base_url = cloud.base_url();
        s.identity_url = cloud.identity_url();
        return s;
    }
    static Credentials credentials() {
        return {fake::DEMO_USER, fake::DEMO_PASSWORD, fake::DEMO_PROJECT, fake::DEMO_DOMAIN,
                fake::DEMO_TOKEN};
    }
    services::RefreshInputs inputs() const {
        services::RefreshInputs in;
        in.settings = settings();
        in.credentials = credentials();
        return in;
    }
};

// The program beside this benchmark, as the dashboard's children run it.
services::ChildRequestsOptions child_options() {
    services::ChildRequestsOptions options;
    options.program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvanta-ml-tui";
    return options;
}

// Built on the first call and kept until exit, so the library can call a benchmark function
// several times while it settles the iteration count and still meet the same cloud and files.
Env& env() {
    static Env e;
    return e;
}

void BM_refresh(benchmark::State& state) {
    Env& e = env();
    std::optional<Storage> store;
    if (state.range(0) != 0) {
        store.emplace(e.dir / "cache.db");
    }
    const Settings settings = e.settings();
    const Credentials credentials = Env::credentials();
    services::DataService service(settings, credentials, store ? &*store : nullptr);
    for (auto _ : state) {
        auto data = service.refresh();
        if (data.error() || data.models.size() != 50) {
            state.SkipWithError(data.error().value_or("unexpected model count").c_str());
            break;
        }
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_refresh)
    ->ArgName("snapshot")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The refresh in this process by a service and a store of its own, opened for it, as a child
// makes it once it has its request: no token or connection kept from an earlier refresh.
void BM_refresh_fresh_service(benchmark::State& state) {
    Env& e = env();
    const Settings settings = e.settings();
    const Credentials credentials = Env::credentials();
    { Storage warm(e.dir / "fresh.db"); }
    for (auto _ : state) {
        Storage store(e.dir / "fresh.db");
        services::DataService service(settings, credentials, &store);
        auto data = service.refresh();
        if (data.error() || data.models.size() != 50) {
            state.SkipWithError(data.error().value_or("unexpected model count").c_str());
            break;
        }
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_refresh_fresh_service)->Unit(benchmark::kMillisecond)->UseRealTime();

// One refresh through a child, its answer checked; false (the case skipped, saying why) when
// it failed.
bool refreshed_in_child(benchmark::State& state, const services::ChildRequests& child,
                        const services::RefreshInputs& inputs) {
    try {
        auto data = child.refresh(inputs, {}, {});
        if (data.error() || data.models.size() != 50) {
            state.SkipWithError(data.error().value_or("unexpected model count").c_str());
            return false;
        }
        benchmark::DoNotOptimize(data);
        return true;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return false;
    }
}

// The same refresh as the dashboard makes it: in a child process of the program beside this
// benchmark (exec, libcurl loaded anew, the answer back over a pipe), its snapshot written.
void BM_refresh_in_child(benchmark::State& state) {
    Env& e = env();
    const services::ChildRequests child(e.dir / "child.db", child_options());
    const services::RefreshInputs inputs = e.inputs();
    for (auto _ : state) {
        if (!refreshed_in_child(state, child, inputs)) {
            break;
        }
    }
}
BENCHMARK(BM_refresh_in_child)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whether the process is blocked reading its standard input: a child started ahead that has
// done all it does before its request.
bool waits_on_input(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    std::string fd;
    in >> number >> fd;
    return number == "0" && fd == "0x0";
}

// The refresh as the dashboard makes it on its timer: served by a child started ahead, which
// waits for it with libcurl loaded. The start is outside the timing, as it is outside the
// dashboard's refresh.
void BM_refresh_ahead(benchmark::State& state) {
    Env& e = env();
    const services::ChildRequests child(e.dir / "ahead.db", child_options());
    const services::RefreshInputs inputs = e.inputs();
    for (auto _ : state) {
        state.PauseTiming();
        std::jthread holder([&child](std::stop_token stop) { child.start_ahead(stop); });
        std::optional<int> pid;
        // Polling /proc: nothing tells this process when the child reaches its read.
        while (!(pid = child.waiting_pid()) || !waits_on_input(*pid)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.ResumeTiming();
        if (!refreshed_in_child(state, child, inputs)) {
            break;
        }
        state.PauseTiming();
        holder.join();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_refresh_ahead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The day's first refresh: besides its own seven exchanges it reads the 89 past days from
// billing and writes them, and runs the clean-up of old snapshots (here a small store). Before
// each round the store forgets today's snapshots and its history, so every round is a day's
// first; the figure beside BM_refresh/snapshot:1 is the extra wall time of that first refresh.
void BM_refresh_first_of_day(benchmark::State& state) {
    Env& e = env();
    const std::filesystem::path path = e.dir / "first-of-day.db";
    Storage store(path);
    const Settings settings = e.settings();
    const Credentials credentials = Env::credentials();
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    std::size_t points = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_exec(raw, "DELETE FROM consumption_snapshots; DELETE FROM history", nullptr,
                     nullptr, nullptr);
        // A service of its own each round, as each run of `status --refresh` has: one service
        // retries a fill-in no sooner than a minute after the last.
        const services::DataService service(settings, credentials, &store);
        state.ResumeTiming();
        auto data = service.refresh();
        if (data.error() || data.models.size() != 50) {
            state.SkipWithError(data.error().value_or("unexpected model count").c_str());
            break;
        }
        benchmark::DoNotOptimize(data);
        state.PauseTiming();
        points = store.get_history(90).size();
        state.ResumeTiming();
    }
    sqlite3_close(raw);
    state.counters["points"] = double(points);
}
BENCHMARK(BM_refresh_first_of_day)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
size_t collect_header(char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    if (line.rfind("X-Subject-Token:", 0) == 0 || line.rfind("x-subject-token:", 0) == 0) {
        auto v = line.substr(16);
        while (!v.empty() && (v.front() == ' ')) {
            v.erase(0, 1);
        }
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) {
            v.pop_back();
        }
        *static_cast<std::string*>(out) = v;
    }
    return size * n;
}

// The same seven exchanges with one reused easy handle and nothing else.
void BM_seven_bare_exchanges(benchmark::State& state) {
    Env& e = env();
    const std::string base = e.cloud.base_url();
    CURL* curl = curl_easy_init();
    const std::string login_body =
        nlohmann::json{{"auth",
                        {{"identity",
                          {{"methods", {"password"}},
                           {"password",
                            {{"user",
                              {{"name", fake::DEMO_USER},
                               {"domain", {{"name", fake::DEMO_DOMAIN}}},
                               {"password", fake::DEMO_PASSWORD}}}}}}},
                         {"scope", {{"project", {{"id", fake::DEMO_PROJECT}}}}}}}}
            .dump();
    auto get = [&](const std::string& url, curl_slist* headers) {
        std::string body;
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(curl) != CURLE_OK) {
            throw std::runtime_error("exchange failed");
        }
        return body;
    };
    curl_slist* billing = curl_slist_append(nullptr, "X-Token: demo-token");
    const std::string query =
        "?provider_keys=aig&start=2026-12-01T00%3A00%3A00.000&end=2026-12-15T10%3A00%3A00.000";
    for (auto _ : state) {
        get(base + "/v1/cloud_billing/statistic/summary_stats" + query +
                "&group_type=metric&period_group_type=month&items_count_period_group_type=all",
            billing);
        get(base + "/v1/cloud_billing/statistic/consumption" + query +
                "&locale=ru&group_type=metric&period_group_type=day",
            billing);
        std::string token, body;
        curl_easy_reset(curl);
        curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, (e.cloud.identity_url() + "/auth/tokens").c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, json);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, login_body.c_str());
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &token);
        curl_easy_perform(curl);
        curl_slist_free_all(json);
        curl_slist* gw = curl_slist_append(nullptr, ("X-Auth-Token: " + token).c_str());
        gw = curl_slist_append(gw, "X-Project-Id: demo-project");
        gw = curl_slist_append(gw, "X-Project-Domain-Id: demo-domain");
        gw = curl_slist_append(gw, "X-Project-Domain-Name: demo-domain");
        gw = curl_slist_append(gw, "X-Roles: reader");
        const auto routers = nlohmann::json::parse(get(base + "/aig/gateway/v1/gateways", gw));
        const auto& list = routers.contains("data") ? routers["data"] : routers["gateways"];
        const std::string id = list.at(0).at("id").get<std::string>();
        get(base + "/aig/gateway/v1/gateways/" + id + "/overview", gw);
        get(base + "/aig/gateway/v1/gateways/" + id + "/metrics", gw);
        get(base + "/aig/gateway/v1/keys", gw);
        curl_slist_free_all(gw);
    }
    curl_slist_free_all(billing);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_seven_bare_exchanges)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
