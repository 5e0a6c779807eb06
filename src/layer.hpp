// The program is built in layers, each a library that may use the layers below it and none
// above: the terminal layer (tui/ and the text module), the core (settings, the clients, the
// store, the services), the screens and commands (ui/, cli), and the program (main.cpp).
// Every library is compiled with KORVANTA_LAYER set to its own layer, and every header above
// the lowest layer names its layer here, so an include that reaches up fails to compile.
// Code outside the layers (tests, benchmarks, fuzz targets) leaves it unset and may include
// any header.
#pragma once

#define KORVANTA_LAYER_TUI 1
#define KORVANTA_LAYER_CORE 2
#define KORVANTA_LAYER_UI 3
#define KORVANTA_LAYER_PROGRAM 4

#ifdef KORVANTA_LAYER
#define KORVANTA_LAYER_HEADER(layer)                        \
    static_assert(KORVANTA_LAYER >= KORVANTA_LAYER_##layer, \
                  "a header of the " #layer " layer is included from a layer below it")
#else
#define KORVANTA_LAYER_HEADER(layer) static_assert(true)
#endif
