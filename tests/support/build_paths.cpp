/*
 * Returns paths that macros fix at compile time, through C linkage, as plain C strings.
 */
#include "support/build_paths.hpp"

extern "C" const char* korvanta_test_binary() {
    return KORVANTA_BINARY_PATH;
}

extern "C" const char* korvanta_test_source_dir() {
    return KORVANTA_SOURCE_DIR_PATH;
}

extern "C" const char* korvanta_test_signal_shim() {
    return KORVANTA_SIGNAL_SHIM_PATH;
}
