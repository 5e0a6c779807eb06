// The month panel's trust figures at each refresh: the forecast's back-test over 90 stored
// days (two complete months of them, each projected by both rules) and last month to the same
// point.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "core/services/forecast.hpp"

namespace {

using korvanta::Decimal;
using korvanta::HistoryPoint;
using korvanta::Timestamp;
using namespace korvanta::services;

const Timestamp NOW(2027, 1, 20, 12, 0);

// Today and the 89 days before it, a working week's rhythm with kopecks that vary.
std::vector<HistoryPoint> ninety_days() {
    std::vector<HistoryPoint> out;
    for (int d = 89; d >= 0; --d) {
        const Timestamp day =
            Timestamp::from_sys(NOW.start_of_day().to_sys() - std::chrono::days(d));
        out.emplace_back(korvanta::HistoryPointFields{
            .timestamp = day,
            .amount_rub = Decimal::parse(d % 7 < 2 ? "150.25" : "1500.25") + Decimal(d)});
    }
    return out;
}

void BM_pick_forecast_90_days(benchmark::State& state) {
    const std::vector<HistoryPoint> history = ninety_days();
    const Decimal month = Decimal::parse("27364.70");
    for (auto _ : state) {
        benchmark::DoNotOptimize(pick_forecast(month, NOW, MonthSource::billing, history));
    }
}

void BM_last_month_to_date_90_days(benchmark::State& state) {
    const std::vector<HistoryPoint> history = ninety_days();
    for (auto _ : state) {
        benchmark::DoNotOptimize(last_month_to_date(history, NOW));
    }
}

BENCHMARK(BM_pick_forecast_90_days)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_last_month_to_date_90_days)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
