// The drawing cost of the two busiest screens: one whole frame of the dashboard at 200x60 with
// 200 models in the table, with and without the table refilled from a new refresh result first,
// and one frame of the history screen over 90 stored days. Then the memory that refreshes leave
// behind (the application over the real service against the fake cloud, every refresh drawn):
// an hour's worth at the shortest interval, and 10,000 in a row, which must leave the resident
// size flat.
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/store/storage.hpp"
#include "fake_cloud.hpp"
#include "tui/app.hpp"
#include "ui/app.hpp"
#include "ui/dashboard.hpp"
#include "ui/history.hpp"
#include "ui/texts.hpp"

namespace {

using namespace korvanta;
using services::DashboardData;

DashboardData big_result(int models) {
    DashboardData data;
    data.month_consumption = Consumption(ConsumptionFields{
        .period = std::string("2025-03-07T14:05:09+00:00"),
        .amount_rub = Decimal::parse("123456.78"),
        .requests = 987654,
        .tokens_total = 123456789,
    });
    data.today_amount_rub = Decimal::parse("4321.5");
    data.metrics = Metrics(MetricsFields{.input_tokens = 1000000,
                                         .output_tokens = 200000,
                                         .cache_read_tokens = 30000,
                                         .cache_write_tokens = 4000,
                                         .availability_pct = 99.95,
                                         .avg_ttft_ms = 345.67,
                                         .avg_latency_ms = 1234.56,
                                         .requests = 98765});
    data.budget = BudgetInfo(BudgetInfoFields{.spend_limit_rub = Decimal::parse("500000"),
                                              .spend_rub = Decimal::parse("123456.78"),
                                              .remaining_rub = Decimal::parse("376543.22")});
    data.errors = {{services::ErrorSource::billing, "Ошибка сети: соединение отклонено"}};
    for (int i = 0; i < models; ++i) {
        data.models.emplace_back(ModelMetricsFields{
            .availability_pct = 90.0 + (i % 100) / 10.0,
            .avg_ttft_ms = 100.0 + i * 1.25,
            .avg_latency_ms = 900.0 + i * 3.5,
            .requests = 1000 + i * 37,
            .model_id = "model-" + std::to_string(i),
            .model_name = "Модель номер " + std::to_string(i) + " / instruct-128k",
        });
    }
    return data;
}

struct Dashboard {
    Settings settings;
    Credentials credentials;
    std::shared_ptr<tui::FakeClock> clock = std::make_shared<tui::FakeClock>();
    tui::App app{"Korvanta ML Tokens", clock};
    ui::DashboardScreen* screen = nullptr;

