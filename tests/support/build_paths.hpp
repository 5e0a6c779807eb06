// Where the build put the program and where the sources are. Kept out of the compile flags of
// the tests themselves, so that their objects do not depend on the checkout's location.
#pragma once

extern "C" const char* korvanta_test_binary();
extern "C" const char* korvanta_test_source_dir();
// The library the tests preload to raise a signal in the middle of a save.
extern "C" const char* korvanta_test_signal_shim();
