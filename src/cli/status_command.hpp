// The `status` command: the latest stored figures for scripts, status bars and monitoring;
// with --refresh, after one whole refresh of the kind the dashboard runs.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

#include <filesystem>
#include <optional>
#include <string>

namespace korvanta::cli {

struct StatusOptions {
    bool refresh = false;
    std::string format = "text";  // text, json or prometheus
    std::optional<std::filesystem::path> output;
};

// The command; returns the exit status: 0 with figures, 1 when there are none (the reason
// on standard error). Nothing but --refresh reaches the network.
int status_command(const StatusOptions& options);

}  // namespace korvanta::cli
