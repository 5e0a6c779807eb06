// The `run` command: the dashboard.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

namespace korvanta::cli {

// The full-screen dashboard. Failures to load the configuration or open the store throw
// before the terminal is touched; a stopping signal gives 128 + its number.
int run_command();

}  // namespace korvanta::cli
