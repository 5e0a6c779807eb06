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
#include "core/services/alerts.hpp"
#include "core/services/data_service.hpp"
#include "core/services/forecast.hpp"
#include "core/services/status.hpp"
#include "core/store/storage.hpp"

namespace korvanta::cli {

namespace fs = std::filesystem;

namespace {

constexpr int ALERT_HISTORY_DAYS = 31;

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

}  // namespace

int status_command(const StatusOptions& options) {
    try {
        if (options.format != "text" && options.format != "json" &&
            options.format != "prometheus") {
            eprintln("Ошибка: неизвестный формат " + visible(options.format) +
                     " (text, json или prometheus)");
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
        // The figures as text, written to the output; without a refresh's own month figures
        // they come from the store.
        const auto emit = [&](const services::DashboardData* fresh, Storage* storage) -> int {
            StatusFigures figures;
            std::optional<Consumption> month = fresh ? fresh->month_consumption : std::nullopt;
            if (!month && storage) {
                month = storage->get_latest_consumption();
            }
            if (!month) {
                return no_figures(options.refresh);
            }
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
                figures.metrics = fresh->metrics;
                figures.models = fresh->models;
                // A gateway that failed part way may have left a list short or empty.
                if (std::ranges::none_of(fresh->errors, [](const services::SourceError& e) {
                        return e.source == services::ErrorSource::gateway;
                    })) {
                    figures.keys = fresh->keys;
                }
            } else {
                figures.metrics = storage->get_latest_metrics();
                figures.models = storage->get_latest_model_metrics();
                figures.metrics_stored = true;
                figures.hour_rub = stored_hour_spend(*storage, *month);
                const Timestamp today = now.start_of_day();
                for (const HistoryPoint& point : storage->get_history(1)) {
                    if (point.timestamp() == today) {
                        figures.today_rub = point.amount_rub();
                    }
                }
            }
            derive_status(figures, now, settings.refresh_interval);
            if (options.format == "prometheus") {
                // The spike's baseline: today and the 30 days before it.
                figures.conditions = services::evaluate_conditions(
                    alert_inputs(figures, now,
                                 storage ? storage->get_history(ALERT_HISTORY_DAYS)
                                         : std::vector<HistoryPoint>{}),
                    services::AlertSettings{});
            }

            const std::string content = options.format == "json" ? status_json(figures)
                                        : options.format == "prometheus"
                                            ? status_prometheus(figures)
                                            : status_text(figures);
            if (options.output) {
                // A reader such as the textfile collector sees the old file or the new one.
                write_output_file(*options.output, content, default_db_path());
            } else {
                std::fwrite(content.data(), 1, content.size(), stdout);
                std::fflush(stdout);
            }
            return 0;
        };
        const auto report_errors = [](const services::DashboardData& data) {
            for (const services::SourceError& error : data.errors) {
                eprintln(shown(error.line()));
            }
        };

        std::unique_ptr<Storage> storage;
        std::optional<services::DashboardData> refreshed;
        // Written as soon as the refresh has its month figures in the store, before the store's
        // upkeep (past days from the bill, old snapshots) that the refresh goes on with.
        std::optional<int> emitted;
        std::exception_ptr emit_failure;
        if (options.refresh) {
            const Credentials credentials = load_credentials();
            if (!credentials.configured()) {
                eprintln(
                    "Учётные данные не настроены, обновление пропущено. Выполните: "
                    "korvanta-ml-tui config");
            } else {
                storage = std::make_unique<Storage>();
                try {
                    const services::DataService service(settings, credentials, storage.get());
                    refreshed = service.refresh(
                        service.inputs(), {}, [&](const services::DashboardData& data) {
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
                return no_figures(options.refresh);
            }
            storage = std::make_unique<Storage>();
        }
        return emit(refreshed ? &*refreshed : nullptr, storage.get());
    } catch (const std::exception& e) {
        eprintln("Ошибка: " + shown(error_text(e)));
    }
    return 1;
}

}  // namespace korvanta::cli
