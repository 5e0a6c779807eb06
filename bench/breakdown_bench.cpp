// What today's breakdown costs a refresh: 10,000 consumption rows with their metric and
// object read row by row and summed per item and per object, next to the same rows summed
// into one figure as before (the yardstick). Bytes per second are the answer's size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "billing_support.hpp"
#include "core/api/billing.hpp"
#include "core/records/decimal.hpp"
#include "core/services/breakdown.hpp"

namespace {

using namespace korvanta;

// A day of an account with 12 models' four kinds of tokens billed to 20 keys.
const std::string& rows() {
    static const std::string body = [] {
        std::string out = R"({"status":"success","data":[)";
        for (int i = 0; i < 10'000; ++i) {
            const std::string item = std::to_string(i % 48);
            const std::string key = std::to_string(i % 20);
            out += (i ? "," : "") +
                   std::string(
                       R"({"account_id":"acc-1","period":"2027-01-03","provider_key":"aig",)") +
                   R"("metric":{"id":"aig.tokens.)" + item + R"(","name":"Токены )" + item +
                   R"(","unit":"токен","quantity":)" + std::to_string(i * 37) + "}," +
                   R"("value":)" + std::to_string(i % 1000) + "," + R"("object":{"id":"sk-kv-)" +
                   key + R"(-x","name":"Ключ )" + key +
                   R"(","type":"ai_gateway_api_key","type_name":"API-ключ"}})";
        }
        return out + "]}";
    }();
    return body;
}

api::BillingClient client() {
    return bench::billing_answering(rows());
}

std::vector<ApiKeyUsage> keys() {
    std::vector<ApiKeyUsage> out;
    for (int i = 0; i < 20; ++i) {
        out.emplace_back(ApiKeyUsageFields{.name = "Ключ " + std::to_string(i),
                                           .prefix = "sk-kv-" + std::to_string(i) + "-"});
    }
    return out;
}

void breakdown(benchmark::State& state) {
    auto billing = client();
    const auto listed = keys();
    for (auto _ : state) {
        services::BreakdownBuilder builder;
        billing.each_consumption_row("2027-01-03", "2027-01-03T12:00:00.000", "ru", "metric", "day",
                                     [&](const ConsumptionItem& r) { builder.add(r); });
        benchmark::DoNotOptimize(builder.finish(listed));
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(rows().size()));
}

// The breakdown alone, the rows already read: what the figures cost beyond reading them.
void breakdown_of_read_rows(benchmark::State& state) {
    auto billing = client();
    std::vector<ConsumptionItem> read;
    billing.each_consumption_row("2027-01-03", "2027-01-03T12:00:00.000", "ru", "metric", "day",
                                 [&](const ConsumptionItem& r) { read.push_back(r); });
    const auto listed = keys();
    for (auto _ : state) {
        services::BreakdownBuilder builder;
        for (const ConsumptionItem& r : read) {
            builder.add(r);
        }
        benchmark::DoNotOptimize(builder.finish(listed));
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(read.size()));
}

void one_figure(benchmark::State& state) {
    auto billing = client();
    for (auto _ : state) {
        Decimal sum;
        billing.each_consumption_amount("2027-01-03", "2027-01-03T12:00:00.000", "day",
                                        [&](std::string_view, const Decimal& v) { sum += v; });
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(rows().size()));
}

}  // namespace

BENCHMARK(breakdown)->Name("billing/breakdown_10k_rows")->Unit(benchmark::kMillisecond);
BENCHMARK(breakdown_of_read_rows)
    ->Name("billing/breakdown_10k_read_rows")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(one_figure)->Name("billing/one_figure_10k_rows")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
