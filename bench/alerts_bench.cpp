// The alert conditions at the sizes an account reaches: 90 days of history and 10,000 keys
// evaluated at each refresh, and the record's decision over them, which reads, locks and
// writes alerts.json whole (the key crossings told once, then seen again each refresh).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/services/alerts.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvanta::ApiKeyUsage;
using korvanta::BudgetInfo;
using korvanta::Decimal;
using korvanta::Timestamp;
using namespace korvanta::services;

const Timestamp NOW(2027, 1, 20, 12, 0);

const fs::path& bench_dir() {
    return korvanta::bench::scratch_dir("alerts-bench");
}

// Every tenth key at 95 % of its limit: a thousand crossings when first seen.
AlertInputs inputs() {
    AlertInputs in;
    in.now = NOW;
    in.budget = BudgetInfo({.spend_limit_rub = Decimal(100000),
                            .spend_rub = Decimal::parse("45210.55"),
                            .remaining_rub = Decimal::parse("54789.45")});
    in.forecast = Decimal::parse("70076.35");
    in.hour_spend = Decimal::parse("88.12");
    in.availability_pct = 99.7;
    std::vector<ApiKeyUsage> keys;
    keys.reserve(10'000);
    for (int i = 0; i < 10'000; ++i) {
        keys.emplace_back(korvanta::ApiKeyUsageFields{
            .name = "key " + std::to_string(i),
            .prefix = "sk-" + std::to_string(100000 + i),
            .spend_limit_rub = Decimal(1000),
            .spend_rub = i % 10 == 0 ? Decimal(950) : Decimal::parse("12.34")});
    }
    in.keys = std::move(keys);
    for (int d = 1; d <= 90; ++d) {
        in.history.emplace_back(korvanta::HistoryPointFields{
            .timestamp = Timestamp::from_sys(NOW.to_sys() - std::chrono::days(d)),
            .amount_rub = Decimal::parse("1500.25") + Decimal(d)});
    }
    return in;
}

void BM_evaluate_conditions_10000_keys_90_days(benchmark::State& state) {
    const AlertInputs in = inputs();
    const AlertSettings settings;
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate_conditions(in, settings));
    }
}

void BM_decide_10000_keys(benchmark::State& state) {
    const std::vector<Condition> conditions = evaluate_conditions(inputs(), {});
    AlertBook book(bench_dir());
    // The first decision marks the crossings; the ones measured see them all fired.
    book.decide(conditions, std::nullopt, NOW, "dashboard");
    for (auto _ : state) {
        benchmark::DoNotOptimize(book.decide(conditions, std::nullopt, NOW, "dashboard"));
    }
}

BENCHMARK(BM_evaluate_conditions_10000_keys_90_days)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_decide_10000_keys)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    return korvanta::bench::run_benchmarks_in(argc, argv, bench_dir());
}
