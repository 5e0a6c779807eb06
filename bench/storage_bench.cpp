// The history store at the sizes it reaches: the export of ten years of daily points, the
// dashboard's reads on a store that took a snapshot every 10 seconds for a year, what a year of
// refreshes every 60 seconds with 50 models costs on disk when nothing is pruned, the size the
// default retention holds it to, the first clean-up of a year-old store, and a clear that keeps
// a copy.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/services/data_service.hpp"
#include "core/services/export.hpp"
#include "core/store/storage.hpp"
#include "fake_cloud.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvanta::Decimal;
using korvanta::Storage;
using korvanta::SysMicros;
using korvanta::Timestamp;

const fs::path& bench_dir() {
    return korvanta::bench::scratch_dir("storage-bench");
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
                             "INSERT OR REPLACE INTO history (timestamp, amount_rub, input_tokens, "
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

// A file in /dev/shm when it has room (the size is the same as on disk, the shared disk is
// spared the writes), else in the bench directory; removed at the end.
struct ScratchFile {
    fs::path path;
    explicit ScratchFile(const std::string& name, std::uintmax_t room) {
        const fs::path shm = "/dev/shm";
        std::error_code no_shm;
        const bool in_memory = fs::space(shm, no_shm).available > room;
        path = (in_memory ? shm : bench_dir()) / (name + "-" + std::to_string(::getpid()) + ".db");
        fs::remove(path);
    }
    ~ScratchFile() {
        std::error_code ignored;
        fs::remove(path, ignored);
        fs::remove(path.string() + "-journal", ignored);
    }
};

// The rows one snapshot with `models` models leaves, written through the store at `at`: the
// template that the bulk copies below repeat. Synthetic rows with long names (a 15-byte id and
// a 27-byte Cyrillic name per model) and large counts.
void write_template(const fs::path& path, Timestamp at, int models) {
    Storage store(path, [at] { return at; });
    std::vector<korvanta::ModelMetrics> batch;
    for (int i = 0; i < models; ++i) {
        batch.push_back(
            korvanta::ModelMetrics({.input_tokens = 123456789,
                                    .output_tokens = 23456789,
                                    .cache_read_tokens = 3456789,
                                    .cache_write_tokens = 456789,
                                    .availability_pct = 99.87,
                                    .avg_ttft_ms = 412.5,
                                    .model_id = "vendor/model-" + std::to_string(i),
                                    .model_name = "Модель номер " + std::to_string(i)}));
    }
    store.save_snapshot(
        {.consumption = korvanta::Consumption({.input_tokens = 1234567890,
                                               .output_tokens = 234567890,
                                               .period = at,
                                               .amount_rub = Decimal::parse("12345.678901")}),
         .metrics = korvanta::Metrics(
             {.input_tokens = 1234567, .availability_pct = 99.9, .avg_ttft_ms = 512.5}),
         .models = batch});
}

// The same template written by one real refresh at `at` against the fake cloud with `models`
// models: the rows the dashboard stores for that router. False when the refresh failed.
bool write_cloud_template(const fs::path& path, Timestamp at, int models) {
    korvanta::fake::FakeCloudOptions options;
    options.models = models;
    korvanta::fake::FakeCloud cloud(options);
    cloud.start();
    korvanta::Settings settings;
    settings.api_base_url = cloud.base_url();
    settings.identity_url = cloud.identity_url();
    const korvanta::Credentials credentials{
        korvanta::fake::DEMO_USER, korvanta::fake::DEMO_PASSWORD, korvanta::fake::DEMO_PROJECT,
        korvanta::fake::DEMO_DOMAIN, korvanta::fake::DEMO_TOKEN};
    Storage store(path, [at] { return at; });
    korvanta::services::ServiceOptions service;
    service.clock = [at] { return at; };
    const auto data =
        korvanta::services::DataService(settings, credentials, &store, nullptr, service).refresh();
    return !data.error() && int(data.models.size()) == models;
}

// Copies of the template's rows (ids 1.., the first batch) for `count` refreshes every 60 s
// from `from` on, each batch with its own created_at as real refreshes have; one transaction.
void copy_minutes(sqlite3* db, Timestamp from, std::int64_t count) {
    const std::string start = from.to_string().substr(0, 19);
    const std::string minutes =
        "WITH RECURSIVE minute(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM minute WHERE n < " +
        std::to_string(count - 1) +
        "), stamp(n, at) AS (SELECT n, strftime('%Y-%m-%dT%H:%M:%S', '" + start + "', '+' || " +
        "(n * 60) || ' seconds') || printf('.%06d+00:00', 1 + (n * 7919) % 999999) FROM minute) ";
    const std::string sql =
        "BEGIN;" + minutes +
        "INSERT INTO consumption_snapshots (created_at, period, amount_rub, input_tokens, "
        "output_tokens, cache_read_tokens, cache_write_tokens) SELECT stamp.at, stamp.at, "
        "c.amount_rub, c.input_tokens, c.output_tokens, c.cache_read_tokens, "
        "c.cache_write_tokens FROM stamp, consumption_snapshots c WHERE c.id = 1 "
        "ORDER BY stamp.n;" +
        minutes +
        "INSERT INTO metrics_snapshots (created_at, availability_pct, avg_ttft_ms, "
        "input_tokens, output_tokens, cache_read_tokens, cache_write_tokens) SELECT "
        "stamp.at, m.availability_pct, m.avg_ttft_ms, m.input_tokens, m.output_tokens, "
        "m.cache_read_tokens, m.cache_write_tokens FROM stamp, metrics_snapshots m WHERE "
        "m.id = 1 ORDER BY stamp.n;" +
        minutes +
        "INSERT INTO model_metrics (created_at, model_id, model_name, availability_pct, "
        "avg_ttft_ms, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens) "
        "SELECT stamp.at, m.model_id, m.model_name, m.availability_pct, m.avg_ttft_ms, "
        "m.input_tokens, m.output_tokens, m.cache_read_tokens, m.cache_write_tokens FROM "
        "stamp, (SELECT * FROM model_metrics WHERE created_at = (SELECT min(created_at) FROM "
        "model_metrics)) m ORDER BY stamp.n, m.id;"
        "COMMIT;";
    check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
}

// A year of refreshes every 60 seconds against a router with 50 models, nothing pruned: one
// real refresh against the fake cloud a year ago, then SQLite repeats its rows for every minute
// since (each batch its own created_at, with a microsecond part as real refresh times have).
// The file it leaves is what a year of the dashboard leaves behind, give or take the free
// pages of real commits.
void BM_cache_db_year_of_minute_refreshes(benchmark::State& state) {
    constexpr std::int64_t REFRESHES = 365LL * 24 * 60;
    ScratchFile file("storage-bench-minutes", std::uintmax_t(5) << 30);
    std::int64_t model_rows = 0;
    for (auto _ : state) {
        fs::remove(file.path);
        const Timestamp first = days_back(365);
        if (!write_cloud_template(file.path, first, 50)) {
            state.SkipWithError("the refresh against the fake cloud failed");
            return;
        }
        sqlite3* db = nullptr;
        check(sqlite3_open(file.path.c_str(), &db), db);
        // Only how fast this file is made: neither changes its layout.
        check(sqlite3_exec(db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", nullptr,
                           nullptr, nullptr),
              db);
        copy_minutes(db, Timestamp::from_sys(first.to_sys() + std::chrono::minutes(1)),
                     REFRESHES - 1);
        sqlite3_stmt* count = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT count(*) FROM model_metrics", -1, &count, nullptr),
              db);
        sqlite3_step(count);
        model_rows = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
        sqlite3_close(db);
        insert_daily_points(file.path, 365);
    }
    const double bytes = double(fs::file_size(file.path));
    state.counters["refreshes"] = double(REFRESHES);
    state.counters["model_rows"] = double(model_rows);
    state.counters["file_MiB"] = bytes / (1024.0 * 1024.0);
    state.counters["bytes_per_refresh"] = bytes / double(REFRESHES);
}

