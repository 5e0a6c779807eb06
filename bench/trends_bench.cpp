// The store's read behind the 24-hour sparklines: 30 days of refreshes every 60 s with 50
// models (the retention's default), and the same read on a store that holds only the window.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/store/storage.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvanta::Storage;
using korvanta::SysMicros;
using korvanta::Timestamp;

// Each refresh writes one metrics_snapshots row and this many model_metrics rows, so 30 days come
// to 43,200 refreshes and 2,160,000 model rows.
constexpr int MODELS = 50;

const fs::path& bench_dir() {
    return korvanta::bench::scratch_dir("trends-bench");
}

// Open, exec and prepare report success as SQLITE_OK, a finished INSERT step as SQLITE_DONE. Any
// other code ends the process, so a failed fill is never timed.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// A refresh a minute over the `days` before now, bulk-inserted in one transaction (the store
// commits every row, which would take far longer here).
std::unique_ptr<Storage> minute_store(const std::string& name, int days) {
    const fs::path path = bench_dir() / name;
    // The store is built before the second connection opens, because the INSERTs below need its
    // tables and nothing here creates them.
    auto store = std::make_unique<Storage>(path);
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* metrics = nullptr;
    sqlite3_stmt* models = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO metrics_snapshots (created_at, availability_pct, "
                             "avg_ttft_ms) VALUES (?1, ?2, ?3)",
                             -1, &metrics, nullptr),
          db);
    // ?2 appears twice, so model_id and model_name get the same text and four bindings fill five
    // columns.
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO model_metrics (created_at, model_id, model_name, "
                             "availability_pct, avg_ttft_ms) VALUES (?1, ?2, ?2, ?3, ?4)",
                             -1, &models, nullptr),
          db);
    const SysMicros now = Timestamp::now_utc().to_sys();
    const int refreshes = days * 24 * 60;
    // Counting down inserts the oldest minute first and ends one minute before `now`, which is
    // read once so that the spacing stays exact.
    for (int i = refreshes; i > 0; --i) {
        const std::string at = Timestamp::from_sys(now - std::chrono::minutes(i)).to_string();
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so `at` must outlive every
        // step of this pass, including those of the model rows.
        sqlite3_bind_text(metrics, 1, at.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_double(metrics, 2, 99.0 + (i % 10) / 10.0);
        sqlite3_bind_double(metrics, 3, 300.0 + i % 97);
        check(sqlite3_step(metrics), db);
        sqlite3_reset(metrics);
        for (int m = 0; m < MODELS; ++m) {
            const std::string id = "model-" + std::to_string(m);
            sqlite3_bind_text(models, 1, at.c_str(), -1, SQLITE_STATIC);
            // `id` dies at the end of each inner pass while the binding outlasts the reset, hence
            // SQLITE_TRANSIENT, which has SQLite take its own copy.
            sqlite3_bind_text(models, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(models, 3, 99.5);
            // Stays within 200 to 249: with i = 1440 and m = 49, 1489 % 50 is 39, giving 239.
            sqlite3_bind_double(models, 4, 200.0 + (i + m) % 50);
            check(sqlite3_step(models), db);
            sqlite3_reset(models);
        }
    }
    // Both statements go before the close, as sqlite3_close refuses a connection that still has
    // unfinalized ones.
    sqlite3_finalize(metrics);
    sqlite3_finalize(models);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    return store;
}

void read_trends(benchmark::State& state, Storage& store) {
    std::size_t models = 0;
    for (auto _ : state) {
        const korvanta::HourlyTrends trends = store.hourly_trends();
        // Carried out of the loop for the counter, which shows how many models the last read
        // returned.
        models = trends.models.size();
        benchmark::DoNotOptimize(trends);
    }
    state.counters["models"] = double(models);
}

void BM_hourly_trends_30_days_50_models(benchmark::State& state) {
    // The library calls this function several times, to settle the iteration count and for each
    // repetition; the static makes the slow fill happen once.
    static const std::unique_ptr<Storage> store = minute_store("month.db", 30);
    read_trends(state, *store);
}

void BM_hourly_trends_1_day_50_models(benchmark::State& state) {
    static const std::unique_ptr<Storage> store = minute_store("day.db", 1);
    read_trends(state, *store);
}

}  // namespace

BENCHMARK(BM_hourly_trends_30_days_50_models)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_hourly_trends_1_day_50_models)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    return korvanta::bench::run_benchmarks_in(argc, argv, bench_dir());
}
