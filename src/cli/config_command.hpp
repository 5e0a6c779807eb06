// The `config` command: the interactive wizard, or the settings and paths shown.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

namespace korvanta::cli {

struct ConfigOptions {
    bool path = false;             // only the configuration's and the data's directories
    bool show = false;             // the settings, no questions
    bool non_interactive = false;  // the same as `show`
};

// Returns the exit status; the wizard's end by the user or a signal throws Aborted.
int config_command(const ConfigOptions& options);

}  // namespace korvanta::cli
