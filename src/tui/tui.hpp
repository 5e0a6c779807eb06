// The whole terminal layer in one include.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(TUI);

#include "tui/app.hpp"
#include "tui/button.hpp"
#include "tui/canvas.hpp"
#include "tui/cells.hpp"
#include "tui/chrome.hpp"
#include "tui/data_table.hpp"
#include "tui/event.hpp"
#include "tui/int_input.hpp"
#include "tui/layout.hpp"
#include "tui/screen.hpp"
#include "tui/style.hpp"
#include "tui/terminal.hpp"
#include "tui/widget.hpp"
