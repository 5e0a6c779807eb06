/*
 * Passes the command line to `korvanta::cli::main` and returns its result.
 */
#include "cli/cli.hpp"

int main(int argc, char** argv) {
    return korvanta::cli::main(argc, argv);
}
