// A local stand-in for the cloud's billing statistics, identity and gateway services.
//
// It serves plausible, slowly changing documents on 127.0.0.1 so the dashboard can be
// demonstrated, tested end to end and benchmarked without an account. Failure modes
// (a service down, slow or hanging answers, an expiring token, an error document) are
// chosen by scenario and can be switched while it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::fake {

// The demo account. These are not secrets: they only open this fake.
inline constexpr const char* DEMO_TOKEN = "demo-token";
inline constexpr const char* DEMO_USER = "demo";
inline constexpr const char* DEMO_PASSWORD = "demo-password";
inline constexpr const char* DEMO_DOMAIN = "demo-domain";
inline constexpr const char* DEMO_PROJECT = "demo-project";

struct FakeCloudOptions {
    int port = 0;  // 0: let the system pick a free port
    std::string token = DEMO_TOKEN;
    std::string user = DEMO_USER;
    std::string password = DEMO_PASSWORD;
    std::string domain = DEMO_DOMAIN;
    std::string project = DEMO_PROJECT;
    int models = 5;  // models in the catalogue and in the first router's metrics
    std::string scenario = "normal";
    std::string identity_path = "/identity/v3";
    std::chrono::seconds token_ttl{3600};
    std::chrono::milliseconds slow_delay{3000};
    // A hanging request is let go after this long even when nobody stops the server,
    // so a long demo in "hang" cannot use up every worker thread.
    std::chrono::milliseconds hang_limit{std::chrono::minutes(10)};
    // Idle keep-alive connections hold stop() for up to this long. 0: one request per
    // connection, closed once answered, so that no idle connection holds stop() at all.
    int keep_alive_seconds = 1;
    // The request log keeps at most this many entries, dropping the older half when full.
    std::size_t log_limit = 100'000;
    // Source of the current time; empty means the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
};

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> params;
    // Header names as the client sent them; compare without regard to case.
    std::multimap<std::string, std::string> headers;

    // First value of a header, compared without regard to case; empty when absent.
    std::string header(std::string_view name) const;
    std::string param(std::string_view name) const;
};

// Names accepted by set_scenario and the control endpoint.
const std::vector<std::string>& scenario_names();
bool is_known_scenario(std::string_view name);

// SQL that `./dev demo` runs on its throwaway store, before the dashboard starts, for a
// scenario whose figures need stored ones (the last hour's spend, the past days); empty for
// the others.
std::string demo_store_seed(std::string_view scenario);

class FakeCloud {
  public:
    explicit FakeCloud(FakeCloudOptions options = {});
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // Binds, starts serving and returns once requests are being accepted.
    // Throws std::runtime_error when the port cannot be bound and
    // std::invalid_argument for an unknown scenario.
    void start();
    // Ends every waiting answer (slow, hang) and stops serving. Safe to call twice.
    void stop();

    int port() const;
    std::string base_url() const;      // http://127.0.0.1:PORT
    std::string identity_url() const;  // base_url() + identity path

    // Throws std::invalid_argument for a name not in scenario_names().
    // "expire-token" arms a single 401 for the next gateway request; once it has been
    // answered the scenario reads "normal" again.
    void set_scenario(const std::string& name);
    std::string scenario() const;

    // Every request received except those to the control endpoint, oldest first.
    std::vector<ReceivedRequest> requests() const;
    std::size_t request_count(std::string_view path_prefix = "") const;
    void clear_requests();

    // Voids every token issued so far, as a password change would.
    void revoke_tokens();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvanta::fake
