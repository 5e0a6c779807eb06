// Where the program keeps its files: the per-user configuration and data directories and the
// two configuration files in the first. Nothing here creates anything.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CORE);

#include <filesystem>

#include "core/config/environment.hpp"

namespace korvanta {

// Per-user directories (the XDG base directories, or their defaults under the home directory).
// Throw ConfigError when there is no home directory to put them under.
std::filesystem::path config_dir(const Environment& environment = process_environment());
std::filesystem::path data_dir(const Environment& environment = process_environment());

// config.toml and credentials.json in config_dir().
std::filesystem::path config_file(const Environment& environment = process_environment());
std::filesystem::path credentials_file(const Environment& environment = process_environment());

}  // namespace korvanta
