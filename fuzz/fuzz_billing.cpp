// The billing service's envelope and rows: any answer body gives rows and a total, or fails
// with BillingApiError, ParseError or ValidationError, and no message shows the token. The
// reading that keeps only periods and amounts agrees with the whole rows: the same sum and
// periods, or the same failure; and it takes for JSON what the document reader takes.
#include <memory>
#include <string>

#include "core/api/billing.hpp"
#include "core/errors.hpp"
#include "core/json/json_read.hpp"
#include "fuzz_support.hpp"

using namespace korvanta;
using fuzz::check;

namespace {

// Searched for verbatim in error messages, so it has to be a text that no ordinary message would
// contain by chance.
constexpr std::string_view TOKEN = "fuzz-static-token-5f3a9c";

// Answers every request with status 200 and the same body, whatever was asked, so the input is
// handled as a successful answer rather than as an HTTP error.
class BodyTransport : public api::Transport {
  public:
    explicit BodyTransport(std::string_view body) : body_(body) {}
    api::HttpResponse send(const api::HttpRequest&, std::stop_token) override {
        api::HttpResponse response;
        response.status = 200;
        response.headers.add("Content-Type", "application/json");
        response.body = std::string(body_);
        return response;
    }

  private:
    // A view, not a copy: the viewed bytes must outlive the transport, while each response gets
    // its own string.
    std::string_view body_;
};

// Returns at once, so a wait asked of it costs no fuzzing time.
class NoSleep : public api::Sleep {
  public:
    void wait(double, std::stop_token) override {}
};

// What a call gave: its result, or the kind and text of its failure.
template <typename Call>
std::string expect_clean(Call call) {
    try {
        return "ok " + call();
    } catch (const api::BillingApiError& e) {
        check(std::string_view(e.what()).find(TOKEN) == std::string_view::npos,
              "the token in an error");
        return std::string("service ") + e.what();
    } catch (const ParseError& e) {
        return std::string("parse ") + e.what();
    } catch (const ValidationError& e) {
        return std::string("validation ") + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    api::ClientOptions options;
    options.transport = std::make_shared<BodyTransport>(fuzz::as_text(data, size));
    options.sleep = std::make_shared<NoSleep>();
    api::BillingClient client("https://billing.fuzz.invalid", std::string(TOKEN), options);

    const std::string whole = expect_clean([&] {
        std::string out;
        Decimal sum;
        for (const auto& item : client.get_consumption("2026-01-01", "2026-01-31")) {
            (void)item.project_id();
            (void)item.object_id();
            out += item.period + '\n';
            sum += item.value;
        }
        return out + sum.to_string();
    });
    const std::string amounts = expect_clean([&] {
        std::string out;
        Decimal sum;
        client.each_consumption_amount("2026-01-01", "2026-01-31", "day",
                                       [&](std::string_view period, const Decimal& value) {
                                           out += std::string(period) + '\n';
                                           sum += value;
                                       });
        return out + sum.to_string();
    });
    check(whole == amounts, "the amounts differ from the whole rows");
    const std::string summary =
        expect_clean([&] { return client.get_summary("2026-01-01", "2026-01-31").to_string(); });
    // The stream reader takes for JSON exactly what the document reader takes.
    bool json_text = true;
    try {
        JsonReadOptions exact;
        exact.exact_integers = true;
        (void)read_json(fuzz::as_text(data, size), "fuzz", exact);
    } catch (const ParseError&) {
        json_text = false;
    }
    check(json_text == !summary.starts_with("parse "),
          "the stream reader and the document reader disagree on what is JSON");
    return 0;
}
