// The `status` command: the latest stored figures for scripts, status bars and monitoring;
// with --refresh, after one whole refresh of the kind the dashboard runs, which also sends the
// alerts of the crossings it finds.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/services/alerts.hpp"
#include "core/services/data_service.hpp"
#include "core/services/status.hpp"

namespace korvanta {
class Storage;
}

namespace korvanta::cli {

// Hands one alert on (to the user's alert command); returns what went wrong, or nothing.
using AlertDelivery = std::function<std::optional<std::string>(const services::Alert&)>;

struct StatusOptions {
    bool refresh = false;
    std::string format = "text";  // text, json, prometheus, waybar or tmux
    std::optional<std::filesystem::path> output;
};

// The command; returns the exit status: 0 with figures, 1 when there are none (the reason
// on standard error). Nothing but --refresh reaches the network; only --refresh sends alerts,
// through `deliver`, and nothing of their sending changes the status or the output.
int status_command(const StatusOptions& options, const AlertDelivery& deliver = {});

// ---------------------------------------------------------------- shared with `check`

// What a run has of the figures when it reports them.
struct FiguresSeen {
    StatusFigures figures;                           // derived at `now`
    const services::DashboardData* fresh = nullptr;  // this run's refresh; null: the store
    services::AlertInputs alert_inputs;
};

// A run of `status` or `check`: the refresh when asked for (its errors on standard error),
// then `report` once, with the figures or with null when there are none; after the refresh,
// its alerts. Returns what `report` returns. Throws what the store or the output throws.
// The stored model batch is read only for a report that shows it (`stored_models`): the
// other reports would pay for fifty rows they never look at.
int report_figures(bool refresh, const Settings& settings,
                   const std::function<int(const FiguresSeen*)>& report,
                   const AlertDelivery& deliver, bool stored_models = false);

}  // namespace korvanta::cli
