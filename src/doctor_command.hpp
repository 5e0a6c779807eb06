// The `doctor` command: the environment checked, and the paths in use.
#pragma once

namespace korvanta::cli {

int doctor();

}  // namespace korvanta::cli
