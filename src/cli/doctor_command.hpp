// The `doctor` command: the environment checked, and the paths in use.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

namespace korvanta::cli {

// Returns 1 when a check warns, else 0.
int doctor_command();

}  // namespace korvanta::cli
