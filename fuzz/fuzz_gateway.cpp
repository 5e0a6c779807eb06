// The gateway's documents read as the client reads them (exact whole numbers), then
// interpreted: every reader gives records or fails with InterpretError or ValidationError,
// and the records format without failing.
#include <optional>

#include "core/api/models_api.hpp"
#include "core/errors.hpp"
#include "core/json/json_read.hpp"
#include "core/records/models.hpp"
#include "core/services/interpret.hpp"
#include "fuzz_support.hpp"

using namespace korvanta;
using json = nlohmann::json;

namespace {

// Accepts only the two caught types as a proper rejection; another exception escapes to libFuzzer
// and ends the run as a crash. A throw skips the rest of its lambda, so each reader gets its own
// call and one rejection does not keep the next reader from running.
template <typename Call>
void expect_clean(Call call) {
    try {
        call();
    } catch (const services::InterpretError&) {
    } catch (const ValidationError&) {
    }
}

void show(const Decimal& amount) {
    (void)format_rub(amount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    JsonReadOptions exact;
    exact.exact_integers = true;
    json document;
    try {
        document = read_json(fuzz::as_text(data, size), "Ответ Gateway API", exact);
    } catch (const ParseError&) {
        // Text that does not parse leaves nothing to interpret; an exception other than ParseError
        // still escapes as a crash.
        return 0;
    }
    (void)json_text(document, 300);

    expect_clean([&] {
        // Built inside the lambda, so a rejection thrown by the constructor is accepted as well.
        const RouterOverview overview(document);
        // A fixed time instead of the clock lets a saved input replay the same way.
        const auto consumption =
            services::parse_overview(overview.raw, Timestamp(2026, 12, 15, 12, 0, 0));
        show(consumption.amount_rub());
        (void)format_tokens(consumption.tokens_total());
    });
    expect_clean([&] {
        if (const auto budget = services::parse_budget(document)) {
            show(budget->spend_limit_rub());
            show(budget->spend_rub());
            show(budget->remaining_rub());
        }
    });
    expect_clean([&] {
        const RouterMetrics metrics(document);
        if (const auto m = services::parse_metrics(metrics.raw)) {
            (void)format_percent(m->availability_pct());
            (void)format_ms(m->avg_ttft_ms());
            (void)format_ms(m->avg_latency_ms());
            (void)format_tokens(m->requests());
        }
    });
    expect_clean([&] {
        for (const auto& model : services::parse_models(document)) {
            (void)format_percent(model.availability_pct());
            (void)format_ms(model.avg_latency_ms());
        }
    });
    expect_clean([&] {
        // Reads the value under "data" if the document is an object that has it, else the whole
        // document. The contains test must come first: on a non-const json object, [] inserts a
        // null for a missing key, which would change the document parse_tokens reads below.
        const json& keys =
            document.is_object() && document.contains("data") ? document["data"] : document;
        for (const auto& key : services::parse_keys(keys)) {
            show(key.spend_limit_rub());
            show(key.spend_rub());
            show(key.remaining_rub());
        }
    });
    expect_clean([&] { (void)services::parse_tokens(document); });
    return 0;
}
