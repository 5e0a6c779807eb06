// The program is built in layers, one folder of src/ each, each a library that may use the
// layers listed for it below and no other: the base (base/: UTF-8 and text), the terminal layer
// (tui/) and the core (core/: settings, records, the store, the clients, the services) each on
// the base alone, the screens (ui/) on both, the command line (cli/) on the screens, and the
// program (main.cpp). Every library is compiled with KORVANTA_LAYER set to its own layer, and
// every header names its layer here, so an include that reaches into a layer not listed fails
// to compile. Code outside the layers (tests, benchmarks, fuzz targets) leaves it unset and may
// include any header.
#pragma once

#define KORVANTA_LAYER_BASE 1
#define KORVANTA_LAYER_TUI 2
#define KORVANTA_LAYER_CORE 4
#define KORVANTA_LAYER_UI 8
#define KORVANTA_LAYER_CLI 16
#define KORVANTA_LAYER_PROGRAM 32

#ifdef KORVANTA_LAYER
#if KORVANTA_LAYER == KORVANTA_LAYER_BASE
#define KORVANTA_LAYER_USES KORVANTA_LAYER_BASE
#elif KORVANTA_LAYER == KORVANTA_LAYER_TUI
#define KORVANTA_LAYER_USES (KORVANTA_LAYER_BASE | KORVANTA_LAYER_TUI)
#elif KORVANTA_LAYER == KORVANTA_LAYER_CORE
#define KORVANTA_LAYER_USES (KORVANTA_LAYER_BASE | KORVANTA_LAYER_CORE)
#elif KORVANTA_LAYER == KORVANTA_LAYER_UI
#define KORVANTA_LAYER_USES \
    (KORVANTA_LAYER_BASE | KORVANTA_LAYER_TUI | KORVANTA_LAYER_CORE | KORVANTA_LAYER_UI)
#elif KORVANTA_LAYER == KORVANTA_LAYER_CLI
#define KORVANTA_LAYER_USES                                                               \
    (KORVANTA_LAYER_BASE | KORVANTA_LAYER_TUI | KORVANTA_LAYER_CORE | KORVANTA_LAYER_UI | \
     KORVANTA_LAYER_CLI)
#else
#define KORVANTA_LAYER_USES 63
#endif
#define KORVANTA_LAYER_HEADER(layer)                                   \
    static_assert((KORVANTA_LAYER_USES & KORVANTA_LAYER_##layer) != 0, \
                  "a header of the " #layer " layer is included from a layer that may not use it")
#else
#define KORVANTA_LAYER_HEADER(layer) static_assert(true)
#endif