    explicit Dashboard(DashboardData data) {
        ui::set_up(app);
        auto owned = std::make_unique<ui::DashboardScreen>(
            [data]() -> ui::DashboardScreen::RefreshWork {
                return [data](std::stop_token) { return data; };
            },
            60, nullptr, settings, credentials);
        screen = owned.get();
        app.push_screen(std::move(owned));
        app.run_until([&] { return !screen->loading(); });
    }
};

void BM_DashboardFrame(benchmark::State& state) {
    Dashboard d(big_result(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        tui::Canvas frame = d.app.render(200, 60);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_DashboardFrame)->Arg(200)->Unit(benchmark::kMicrosecond);

// A new result redraws the subtitle, both panels and the table, then the frame is drawn.
void BM_DashboardRefillAndFrame(benchmark::State& state) {
    const DashboardData data = big_result(static_cast<int>(state.range(0)));
    Dashboard d(data);
    for (auto _ : state) {
        d.screen->set_data(data);
        tui::Canvas frame = d.app.render(200, 60);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_DashboardRefillAndFrame)->Arg(200)->Unit(benchmark::kMicrosecond);

// A scratch directory for one benchmark, removed with it.
struct ScratchDir {
    std::filesystem::path path;
    explicit ScratchDir(const std::string& name,
                        const std::filesystem::path& base = std::filesystem::temp_directory_path())
        : path(base / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// The history screen switched to 90 days over a store with a point for each of the last
// `state.range(0)` days: the bar chart at full width and the table of every day.
void BM_HistoryFrame(benchmark::State& state) {
    ScratchDir dir("ui-bench-history");
    auto store = std::make_shared<Storage>(dir.path / "cache.db");
    const Timestamp today = Timestamp::now_utc().start_of_day();
    for (int back = 0; back < state.range(0); ++back) {
        store->save_history(HistoryPoint({
            .timestamp = Timestamp::from_sys(today.to_sys() - std::chrono::days(back)),
            .amount_rub = Decimal(1000 + (back * 7919) % 50000).divided_by(100),
            .tokens = TokenUsage({.input_tokens = 1200000 + back,
                                  .output_tokens = 340000,
                                  .cache_read_tokens = 56000,
                                  .cache_write_tokens = 7800}),
        }));
    }
    tui::App app("Korvanta ML Tokens", std::make_shared<tui::FakeClock>());
    ui::set_up(app);
    app.push_screen(std::make_unique<tui::Screen>("below"));
    auto& screen =
        static_cast<ui::HistoryScreen&>(app.push_screen(ui::make_history_screen(store, true)));
    auto* ninety = screen.find_as<tui::Button>("period-90");
    if (ninety == nullptr) {
        state.SkipWithError("no 90-day button");
        return;
    }
    screen.on_button_pressed(*ninety);
    app.run_until([&] { return !screen.loading(); });
    const auto* table = screen.find_as<tui::DataTable>("history-table");
    if (screen.days() != 90 || table == nullptr || table->row_count() < 90) {
        state.SkipWithError("the history did not switch to 90 stored days");
        return;
    }
    for (auto _ : state) {
        tui::Canvas frame = app.render(200, 60);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_HistoryFrame)->Arg(90)->Unit(benchmark::kMicrosecond);

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// An hour of refreshes at the shortest interval (10 s): 360 whole refreshes through the
// application over the real network stack against the fake cloud with 50 models, each result
// drawn at 120x40. Reports the peak resident size after the first refresh and after the last.
void BM_HourOfRefreshes(benchmark::State& state) {
    fake::FakeCloudOptions options;
    options.models = 50;
    fake::FakeCloud cloud(options);
    cloud.start();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ui-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    long after_first = 0;
    for (auto _ : state) {
        Settings settings;
        settings.api_base_url = cloud.base_url();
        settings.identity_url = cloud.identity_url();
        settings.refresh_interval = 10;
        Credentials credentials{fake::DEMO_USER, fake::DEMO_PASSWORD, fake::DEMO_PROJECT,
                                fake::DEMO_DOMAIN, fake::DEMO_TOKEN};
        auto store = std::make_shared<Storage>(dir / "cache.db");
        ui::KorvantaMLTUI app(settings, credentials, store, nullptr,
                              std::make_shared<tui::FakeClock>());
        app.start();
        auto& screen = dynamic_cast<ui::DashboardScreen&>(*app.top_screen());
        const int refreshes = static_cast<int>(state.range(0));
        for (int i = 0; i < refreshes; ++i) {
            if (i > 0) {
                app.advance(std::chrono::seconds(settings.refresh_interval));
            }
            app.run_until([&] { return screen.refreshes_ended() == i + 1; },
                          std::chrono::seconds(30));
            benchmark::DoNotOptimize(app.render(120, 40));
            if (i == 0) {
                after_first = peak_rss_kib();
            }
        }
        if (screen.data().models.size() != 50 || app.sub_title().rfind("online", 0) != 0) {
            state.SkipWithError("the refreshes did not fill the dashboard");
        }
    }
    state.counters["peak_rss_first_MiB"] = static_cast<double>(after_first) / 1024.0;
    state.counters["peak_rss_last_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HourOfRefreshes)->Arg(360)->Iterations(1)->Unit(benchmark::kMillisecond);

// The resident size now (not the peak), in KiB.
long rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The fake cloud the soak talks to: the fake-cloud program built beside this one, run as its
// own process so that what it keeps per request (its request log, the tokens it issued) stays
// out of the figures; an in-process one with a short request log when that program is missing.
struct SoakCloud {
    std::optional<fake::FakeCloud> own;
    pid_t child = -1;
    std::string base_url;
    std::string identity_url;
    SoakCloud() {
        const auto program =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake-cloud";
        if (::access(program.c_str(), X_OK) == 0 && spawn(program)) {
            return;
        }
        fake::FakeCloudOptions options;
        options.models = 50;
        options.log_limit = 64;
        own.emplace(options);
        own->start();
        base_url = own->base_url();
        identity_url = own->identity_url();
    }
    ~SoakCloud() {
        if (child > 0) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
    }
    SoakCloud(const SoakCloud&) = delete;
    SoakCloud& operator=(const SoakCloud&) = delete;

  private:
    bool spawn(const std::filesystem::path& program) {
        int out[2];
        if (::pipe(out) != 0) {
            return false;
        }
        child = ::fork();
        if (child == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(program.c_str(), "fake-cloud", "--port", "0", "--models", "50", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        if (child < 0) {
            ::close(out[0]);
            return false;
        }
        // One line, "base_url=URL identity_url=URL", once it serves.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        const auto base = line.find("base_url=");
        const auto identity = line.find(" identity_url=");
        if (base == std::string::npos || identity == std::string::npos) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
            child = -1;
            return false;
        }
        base_url = line.substr(base + 9, identity - base - 9);
        identity_url = line.substr(identity + 14);
        return true;
    }
};

// `state.range(0)` refreshes in a row, each started by the dashboard's own refresh action as
// soon as the previous one ended (the timer never fires: its clock stands still), each result
// drawn at 200x60 and every snapshot written to the store. Reports the resident size after the
// first, the 100th, the 1,000th and the last refresh: after the first few hundred (the store's
// page cache, the allocator's arenas, libcurl's loaded state) it must stay flat.
void BM_RefreshSoak(benchmark::State& state) {
    SoakCloud cloud;
    // In memory when the machine has a tmpfs there: the disk's syncs would set the pace and
    // stretch the run to many minutes without changing what stays in memory.
    const std::filesystem::path shm = "/dev/shm";
    ScratchDir dir("ui-bench-soak", std::filesystem::is_directory(shm)
                                        ? shm
                                        : std::filesystem::temp_directory_path());
    const int refreshes = static_cast<int>(state.range(0));
    long first = 0;
    long at_100 = 0;
    long at_1000 = 0;
    for (auto _ : state) {
        Settings settings;
        settings.api_base_url = cloud.base_url;
        settings.identity_url = cloud.identity_url;
        Credentials credentials{fake::DEMO_USER, fake::DEMO_PASSWORD, fake::DEMO_PROJECT,
                                fake::DEMO_DOMAIN, fake::DEMO_TOKEN};
        auto store = std::make_shared<Storage>(dir.path / "cache.db");
        ui::KorvantaMLTUI app(settings, credentials, store, nullptr,
                              std::make_shared<tui::FakeClock>());
        app.start();
        auto& screen = dynamic_cast<ui::DashboardScreen&>(*app.top_screen());
        for (int i = 0; i < refreshes; ++i) {
            if (i > 0) {
                screen.action_refresh();
            }
            if (!app.run_until([&] { return screen.refreshes_ended() == i + 1; },
                               std::chrono::seconds(30))) {
                state.SkipWithError("a refresh did not end");
                return;
            }
            benchmark::DoNotOptimize(app.render(200, 60));
            if (i == 0) {
                first = rss_kib();
            } else if (i == 99) {
                at_100 = rss_kib();
            } else if (i == 999) {
                at_1000 = rss_kib();
            }
        }
        if (screen.data().models.size() != 50 || app.sub_title().rfind("online", 0) != 0) {
            state.SkipWithError("the refreshes did not fill the dashboard");
        }
    }
    const long last = rss_kib();
    state.counters["rss_first_KiB"] = double(first);
    state.counters["rss_100_KiB"] = double(at_100);
    state.counters["rss_1000_KiB"] = double(at_1000);
    state.counters["rss_last_KiB"] = double(last);
    state.counters["growth_after_1000_KiB"] = double(last - at_1000);
}
BENCHMARK(BM_RefreshSoak)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
