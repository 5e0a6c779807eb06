// The billing service's envelope and rows: any answer body gives rows and a total, or fails
// with BillingApiError, ParseError or ValidationError, and no message shows the token.
#include <memory>

#include "api/billing.hpp"
#include "errors.hpp"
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

// Swallows only the three permitted exception types; any other leaves the fuzz entry point
// uncaught and ends the run as a finding.
template <typename Call>
void expect_clean(Call call) {
    try {
        call();
    } catch (const api::BillingApiError& e) {
        check(std::string_view(e.what()).find(TOKEN) == std::string_view::npos,
              "the token in an error");
    } catch (const ParseError&) {
    } catch (const ValidationError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    api::ClientOptions options;
    options.transport = std::make_shared<BodyTransport>(fuzz::as_text(data, size));
    options.sleep = std::make_shared<NoSleep>();
    api::BillingClient client("https://billing.fuzz.invalid", std::string(TOKEN), options);

    // Each call has its own guard, so a body that makes the rows throw still reaches the summary
    // below.
    expect_clean([&] {
        for (const auto& item : client.get_consumption("2026-01-01", "2026-01-31")) {
            (void)item.project_id();
            (void)item.object_id();
            (void)item.value.to_string();
        }
    });
    expect_clean([&] { (void)client.get_summary("2026-01-01", "2026-01-31").to_string(); });
    return 0;
}
