// A scratch directory for a benchmark's stores, made once and removed when the run ends.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace korvanta::bench {

// `prefix`-XXXXXX under the temporary directory; the first call makes it.
inline const std::filesystem::path& scratch_dir(const char* prefix) {
    static const std::filesystem::path dir = [prefix] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    return dir;
}

// Runs the benchmarks the arguments name, then removes `dir` whatever they left in it.
inline int run_benchmarks_in(int argc, char** argv, const std::filesystem::path& dir) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}

}  // namespace korvanta::bench
