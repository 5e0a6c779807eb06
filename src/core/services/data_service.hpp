// Assembles everything the dashboard shows in one refresh: billing first, gateway second,
// the stored month figures when neither answers, and a snapshot of the result.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/client.hpp"
#include "core/api/http.hpp"
#include "core/config/config.hpp"
#include "core/records/decimal.hpp"
#include "core/records/models.hpp"
#include "core/records/timestamp.hpp"
#include "core/services/breakdown.hpp"
#include "core/services/catalogue.hpp"
#include "core/services/forecast_figures.hpp"

namespace korvanta {
class Storage;
}

namespace korvanta::services {

// The service a recorded error comes from; its name begins the error's line.
enum class ErrorSource { billing, gateway };

// One source's failure in a refresh, its text without the source's name.
struct SourceError {
    ErrorSource source;
    std::string text;

    // "Billing: {text}" or "Gateway: {text}".
    std::string line() const;
    bool operator==(const SourceError&) const = default;
};

// The lines of the errors joined by "; ", as one text shows them; absent without any.
std::optional<std::string> joined_errors(const std::vector<SourceError>& errors);

// Where the month figures come from: this refresh, or the store when no service gave any.
enum class FiguresSource { live, cache };

// "live" or "cache".
std::string_view source_text(FiguresSource source);

struct DashboardData {
    std::optional<Consumption> month_consumption;
    std::optional<Decimal> today_amount_rub;  // the current UTC day; no bound
    // Today's rows per item and per object, with today_amount_rub.
    std::optional<Breakdown> today_breakdown;
    std::optional<Metrics> metrics;
    std::vector<ModelMetrics> models;
    std::vector<ApiKeyUsage> keys;
    std::optional<BudgetInfo> budget;
    bool offline = false;
    std::optional<Timestamp> updated_at;
    std::vector<SourceError> errors;  // at most one a source, billing's first
    FiguresSource source = FiguresSource::live;
    // The month amount now minus that of the snapshot stored about an hour ago; absent
    // without such a snapshot (55 to 65 minutes old, same UTC month) and when offline.
    std::optional<Decimal> hour_spend;
    // Billing's month total whenever billing answered: the whole account's, also when the
    // month figure above is the gateway's for one router.
    std::optional<Decimal> account_month_rub;
    // The router the gateway's figures are of: its name, else its id; empty without them.
    std::string router_name;
    // Worked out from the stored days for live figures, as `status` does: the month forecast
    // and last month to the same point (absent without enough days).
    std::optional<Forecast> forecast;
    std::optional<LastMonthFigure> last_month;

    std::optional<std::string> error() const { return joined_errors(errors); }
};

// The history screen's days: today and the 89 before it. A refresh fills in those past
// days from the billing service.
inline constexpr int BACKFILL_PAST_DAYS = 89;
// A failed fill-in is tried again at a later refresh, but not sooner than this.
inline constexpr std::chrono::seconds BACKFILL_RETRY{60};
// Why a fill-in whose answer held no row at all counts as not done.
inline constexpr std::string_view BACKFILL_NO_ROWS = "биллинг не прислал ни одной строки";

// What one refresh needs, copied on the thread that starts it, so the refresh never reads
// records that the interface may change meanwhile.
struct RefreshInputs {
    Settings settings;
    Credentials credentials;
};

struct ServiceOptions {
    Clock clock = &Timestamp::now_utc;
    std::shared_ptr<api::Sleep> sleep;  // the back-off wait; absent: real time
    double timeout = 30.0;
    int max_retries = 2;
};

// Who makes the dashboard's requests: a DataService in this process, or a child process
// that runs one for each request (refresh_child.hpp). Each call is as DataService's.
class Requests {
  public:
    using ReadyFn = std::function<void(const DashboardData&)>;

    virtual ~Requests() = default;

