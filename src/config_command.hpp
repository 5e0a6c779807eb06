// The `config` command: the interactive wizard, or the settings and paths shown.
#pragma once

namespace korvanta::cli {

int config(bool path, bool show, bool non_interactive);

}  // namespace korvanta::cli
