// The model detail screen: the metrics of one model of the dashboard's table.
#pragma once

#include <vector>

#include "models.hpp"
#include "tui/tui.hpp"

namespace korvanta::ui {

// Name (bold), id, an empty line, availability, requests, TTFT and latency.
std::vector<tui::Line> model_detail_lines(const ModelMetrics& model);

class ModelDetailScreen : public tui::Screen {
  public:
    explicit ModelDetailScreen(ModelMetrics model);

    void on_mount() override;
    void on_layout(int width, int height) override;

    void action_back();

  private:
    ModelMetrics model_;
    tui::Static* detail_;
};

}  // namespace korvanta::ui
