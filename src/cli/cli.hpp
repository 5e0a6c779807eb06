// The command group: parses argv, runs one command, returns the exit status.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(CLI);

namespace korvanta::cli {

// Never throws: every failure becomes a line on standard error and a nonzero status.
int main(int argc, char** argv);

}  // namespace korvanta::cli
