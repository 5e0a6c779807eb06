#include "cli/status_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "base/text.hpp"
#include "core/config/config.hpp"
#include "core/errors.hpp"
#include "core/files/console.hpp"
#include "core/files/fileio.hpp"
#include "core/files/syserror.hpp"
#include "core/services/alert_command.hpp"
#include "core/services/alerts.hpp"
#include "core/services/data_service.hpp"
#include "core/services/forecast.hpp"
#include "core/services/monitoring.hpp"
#include "core/services/status.hpp"
#include "core/store/storage.hpp"

namespace korvanta::cli {

namespace fs = std::filesystem;

namespace {

// Text from a server or an error, for standard error. A NUL byte in a server's text is
// shown everywhere as the dashboard shows it.
std::string shown(std::string_view text) {
    return visible(text, NulAs::caret);
}

// The hour before the stored figures were fetched: the latest snapshot against the one
// written about an hour before its period. Figures stored again by an offline refresh keep
// their old period, so they speak of the hour before they were fetched, as the age shown
// does. The row is found along the ids: a few dozen rows read, no scan.
std::optional<Decimal> stored_hour_spend(Storage& storage, const Consumption& latest) {
    const Timestamp at = latest.period();
    const auto then =
        storage.consumption_near(Timestamp::from_sys(at.to_sys() - std::chrono::hours(1)));
    if (!then) {
        return std::nullopt;
    }
    return services::hour_spend(latest.amount_rub(), at, then->consumption.amount_rub(),
                                then->created_at, then->consumption.period());
}

int no_figures(bool refreshed) {
    eprintln(refreshed ? "Нет данных: обновление их не получило, а в кэше ничего нет."
                       : "Нет сохранённых данных. Получите их: korvanta-ml-tui status --refresh");
    return 1;
}

// The keys are known only from a gateway that answered this refresh.
bool gateway_answered(const services::DashboardData& data) {
    return std::none_of(data.errors.begin(), data.errors.end(), [](const services::SourceError& e) {
        return e.source == services::ErrorSource::gateway;
    });
}

// The stored days read. With a month figure from billing: the forecast's back-test (the
// dashboard's refresh reads as many). Otherwise the forecast stays linear and only last month
// to this day (last month's first day to today: at most 62 days) and the spend spike's 30 days
// before today are read; the history table is most of what a status on stored figures reads.
constexpr int LAST_MONTH_DAYS = 62;
static_assert(LAST_MONTH_DAYS <= services::FORECAST_HISTORY_DAYS);

std::vector<HistoryPoint> stored_days(Storage* storage, services::MonthSource source) {
    if (storage == nullptr) {
        return {};
    }
    return storage->get_history(source == services::MonthSource::billing
                                    ? services::FORECAST_HISTORY_DAYS
                                    : LAST_MONTH_DAYS);
}

services::AlertInputs alert_inputs_of(const StatusFigures& figures,
                                      const services::DashboardData* fresh, const Timestamp& now) {
    services::AlertInputs in;
    in.now = now;
    in.forecast = figures.limit_forecast_rub;
    in.hour_spend = figures.hour_rub;
    if (fresh) {
        in.budget = fresh->budget;
        if (gateway_answered(*fresh) && !fresh->offline) {
            in.keys = fresh->keys;
        }
        if (fresh->metrics) {
            in.availability_pct = fresh->metrics->availability_pct();
        }
    } else if (figures.metrics) {
        // Read from the store for the figures a moment ago, in the same read transaction.
        in.availability_pct = figures.metrics->availability_pct();
    }
    in.history = figures.history;
    return in;
}

// One alert to the user's own command, when there is one: its failure text, or nothing.
std::optional<std::string> deliver_to_command(const Settings& settings, const fs::path& data_dir,
                                              const services::Alert& alert) {
    if (settings.alert_command.empty()) {
        return std::nullopt;
    }
    const Credentials credentials = load_credentials();
    AlertCommand command;
    command.line = settings.alert_command;
    command.working_directory = data_dir;
    for (const std::string* secret : {&credentials.static_token, &credentials.password}) {
        if (!secret->empty()) {
            command.secrets.push_back(*secret);
        }
    }
    return run_alert_command(command, alert);
}

// After a refresh: the crossings it found, each handed on once, whatever other process shares
// the record. A failure is said once; none changes what the command prints or returns.
void send_alerts(const services::DashboardData& data, Storage& storage, const Settings& settings,
                 const AlertDelivery& deliver) {
    try {
        if (!data.month_consumption) {
            return;
        }
        StatusFigures figures;
        figures.month_rub = data.month_consumption->amount_rub();
        figures.figures_at = data.month_consumption->period().to_utc();
        figures.hour_rub = data.hour_spend;
        figures.month_source = services::month_source(data);
        figures.history = stored_days(&storage, figures.month_source);
        const Timestamp now = Timestamp::now_utc();
        derive_status(figures, now, settings.refresh_interval);
        const services::AlertInputs inputs = alert_inputs_of(figures, &data, now);
        const auto conditions =
            services::evaluate_conditions(inputs, services::alert_settings(settings));
        services::AlertBook book(storage.path().parent_path());
        const services::AlertDecision decision =
            book.decide(conditions, data.budget, now, "command");
        if (decision.lock_timed_out) {
            eprintln("Оповещения не отправлены: файл " + path_text(book.file()) +
                     " занят другим процессом.");
        }
        if (!decision.error.empty()) {
            eprintln("Оповещения не отправлены: " + shown(decision.error));
        }
        // Without a delivery of the caller's, each alert goes to the user's alert_command.
        const AlertDelivery by_command = [&](const services::Alert& alert) {
            return deliver_to_command(settings, storage.path().parent_path(), alert);
        };
        const AlertDelivery& to = deliver ? deliver : by_command;
        std::optional<std::string> failure;
        for (const services::Alert& alert : decision.send) {
            std::optional<std::string> failed;
            try {
                failed = to(alert);
            } catch (const std::exception& e) {
                failed = error_text(e);
            }
            if (failed && !failure) {
                failure = std::move(failed);
            }
        }
        if (failure) {
            eprintln("Не удалось отправить оповещение: " + shown(*failure));
        }
        if (decision.more > 0) {
            eprintln("Ещё " + std::to_string(decision.more) + " оповещений");
        }
    } catch (const std::exception& e) {
        eprintln("Оповещения не отправлены: " + shown(error_text(e)));
    }
}

}  // namespace

int report_figures(bool refresh, const Settings& settings,
                   const std::function<int(const FiguresSeen*)>& report,
                   const AlertDelivery& deliver, bool stored_models) {
    // The figures as the command reports them; without a refresh's own month figures they come
    // from the store.
    const auto emit = [&](const services::DashboardData* fresh, Storage* storage) -> int {
        // The stored figures are read in one read transaction, the store's only use from here
        // on; it ends before the report is written.
        std::optional<Storage::Reading> reading;
        if (!fresh && storage) {
            reading.emplace(*storage);
        }
        std::optional<Consumption> month = fresh ? fresh->month_consumption : std::nullopt;
        if (!month && storage) {
            month = storage->get_latest_consumption();
        }
        if (!month) {
            reading.reset();
            return report(nullptr);
        }
        FiguresSeen seen;
        StatusFigures& figures = seen.figures;
        const Timestamp now = Timestamp::now_utc();
        figures.month_rub = month->amount_rub();
        figures.figures_at = month->period().to_utc();
        if (fresh) {
            // Billing's own figure for today, a refund (below zero) too, or nothing.
            figures.today_rub = fresh->today_amount_rub;
            figures.budget = fresh->budget;
            figures.errors = fresh->errors;
            figures.source = fresh->source;
            figures.offline = fresh->offline;
            figures.hour_rub = fresh->hour_spend;
            figures.today_breakdown = fresh->today_breakdown;
            figures.metrics = fresh->metrics;
            figures.models = fresh->models;
            // A gateway that failed part way may have left a list short or empty.
            if (gateway_answered(*fresh)) {
                figures.keys = fresh->keys;
            }
        } else {
            figures.metrics = storage->get_latest_metrics();
            if (stored_models) {
                figures.models = storage->get_latest_model_metrics();
            }
            figures.metrics_stored = true;
            figures.hour_rub = stored_hour_spend(*storage, *month);
        }
        figures.month_source =
            fresh ? services::month_source(*fresh) : services::MonthSource::unknown;
        figures.history = stored_days(storage, figures.month_source);
        derive_status(figures, now, settings.refresh_interval);
        seen.fresh = fresh;
        seen.alert_inputs = alert_inputs_of(figures, fresh, now);
        if (!fresh) {
            const Timestamp today = now.start_of_day();
            for (const HistoryPoint& point : seen.alert_inputs.history) {
                if (point.timestamp() == today) {
                    figures.today_rub = point.amount_rub();
                }
            }
        }
        reading.reset();
        return report(&seen);
    };
    const auto report_errors = [](const services::DashboardData& data) {
        for (const services::SourceError& error : data.errors) {
            eprintln(shown(error.line()));
        }
    };

    std::unique_ptr<Storage> storage;
    std::optional<services::DashboardData> refreshed;
    // Reported as soon as the refresh has its month figures in the store, before the store's
    // upkeep (past days from the bill, old snapshots) that the refresh goes on with.
    std::optional<int> emitted;
    std::exception_ptr emit_failure;
    if (refresh) {
        const Credentials credentials = load_credentials();
        if (!credentials.configured()) {
            eprintln(
                "Учётные данные не настроены, обновление пропущено. Выполните: "
                "korvanta-ml-tui config");
        } else {
            storage = std::make_unique<Storage>();
            try {
                const services::DataService service(settings, credentials, storage.get());
                refreshed =
                    service.refresh(service.inputs(), {}, [&](const services::DashboardData& data) {
                        if (!data.month_consumption) {
                            return;  // the stored figures are read after the refresh
                        }
                        report_errors(data);
                        try {
                            emitted = emit(&data, storage.get());
                        } catch (...) {
                            emit_failure = std::current_exception();
                            emitted = 1;
                        }
                    });
            } catch (const std::exception& e) {
                // As on the dashboard: the refresh is lost, the stored figures stand.
                eprintln("Ошибка обновления: " + shown(error_text(e)));
            }
            if (refreshed) {
                send_alerts(*refreshed, *storage, settings, deliver);
            }
            if (emit_failure) {
                std::rethrow_exception(emit_failure);
            }
            if (emitted) {
                return *emitted;
            }
            if (refreshed) {
                report_errors(*refreshed);
            }
        }
    }
    if (!storage) {
        // Reading creates nothing: without a database there is nothing to show.
        if (!fs::exists(default_db_path())) {
            return report(nullptr);
        }
        storage = std::make_unique<Storage>();
    }
    return emit(refreshed ? &*refreshed : nullptr, storage.get());
}

int status_command(const StatusOptions& options, const AlertDelivery& deliver) {
    try {
        if (options.format != "text" && options.format != "json" &&
            options.format != "prometheus" && options.format != "waybar" &&
            options.format != "tmux") {
            eprintln("Ошибка: неизвестный формат " + visible(options.format) +
                     " (text, json, prometheus, waybar или tmux)");
            return 2;
        }
        // Before the refresh writes the store: output that would overwrite it is refused
        // with nothing done.
        if (options.output) {
            refuse_database_target(*options.output, default_db_path());
        }
        const Settings settings = load_settings();
        if (const auto notice = environment_notice(settings)) {
            eprintln(*notice);
        }
        const bool bars = options.format == "waybar" || options.format == "tmux";
        return report_figures(
            options.refresh, settings,
            [&](const FiguresSeen* seen) -> int {
                if (seen == nullptr) {
                    return no_figures(options.refresh);
                }
                const StatusFigures& figures = seen->figures;
                std::string content;
                if (bars) {
                    // Without a refresh the budget is the last one a refresh recorded.
                    MonitorView view;
                    view.figures = &figures;
                    services::AlertInputs inputs = seen->alert_inputs;
                    if (!seen->fresh) {
                        inputs.budget =
                            services::AlertBook(default_db_path().parent_path()).read().last_budget;
                    }
                    view.conditions =
                        services::evaluate_conditions(inputs, services::alert_settings(settings));
                    content = options.format == "waybar" ? status_waybar(view, inputs.budget)
                                                         : status_tmux(view, inputs.budget);
                } else if (options.format == "prometheus") {
                    // The conditions that hold now, for korvanta_alert_active.
                    StatusFigures exposed = figures;
                    exposed.conditions = services::evaluate_conditions(
                        seen->alert_inputs, services::alert_settings(settings));
                    content = status_prometheus(exposed);
                } else {
                    content =
                        options.format == "json" ? status_json(figures) : status_text(figures);
                }
                if (options.output) {
                    // A reader such as the textfile collector sees the old file or the new one.
                    write_output_file(*options.output, content, default_db_path());
                } else {
                    std::fwrite(content.data(), 1, content.size(), stdout);
                    std::fflush(stdout);
                }
                return 0;
            },
            deliver, options.format == "prometheus");
    } catch (const std::exception& e) {
        eprintln("Ошибка: " + shown(error_text(e)));
    }
    return 1;
}

}  // namespace korvanta::cli
