// The `check` command: the state of the spend in the monitoring-plugin convention (one line,
// exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN), for the monitoring systems that run plugins.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

#include <string>

#include "cli/status_command.hpp"

namespace korvanta::cli {

// The convention's status for anything that is not a verdict: a usage error, a failure.
inline constexpr int CHECK_UNKNOWN = 3;

struct CheckOptions {
    bool refresh = false;
    // As typed: the command checks them, so that a mistake exits with UNKNOWN.
    std::string warning = "90";
    std::string critical = "100";
    std::string max_age = "30";  // minutes
};

int check_command(const CheckOptions& options, const AlertDelivery& deliver = {});

// A usage error of `check`: the UNKNOWN line on standard output, one line on standard error.
int check_usage_error(const std::string& text);

}  // namespace korvanta::cli