    virtual DashboardData refresh(const RefreshInputs& inputs, std::stop_token stop,
                                  const ReadyFn& ready) const = 0;
    virtual Breakdown month_breakdown(const RefreshInputs& inputs,
                                      const std::vector<ApiKeyUsage>& keys,
                                      std::stop_token stop) const = 0;
    virtual ModelCatalogue model_catalogue(const RefreshInputs& inputs,
                                           std::stop_token stop) const = 0;
};

// What the store's upkeep remembers from one refresh to the next.
struct UpkeepMemory {
    std::optional<Timestamp> last_backfill;  // the last fill-in's start
    bool backfill_pending = false;           // the last fill-in failed
    bool prune_pending = false;              // a clean-up was stopped or failed before its end
    bool operator==(const UpkeepMemory&) const = default;
};

class DataService : public Requests {
  public:
    // `settings` and `credentials` are the application's own records and must outlive the
    // service; `storage` may be null (no history), `transport` null (the real network).
    DataService(const Settings& settings, const Credentials& credentials,
                Storage* storage = nullptr, std::shared_ptr<api::Transport> transport = nullptr,
                ServiceOptions options = {});

    // Copies the fields a refresh reads. Call it where the records are changed.
    RefreshInputs inputs() const { return {settings_, credentials_}; }

    // Called with the figures as soon as their snapshot is stored, before the refresh goes
    // on with the store's own upkeep; the caller can show them at once.
    using Requests::ReadyFn;

    // One whole refresh. Service failures are recorded in the result; a malformed billing
    // answer or a store failure throw. Today's history point is written only from billing's
    // own figure for today, and not when that is below zero. A stop request throws
    // korvanta::Cancelled; before the snapshot it leaves the store untouched.
    // After the snapshot, and after `ready`: the day's first refresh (or one that finds a
    // day missing among the 89 before today) fills in past days from the billing service,
    // and deletes snapshots older than the retention. Neither touches the figures, the
    // error text or what the refresh throws: a failed fill-in is noted on the store
    // (Storage::backfill_failure) and tried again a minute later at the soonest.
    DashboardData refresh(const RefreshInputs& inputs, std::stop_token stop = {},
                          const ReadyFn& ready = {}) const override;
    DashboardData refresh(std::stop_token stop = {}) const { return refresh(inputs(), stop); }

    // The month's spend by item and by object, from billing's consumption rows of the month
    // so far, objects named after `keys` (the refresh's). One request, sent only when asked:
    // the refresh never sends it. Throws as the read does, and where no token may go.
    Breakdown month_breakdown(const RefreshInputs& inputs, const std::vector<ApiKeyUsage>& keys,
                              std::stop_token stop = {}) const override;

    // The gateway's model catalogue (a login and the model list), apart from the refresh: it
    // changes seldom. Empty without a service user and password. Failures throw, as the
    // clients do; a stop throws korvanta::Cancelled.
    ModelCatalogue model_catalogue(const RefreshInputs& inputs,
                                   std::stop_token stop = {}) const override;

    // The upkeep's memory, for a service that lives for one refresh only: taken from the
    // last one's and handed on to the next.
    UpkeepMemory upkeep_memory() const;
    void restore_upkeep(const UpkeepMemory& memory) const;

  private:
    api::ClientOptions client_options(std::stop_token stop) const;
    void _load_billing(DashboardData& data, const RefreshInputs& in, const Timestamp& month_start,
                       const Timestamp& now, std::vector<SourceError>& errors,
                       std::optional<BreakdownBuilder>& today_rows, std::stop_token stop) const;
    void _load_gateway(DashboardData& data, const RefreshInputs& in,
                       std::vector<SourceError>& errors, std::stop_token stop) const;
    void backfill_past_days(const RefreshInputs& in, const Timestamp& now,
                            std::stop_token stop) const;

    // What the store's upkeep remembers between refreshes of this service.
    struct Upkeep {
        std::mutex mutex;
        std::optional<Timestamp> last_backfill;  // the last attempt's start
        bool backfill_pending = false;           // the last attempt failed
        bool backfill_running = false;
        bool prune_pending = false;  // a clean-up was stopped or failed before its end
    };

    const Settings& settings_;
    const Credentials& credentials_;
    Storage* storage_;
    std::shared_ptr<api::Transport> transport_;
    ServiceOptions options_;
    std::unique_ptr<Upkeep> upkeep_ = std::make_unique<Upkeep>();
};

// Today's figure below zero (refunds above the day's spend), for the screens and `status`:
// "возврат −N ₽" with N as format_rub writes the refunded amount.
std::string refund_text(const Decimal& amount);

// The billing service's end of a period: the UTC time without offset, to the millisecond.
std::string billing_end_text(const Timestamp& now);

}  // namespace korvanta::services
