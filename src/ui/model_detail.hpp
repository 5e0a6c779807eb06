// The model detail screen: the metrics of one model of the dashboard's table.
#pragma once

#include "layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <memory>
#include <vector>

#include "models.hpp"
#include "tui/tui.hpp"

namespace korvanta::ui {

// Name (bold), id, an empty line, availability, requests, TTFT and latency. With a `width`,
// the id line is broken every `width` cells, so "ID:" keeps the start of its value beside it
// however long the value (the name wraps at its blanks, as any text).
std::vector<tui::Line> model_detail_lines(const ModelMetrics& model, int width = 0);

class ModelDetailScreen : public tui::Screen {
  public:
    explicit ModelDetailScreen(ModelMetrics model);

    void action_back();

  private:
    ModelMetrics model_;
};

// What the dashboard opens it with.
std::unique_ptr<tui::Screen> make_model_detail_screen(const ModelMetrics& model);

}  // namespace korvanta::ui
