// The command group: parses argv, runs one command, returns the exit status.
#pragma once

#include "layer.hpp"
KORVANTA_LAYER_HEADER(UI);

namespace korvanta::cli {

// Never throws: every failure becomes a line on standard error and a nonzero status.
int main(int argc, char** argv);

}  // namespace korvanta::cli
