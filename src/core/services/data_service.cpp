#include "core/services/data_service.hpp"

#include <cstdio>
#include <utility>

#include "core/api/auth.hpp"
#include "core/api/billing.hpp"
#include "core/api/gateway.hpp"
#include "core/errors.hpp"
#include "core/json/json_read.hpp"
#include "core/services/forecast.hpp"
#include "core/services/interpret.hpp"
#include "core/store/storage.hpp"

namespace korvanta::services {

namespace {

// Closes a client however its stage ends; a close never throws past the stage's own error.
template <typename Client>
class CloseOnExit {
  public:
    explicit CloseOnExit(Client& client) : client_(client) {}
    ~CloseOnExit() {
        try {
            client_.aclose();
        } catch (...) {
            // Closing only releases connections; there is nothing to report.
        }
    }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

  private:
    Client& client_;
};

// The id of the first listed router as text; empty when the list is empty.
std::string first_router_id(const nlohmann::json& routers) {
    if (routers.is_null() || routers.empty()) {
        return "";
    }
    if (!routers.is_array()) {
        throw InvalidValue("список ИИ-роутеров имеет неожиданный вид");
    }
    const auto& first = routers.front();
    if (!first.is_object() || !first.contains("id")) {
        throw InvalidValue("у первого ИИ-роутера нет поля id");
    }
    const auto& id = first["id"];
    if (id.is_string()) {
        return id.get<std::string>();
    }
    if (id.is_number_integer()) {
        return id.dump();
    }
    if (auto digits = big_integer_literal(id)) {
        return *digits;
    }
    if (id.is_null()) {
        return "";
    }
    // A float, boolean or structure: its compact JSON text, so it is at least visible.
    return id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The router's name as its overview gives it, else as the list does; its id without one.
std::string router_name_of(const nlohmann::json& overview, const nlohmann::json& routers,
                           const std::string& router_id) {
    const auto name_in = [](const nlohmann::json& object) -> std::string {
        if (!object.is_object()) {
            return {};
        }
        const auto it = object.find("name");
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (overview.is_object()) {
        if (const auto it = overview.find("gateway"); it != overview.end()) {
            if (std::string name = name_in(*it); !name.empty()) {
                return name;
            }
        }
    }
    if (routers.is_array()) {
        for (const nlohmann::json& router : routers) {
            if (!router.is_object()) {
                continue;
            }
            const auto id = router.find("id");
            const bool same =
                id != router.end() && ((id->is_string() && id->get<std::string>() == router_id) ||
                                       (id->is_number_integer() && id->dump() == router_id));
            if (same) {
                if (std::string name = name_in(router); !name.empty()) {
                    return name;
                }
            }
        }
    }
    return router_id;
}

}  // namespace

std::string SourceError::line() const {
    return std::string(source == ErrorSource::billing ? "Billing: " : "Gateway: ") + text;
}

std::optional<std::string> joined_errors(const std::vector<SourceError>& errors) {
    if (errors.empty()) {
        return std::nullopt;
    }
    std::string out;
    for (const SourceError& e : errors) {
        if (!out.empty()) {
            out += "; ";
        }
        out += e.line();
    }
    return out;
}

std::string_view source_text(FiguresSource source) {
    return source == FiguresSource::cache ? "cache" : "live";
}

std::string refund_text(const Decimal& amount) {
    return "возврат \u2212" + format_rub(-amount);
}

std::string billing_end_text(const Timestamp& now) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", now.year(), now.month(),
                  now.day(), now.hour(), now.minute(), now.second(), now.microsecond() / 1000);
    return buf;
}

DataService::DataService(const Settings& settings, const Credentials& credentials, Storage* storage,
                         std::shared_ptr<api::Transport> transport, ServiceOptions options)
    : settings_(settings),
      credentials_(credentials),
      storage_(storage),
      transport_(std::move(transport)),
      options_(std::move(options)) {}

api::ClientOptions DataService::client_options(std::stop_token stop) const {
    api::ClientOptions o;
    o.timeout = options_.timeout;
    o.max_retries = options_.max_retries;
    o.transport = transport_;
    o.sleep = options_.sleep;
    o.stop = std::move(stop);
    return o;
}

DashboardData DataService::refresh(const RefreshInputs& in, std::stop_token stop,
                                   const ReadyFn& ready) const {
    const Timestamp now = options_.clock().to_utc();
    const Timestamp month_start(now.year(), now.month(), 1, 0, 0, 0, 0, 0);

    DashboardData data;
    data.updated_at = now;
    std::vector<SourceError>& errors = data.errors;
    std::optional<BreakdownBuilder> today_rows;
    _load_billing(data, in, month_start, now, errors, today_rows, stop);
    const bool billing_answered = data.month_consumption.has_value();
    _load_gateway(data, in, errors, stop);
    // Named after the gateway's keys, which come second.
    if (today_rows) {
        data.today_breakdown = today_rows->finish(data.keys);
    }

    if (!data.month_consumption && storage_ != nullptr) {
        if (auto stored = storage_->get_latest_consumption(stop)) {
            data.month_consumption = stored;
            data.offline = true;
            data.source = FiguresSource::cache;
        }
    }

    DayState day{.snapshot_today = true, .past_days_held = BACKFILL_PAST_DAYS};
    if (data.month_consumption && storage_ != nullptr) {
        // Today's point is billing's figure for today or nothing: the month amount is the
        // router's or the account's, whichever answered, so it is never a day's spend. A
        // refund above the day's spend is shown but fits no point; a held one stays.
        std::optional<HistoryPoint> point;
        if (data.today_amount_rub && !data.today_amount_rub->is_negative()) {
            point = HistoryPoint({
                .timestamp = now.start_of_day(),
                .amount_rub = *data.today_amount_rub,
                .tokens = data.metrics ? data.metrics->tokens() : TokenUsage(),
            });
        }
        // Read before this refresh's own snapshot makes it "written today".
        day = storage_->day_state(now, BACKFILL_PAST_DAYS, stop);
        if (!data.offline) {
            if (auto then = storage_->consumption_near(
                    Timestamp::from_sys(now.to_sys() - std::chrono::hours(1)), stop)) {
                data.hour_spend = hour_spend(data.month_consumption->amount_rub(), now,
                                             then->consumption.amount_rub(), then->created_at,
                                             then->consumption.period());
            }
        }
        // The last moment a stop counts: a snapshot once begun is finished.
        if (stop.stop_requested()) {
            throw Cancelled{};
        }
        storage_->save_snapshot(
            {
                .consumption = data.month_consumption,
                .metrics = data.metrics,
                .models = data.models,
                .history_point = point,
            },
            stop);
    } else if (stop.stop_requested()) {
        throw Cancelled{};
    }
    if (data.month_consumption && !data.offline) {
        // After the snapshot, so that today's point is among the days, as `status` reads them.
        const std::vector<HistoryPoint> days = storage_ != nullptr
                                                   ? storage_->get_history(FORECAST_HISTORY_DAYS)
                                                   : std::vector<HistoryPoint>{};
        const Consumption& month = *data.month_consumption;
        data.forecast = pick_forecast(month.amount_rub(), month.period(), month_source(data), days);
        data.last_month = last_month_to_date(days, month.period());
    }
    if (ready) {
        ready(data);
    }
    if (storage_ == nullptr) {
        return data;
    }

    // The store's upkeep: after the figures, and never part of them.
    bool backfill = false;
    bool prune = false;
    bool owed = false;
    {
        std::lock_guard lock(upkeep_->mutex);
        Upkeep& u = *upkeep_;
        const bool wanted = !day.snapshot_today || day.past_days_held < BACKFILL_PAST_DAYS ||
                            day.backfill_failed || u.backfill_pending;
        const bool rested = !u.last_backfill ||
                            now.to_sys() - u.last_backfill->to_sys() >= BACKFILL_RETRY ||
                            now < *u.last_backfill;
        backfill = billing_answered && wanted && rested && !u.backfill_running;
        if (backfill) {
            u.backfill_running = true;
            u.last_backfill = now;
        }
        // The day's first refresh stored figures without billing (offline, say): the fill-in
        // it would have made, yesterday's final figure among it, is still owed. Noted on the
        // store, so that the next refresh billing answers makes it, in any process.
        owed = wanted && !billing_answered && !day.backfill_failed && !u.backfill_pending &&
               !in.credentials.static_token.empty() && !errors.empty();
        if (owed) {
            u.backfill_pending = true;
        }
        prune = in.settings.snapshot_retention_days > 0 &&
                (!day.snapshot_today || u.prune_pending) && data.month_consumption;
    }
    if (owed) {
        storage_->set_backfill_failure(errors.front().line());
    }
    if (backfill) {
        struct Done {
            Upkeep& u;
            ~Done() {
                std::lock_guard lock(u.mutex);
                u.backfill_running = false;
            }
        } done{*upkeep_};
        backfill_past_days(in, now, stop);
    }
    if (prune) {
        bool finished = false;
        try {
            finished =
                storage_->prune_snapshots(in.settings.snapshot_retention_days, stop).finished;
        } catch (const std::exception&) {
            // Another process held the file too long, say: the next refresh goes on with it.
        }
        std::lock_guard lock(upkeep_->mutex);
        upkeep_->prune_pending = !finished;
    }
    if (stop.stop_requested()) {
        throw Cancelled{};
    }
    return data;
}

UpkeepMemory DataService::upkeep_memory() const {
    std::lock_guard lock(upkeep_->mutex);
    return {upkeep_->last_backfill, upkeep_->backfill_pending, upkeep_->prune_pending};
}

void DataService::restore_upkeep(const UpkeepMemory& memory) const {
    std::lock_guard lock(upkeep_->mutex);
    upkeep_->last_backfill = memory.last_backfill;
    upkeep_->backfill_pending = memory.backfill_pending;
    upkeep_->prune_pending = memory.prune_pending;
}

void DataService::backfill_past_days(const RefreshInputs& in, const Timestamp& now,
                                     std::stop_token stop) const {
    using std::chrono::days;
    const Timestamp today = now.to_utc().start_of_day();
    const Timestamp first = Timestamp::from_sys(today.to_sys() - days(BACKFILL_PAST_DAYS));
    std::optional<std::string> failure;
    try {
        // Kopecks per day, summed exactly as today's figure is, row by row as they are read.
        std::vector<Decimal> kopecks(BACKFILL_PAST_DAYS);
        std::vector<bool> billed(BACKFILL_PAST_DAYS, false);
        std::size_t rows = 0;
        {
            api::BillingClient client(in.settings.api_base_url, in.credentials.static_token,
                                      client_options(stop));
            CloseOnExit close(client);
            client.each_consumption_amount(
                first.date_string(), billing_end_text(now), "day",
                [&](std::string_view period, const Decimal& value) {
                    ++rows;
                    // The day a row is written with, whatever its offset: the bill's calendar.
                    const Timestamp written = parse_iso_dt(period);
                    const Timestamp day(written.year(), written.month(), written.day());
                    if (day < first || day >= today) {
                        return;  // today's point is the refresh's own
                    }
                    const auto index = std::size_t((day.to_sys() - first.to_sys()) / days(1));
                    kopecks[index] += value;
                    billed[index] = true;
                });
        }
        // Not one row in ninety days is no statement about any day: a service that answered
        // before it had the figures, say. Nothing is written and the fill-in is due again.
        if (rows == 0) {
            throw InvalidValue(std::string(BACKFILL_NO_ROWS));
        }
        // A refund larger than the day's spend fits no day's point: the day keeps what it
        // holds, and a day that holds nothing is written as a hole (0), so that it does not
        // look missing and bring the whole fill-in back at every refresh.
        const std::size_t last = kopecks.size() - 1;
        const bool yesterday_final = billed[last] && !kopecks[last].is_negative();
        std::vector<HistoryPoint> points;
        points.reserve(kopecks.size());
        for (std::size_t i = 0; i < kopecks.size(); ++i) {
            points.emplace_back(HistoryPointFields{
                .timestamp = Timestamp::from_sys(first.to_sys() + days(i)),
                .amount_rub = kopecks[i].is_negative() ? Decimal() : kopecks[i].divided_by(100),
                .tokens_known = false,
            });
        }
        // Billing's figure for a closed day is final: yesterday, whose last minutes the
        // last refresh missed, takes it too, when the answer has one; without rows (or
        // with a refund) it is a hole only where nothing is held.
        const Timestamp yesterday = Timestamp::from_sys(today.to_sys() - days(1));
        storage_->save_past_days(points, yesterday_final ? yesterday : today, stop);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    storage_->set_backfill_failure(failure);
    std::lock_guard lock(upkeep_->mutex);
    upkeep_->backfill_pending = failure.has_value();
}

void DataService::_load_billing(DashboardData& data, const RefreshInputs& in,
                                const Timestamp& month_start, const Timestamp& now,
                                std::vector<SourceError>& errors,
                                std::optional<BreakdownBuilder>& today_rows,
                                std::stop_token stop) const {
    // A URL that only a .env of the working directory gave gets no token.
    if (auto refused = dotenv_url_refusal(in.settings, "api_base_url")) {
        errors.push_back({ErrorSource::billing, *refused});
        return;
    }
    api::BillingClient client(in.settings.api_base_url, in.credentials.static_token,
                              client_options(stop));
    CloseOnExit close(client);
    const std::string end = billing_end_text(now);

    Decimal total_kopecks;
    try {
        total_kopecks = client.get_summary(month_start.date_string(), end);
    } catch (const api::KorvantaApiError& e) {
        errors.push_back({ErrorSource::billing, e.message()});
        return;
    }
    data.month_consumption = Consumption({
        .period = now,
        .amount_rub = total_kopecks.divided_by(100),
    });
    data.account_month_rub = data.month_consumption->amount_rub();

    try {
        BreakdownBuilder rows;
        client.each_consumption_row(now.date_string(), end, "ru", "metric", "day",
                                    [&](const ConsumptionItem& row) { rows.add(row); });
        data.today_amount_rub = rows.total_kopecks().divided_by(100);
        today_rows = std::move(rows);
    } catch (const api::KorvantaApiError&) {
        // Today's figure is a detail of the month's: without it there is no point for today.
    }
}

Breakdown DataService::month_breakdown(const RefreshInputs& in,
                                       const std::vector<ApiKeyUsage>& keys,
                                       std::stop_token stop) const {
    if (auto refused = dotenv_url_refusal(in.settings, "api_base_url")) {
        throw ValidationError(*refused);
    }
    api::BillingClient client(in.settings.api_base_url, in.credentials.static_token,
                              client_options(std::move(stop)));
    CloseOnExit close(client);
    return services::month_breakdown(client, options_.clock(), keys);
}

void DataService::_load_gateway(DashboardData& data, const RefreshInputs& in,
                                std::vector<SourceError>& errors, std::stop_token stop) const {
    if (in.credentials.service_user.empty() || in.credentials.password.empty()) {
        errors.push_back({ErrorSource::gateway,
                          "не настроен сервисный пользователь (токены/модели недоступны)"});
        return;
    }
    // Neither the password nor the token it gives goes where only .env points.
    for (const std::string_view field : {"identity_url", "api_base_url"}) {
        if (auto refused = dotenv_url_refusal(in.settings, field)) {
            errors.push_back({ErrorSource::gateway, *refused});
            return;
        }
    }
    try {
        auto tokens = std::make_shared<api::IamTokenManager>(
            api::IamClient(in.settings, in.credentials, transport_, stop));
        api::GatewayClient client(in.settings.api_base_url, tokens, in.credentials.project_id,
                                  in.credentials.domain_id, client_options(stop));
        CloseOnExit close(client);

        const nlohmann::json routers = client.list_gateways();
        const std::string router_id =
            !in.settings.router_id.empty() ? in.settings.router_id : first_router_id(routers);
        if (router_id.empty()) {
            errors.push_back({ErrorSource::gateway, "нет ИИ-роутеров"});
            return;
        }
        const auto overview = client.get_overview(router_id);
        const auto metrics = client.get_metrics(router_id);
        data.metrics = parse_metrics(metrics.raw);
        data.models = parse_models(metrics.raw);
        data.keys = parse_keys(client.list_keys());
        data.budget = parse_budget(overview.raw);
        data.month_consumption = parse_overview(overview.raw, options_.clock().to_utc());
        data.router_name = router_name_of(overview.raw, routers, router_id);
    } catch (const std::exception& e) {
        errors.push_back({ErrorSource::gateway, message_of(e)});
    }
}

}  // namespace korvanta::services
