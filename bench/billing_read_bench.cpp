// What reading a large billing answer costs in-process, without the network: a million rows
// summed row by row (the month total, and the per-row amounts a fill-in sums), next to
// building the whole document first and summing it (the yardstick). Bytes per second are
// the answer's size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "billing_support.hpp"
#include "core/api/billing.hpp"
#include "core/json/json_read.hpp"
#include "core/records/decimal.hpp"

namespace {

using namespace korvanta;

// A million rows of about 33 bytes, as the service writes them for one account's days.
const std::string& million_rows() {
    static const std::string body = [] {
        std::string out = R"({"status":"success","data":[)";
        for (int i = 0; i < 1'000'000; ++i) {
            out += (i ? "," : "") + std::string(R"({"period":"2027-01-03","value":)") +
                   std::to_string(i % 1000) + "}";
        }
        return out + "]}";
    }();
    return body;
}

api::BillingClient client() {
    return bench::billing_answering(million_rows());
}

void summary(benchmark::State& state) {
    auto billing = client();
    for (auto _ : state) {
        benchmark::DoNotOptimize(billing.get_summary("2027-01-01", "2027-01-03"));
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(million_rows().size()));
}

void amounts(benchmark::State& state) {
    auto billing = client();
    for (auto _ : state) {
        Decimal sum;
        billing.each_consumption_amount("2027-01-01", "2027-01-03", "day",
                                        [&](std::string_view, const Decimal& v) { sum += v; });
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(million_rows().size()));
}

// The yardstick: the whole document built by nlohmann's reader, then summed.
void whole_document(benchmark::State& state) {
    JsonReadOptions exact;
    exact.exact_integers = true;
    for (auto _ : state) {
        const auto document = read_json(million_rows(), "bench", exact);
        Decimal sum;
        for (const auto& row : document["data"]) {
            sum += decimal_from_json(row["value"], "value");
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(million_rows().size()));
}

}  // namespace

BENCHMARK(summary)->Name("billing/summary_million_rows")->Unit(benchmark::kMillisecond);
BENCHMARK(amounts)->Name("billing/amounts_million_rows")->Unit(benchmark::kMillisecond);
BENCHMARK(whole_document)
    ->Name("billing/whole_document_million_rows")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
