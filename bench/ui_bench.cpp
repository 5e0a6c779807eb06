// The dashboard's drawing cost: one whole frame at 200x60 with 200 models in the table, with and
// without the table refilled from a new refresh result first; and the memory an hour's worth of
// refreshes leaves behind (the application over the real service against the in-process fake
// cloud, every refresh drawn).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "fake_cloud.hpp"
#include "storage.hpp"
#include "tui/app.hpp"
#include "ui/app.hpp"
#include "ui/dashboard.hpp"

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
    data.error = "Billing: Ошибка сети: соединение отклонено";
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

}  // namespace

BENCHMARK_MAIN();