// Sixty simulated days of refreshes every 60 s with range(0) models at the default retention
// of 30 days: each day's snapshots, then that day's first clean-up. The file's size at day 30
// and at day 60: once the window is full, SQLite reuses the freed pages. range(1) picks the
// rows: 0 the synthetic long-named template, 1 the fake cloud's own models.
void BM_cache_db_sixty_days_retention_30(benchmark::State& state) {
    const int models = int(state.range(0));
    const bool cloud_rows = state.range(1) != 0;
    ScratchFile file("storage-bench-retention", std::uintmax_t(2) << 30);
    double day30 = 0;
    double day60 = 0;
    double longest_hold_ms = 0;
    for (auto _ : state) {
        fs::remove(file.path);
        const Timestamp first = days_back(61);
        if (!cloud_rows) {
            write_template(file.path, first, models);
        } else if (!write_cloud_template(file.path, first, models)) {
            state.SkipWithError("the refresh against the fake cloud failed");
            return;
        }
        Timestamp now = first;
        Storage store(file.path, [&now] { return now; });
        sqlite3* db = nullptr;
        check(sqlite3_open(file.path.c_str(), &db), db);
        for (int day = 0; day < 60; ++day) {
            const Timestamp start = Timestamp::from_sys(first.to_sys() + std::chrono::days(day));
            // The template stands for the day's first refresh.
            copy_minutes(db, Timestamp::from_sys(start.to_sys() + std::chrono::minutes(1)),
                         day == 0 ? 1439 : 1440);
            now = Timestamp::from_sys(start.to_sys() + std::chrono::days(1));
            const auto pruned = store.prune_snapshots(korvanta::DEFAULT_SNAPSHOT_RETENTION_DAYS);
            longest_hold_ms = std::max(longest_hold_ms, double(pruned.longest_hold.count()) / 1e3);
            if (day == 29) {
                day30 = double(fs::file_size(file.path));
            }
        }
        day60 = double(fs::file_size(file.path));
        sqlite3_close(db);
    }
    state.counters["MiB_day30"] = day30 / (1024.0 * 1024.0);
    state.counters["MiB_day60"] = day60 / (1024.0 * 1024.0);
    state.counters["growth_pct"] = (day60 / day30 - 1.0) * 100.0;
    state.counters["longest_hold_ms"] = longest_hold_ms;
}

