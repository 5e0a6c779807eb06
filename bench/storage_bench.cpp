// The history store at the sizes it reaches: the export of ten years of daily points, and
// the dashboard's reads on a store that took a snapshot every 10 seconds for a year.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "storage.hpp"

namespace {

namespace fs = std::filesystem;
using korvanta::Decimal;
using korvanta::Storage;
using korvanta::SysMicros;
using korvanta::Timestamp;

const fs::path& bench_dir() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "storage-bench-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    return dir;
}

Timestamp today() {
    return Timestamp::now_utc().start_of_day();
}

Timestamp days_back(int days) {
    return Timestamp::from_sys(today().to_sys() - std::chrono::days(days));
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// `days` daily points ending today, in one transaction.
void insert_daily_points(const fs::path& path, int days) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO history (timestamp, amount_rub, input_tokens, "
                             "output_tokens, cache_read_tokens, cache_write_tokens) "
                             "VALUES (?1, '1234.56', 1200000, 340000, 56000, 7800)",
                             -1, &insert, nullptr),
          db);
    for (int back = days - 1; back >= 0; --back) {
        const std::string stamp = days_back(back).to_string();
        sqlite3_bind_text(insert, 1, stamp.c_str(), -1, SQLITE_STATIC);
        check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

// A year of 10-second snapshots, bulk-inserted in one transaction through prepared
// statements (the store itself commits every row, which would take hours here).
Storage& year_store() {
    static const std::unique_ptr<Storage> store = [] {
        const fs::path path = bench_dir() / "year.db";
        auto created = std::make_unique<Storage>(path);
        sqlite3* db = nullptr;
        check(sqlite3_open(path.c_str(), &db), db);
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        sqlite3_stmt* consumption = nullptr;
        sqlite3_stmt* metrics = nullptr;
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO consumption_snapshots (created_at, period, "
                                 "amount_rub, input_tokens, output_tokens, cache_read_tokens, "
                                 "cache_write_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                 -1, &consumption, nullptr),
              db);
        check(sqlite3_prepare_v2(db,
                                 "INSERT INTO metrics_snapshots (created_at, availability_pct, "
                                 "avg_ttft_ms, input_tokens, output_tokens, cache_read_tokens, "
                                 "cache_write_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                 -1, &metrics, nullptr),
              db);
        constexpr std::int64_t SNAPSHOTS = 365LL * 24 * 360;
        const SysMicros start = days_back(365).to_sys();
        for (std::int64_t i = 0; i < SNAPSHOTS; ++i) {
            const Timestamp at = Timestamp::from_sys(start + std::chrono::seconds(i * 10));
            const std::string created_at = at.to_string();
            const std::string period = Timestamp(at.year(), at.month(), 1).to_string();
            const std::string amount = Decimal(i).divided_by(100).to_string();
            sqlite3_bind_text(consumption, 1, created_at.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(consumption, 2, period.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(consumption, 3, amount.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(metrics, 1, created_at.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_double(metrics, 2, 99.9);
            sqlite3_bind_double(metrics, 3, 512.5);
            for (int column = 4; column <= 7; ++column) {
                sqlite3_bind_int64(consumption, column, i * column);
                sqlite3_bind_int64(metrics, column, i + column);
            }
            check(sqlite3_step(consumption), db);
            check(sqlite3_step(metrics), db);
            sqlite3_reset(consumption);
            sqlite3_reset(metrics);
        }
        sqlite3_finalize(consumption);
        sqlite3_finalize(metrics);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
        insert_daily_points(path, 365);
        return created;
    }();
    return *store;
}

Storage& daily_store() {
    static const std::unique_ptr<Storage> store = [] {
        const fs::path path = bench_dir() / "daily.db";
        auto created = std::make_unique<Storage>(path);
        insert_daily_points(path, korvanta::EXPORT_DAYS);
        return created;
    }();
    return *store;
}

void BM_export_json_3650_days(benchmark::State& state) {
    Storage& store = daily_store();
    const fs::path out = bench_dir() / "history.json";
    for (auto _ : state)
        store.export_json(out);
    state.counters["bytes"] = double(fs::file_size(out));
}

void BM_export_csv_3650_days(benchmark::State& state) {
    Storage& store = daily_store();
    const fs::path out = bench_dir() / "history.csv";
    for (auto _ : state)
        store.export_csv(out);
    state.counters["bytes"] = double(fs::file_size(out));
}

void BM_get_latest_consumption_year(benchmark::State& state) {
    Storage& store = year_store();
    for (auto _ : state)
        benchmark::DoNotOptimize(store.get_latest_consumption());
}

void BM_get_latest_metrics_year(benchmark::State& state) {
    Storage& store = year_store();
    for (auto _ : state)
        benchmark::DoNotOptimize(store.get_latest_metrics());
}

void BM_get_history_90_year(benchmark::State& state) {
    Storage& store = year_store();
    std::size_t points = 0;
    for (auto _ : state)
        points = store.get_history(90).size();
    state.counters["points"] = double(points);
}

BENCHMARK(BM_export_json_3650_days)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_export_csv_3650_days)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_get_latest_consumption_year)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_get_latest_metrics_year)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_get_history_90_year)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(bench_dir(), ignored);
    return 0;
}
