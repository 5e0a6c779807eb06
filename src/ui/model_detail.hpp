// The model detail screen: the metrics of one model of the dashboard's table.
#pragma once

#include <vector>

#include "models.hpp"
#include "tui/style.hpp"

namespace korvanta::ui {

// Name (bold), id, an empty line, availability, requests, TTFT and latency.
std::vector<tui::Line> model_detail_lines(const ModelMetrics& model);

}  // namespace korvanta::ui