// The first clean-up on a store that kept every 60-second snapshot of a year with 50 models
// (the 2.3 GiB file of BM_cache_db_year_of_minute_refreshes): total time and the longest
// single hold of the write lock.
void BM_first_cleanup_of_a_year_store(benchmark::State& state) {
    ScratchFile file("storage-bench-year-cleanup", std::uintmax_t(5) << 30);
    double longest_hold_ms = 0;
    double deleted = 0;
    double before = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(file.path);
        const Timestamp first = days_back(365);
        write_template(file.path, first, 50);
        sqlite3* db = nullptr;
        check(sqlite3_open(file.path.c_str(), &db), db);
        copy_minutes(db, Timestamp::from_sys(first.to_sys() + std::chrono::minutes(1)),
                     365LL * 24 * 60 - 1);
        sqlite3_close(db);
        before = double(fs::file_size(file.path));
        Storage store(file.path);
        state.ResumeTiming();
        const auto pruned = store.prune_snapshots(korvanta::DEFAULT_SNAPSHOT_RETENTION_DAYS);
        longest_hold_ms = double(pruned.longest_hold.count()) / 1e3;
        deleted = double(pruned.deleted);
    }
    state.counters["file_MiB"] = before / (1024.0 * 1024.0);
    state.counters["deleted_rows"] = deleted;
    state.counters["longest_hold_ms"] = longest_hold_ms;
}

// The settings screen's clear on a store at the default retention (30 days of 60-second
// refreshes with 50 models): the copy to cache.db.bak and the delete, under one write lock.
void BM_clear_with_backup_30_days(benchmark::State& state) {
    ScratchFile file("storage-bench-clear", std::uintmax_t(2) << 30);
    double before = 0;
    double deleted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(file.path);
        const Timestamp first = days_back(30);
        write_template(file.path, first, 50);
        sqlite3* db = nullptr;
        check(sqlite3_open(file.path.c_str(), &db), db);
        copy_minutes(db, Timestamp::from_sys(first.to_sys() + std::chrono::minutes(1)),
                     30LL * 24 * 60 - 1);
        sqlite3_close(db);
        before = double(fs::file_size(file.path));
        Storage store(file.path);
        state.ResumeTiming();
        deleted = double(store.clear_with_backup().deleted);
        state.PauseTiming();
        fs::remove(store.backup_path());
        state.ResumeTiming();
    }
    state.counters["file_MiB"] = before / (1024.0 * 1024.0);
    state.counters["deleted_rows"] = deleted;
}

void BM_export_json_3650_days(benchmark::State& state) {
    Storage& store = daily_store();
    const fs::path out = bench_dir() / "history.json";
    for (auto _ : state) {
        export_json(store, out);
    }
    state.counters["bytes"] = double(fs::file_size(out));
}

void BM_export_csv_3650_days(benchmark::State& state) {
    Storage& store = daily_store();
    const fs::path out = bench_dir() / "history.csv";
    for (auto _ : state) {
        export_csv(store, out);
    }
    state.counters["bytes"] = double(fs::file_size(out));
}

void BM_get_latest_consumption_year(benchmark::State& state) {
    Storage& store = year_store();
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.get_latest_consumption());
    }
}

void BM_get_latest_metrics_year(benchmark::State& state) {
    Storage& store = year_store();
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.get_latest_metrics());
    }
}

void BM_get_history_90_year(benchmark::State& state) {
    Storage& store = year_store();
    std::size_t points = 0;
    for (auto _ : state) {
        points = store.get_history(90).size();
    }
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
BENCHMARK(BM_cache_db_sixty_days_retention_30)
    ->ArgNames({"models", "cloud_rows"})
    ->Args({10, 0})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_first_cleanup_of_a_year_store)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_clear_with_backup_30_days)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_cache_db_year_of_minute_refreshes)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return korvanta::bench::run_benchmarks_in(argc, argv, bench_dir());
}
