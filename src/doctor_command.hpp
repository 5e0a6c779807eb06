// The `doctor` command: the environment checked, and the paths in use.
#pragma once

namespace korvanta::cli {

// Returns 1 when a check warns, else 0.
int doctor_command();

}  // namespace korvanta::cli
