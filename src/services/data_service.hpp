// Assembles everything the dashboard shows in one refresh: billing first, gateway second,
// the stored month figures when neither answers, and a snapshot of the result.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/http.hpp"
#include "config.hpp"
#include "decimal.hpp"
#include "models.hpp"
#include "timestamp.hpp"

namespace korvanta {
class Storage;
}

namespace korvanta::services {

struct DashboardData {
    std::optional<Consumption> month_consumption;
    std::optional<Decimal> today_amount_rub;  // the current UTC day; no bound
    std::optional<Metrics> metrics;
    std::vector<ModelMetrics> models;
    std::vector<ApiKeyUsage> keys;
    std::optional<BudgetInfo> budget;
    bool offline = false;
    std::optional<Timestamp> updated_at;
    std::optional<std::string> error;  // per-source texts joined by "; "
    std::string source = "live";       // "cache" when the month figures are the stored ones
};

// What one refresh needs, copied on the thread that starts it, so the refresh never reads
// records that the interface may change meanwhile.
struct RefreshInputs {
    Settings settings;
    Credentials credentials;
};

struct ServiceOptions {
    std::function<Timestamp()> clock = &Timestamp::now_utc;
    std::shared_ptr<api::Sleep> sleep;  // the back-off wait; absent: real time
    double timeout = 30.0;
    int max_retries = 2;
};

class DataService {
  public:
    // `settings` and `credentials` are the application's own records and must outlive the
    // service; `storage` may be null (no history), `transport` null (the real network).
    DataService(const Settings& settings, const Credentials& credentials,
                Storage* storage = nullptr, std::shared_ptr<api::Transport> transport = nullptr,
                ServiceOptions options = {});

    // Copies the fields a refresh reads. Call it where the records are changed.
    RefreshInputs inputs() const { return {settings_, credentials_}; }

    // One whole refresh. Service failures are recorded in the result; a malformed billing
    // answer, a store failure or a history amount below zero throw. A stop request throws
    // korvanta::Cancelled and leaves the store untouched.
    DashboardData refresh(const RefreshInputs& inputs, std::stop_token stop = {}) const;
    DashboardData refresh(std::stop_token stop = {}) const { return refresh(inputs(), stop); }

  private:
    api::ClientOptions client_options(std::stop_token stop) const;
    void _load_billing(DashboardData& data, const RefreshInputs& in, const Timestamp& month_start,
                       const Timestamp& now, std::vector<std::string>& errors,
                       std::stop_token stop) const;
    void _load_gateway(DashboardData& data, const RefreshInputs& in,
                       std::vector<std::string>& errors, std::stop_token stop) const;

    const Settings& settings_;
    const Credentials& credentials_;
    Storage* storage_;
    std::shared_ptr<api::Transport> transport_;
    ServiceOptions options_;
};

// The billing service's end of a period: the UTC time without offset, to the millisecond.
std::string billing_end_text(const Timestamp& now);

}  // namespace korvanta::services
