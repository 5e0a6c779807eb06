// The model detail screen: the metrics of one model of the dashboard's table.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <cstddef>
#include <memory>
#include <vector>

#include "core/records/models.hpp"
#include "tui/tui.hpp"
#include "ui/figures.hpp"

namespace korvanta::ui {

// Name (bold), id, an empty line, availability, requests, TTFT and latency. With a `width`,
// the id line is broken every `width` cells, so "ID:" keeps the start of its value beside it
// however long the value (the name wraps at its blanks, as any text).
std::vector<tui::Line> model_detail_lines(const ModelMetrics& model, int width = 0);

// The same lines wrapped to `width` and fitted into `height` rows: the figures keep their rows
// (then the blank line above them goes), and a name or id too tall for the rest is cut, its
// last row ending in "…". The name and the id each keep at least one row; the id gets up to
// half of the rows left for both, and whatever the name does not need.
std::vector<tui::Line> fit_model_detail(const ModelMetrics& model, int width, int height);

// Opens with one model's metrics and follows the dashboard's refreshes: a newer result's entry
// of the same model (by its id) replaces them. While the model is missing from the newer
// results, the last figures stay, with the time they were fetched.
class ModelDetailScreen : public tui::Screen, public FollowsFigures {
  public:
    explicit ModelDetailScreen(ModelMetrics model, RefreshAction refresh = {});

    const ModelMetrics& model() const { return model_; }
    void show_figures(const services::DashboardData& data) override;

    void action_back();
    void action_refresh();

  private:
    ModelMetrics model_;
    RefreshAction refresh_;
};

// What the dashboard opens it with: the model at a row of its figures.
std::unique_ptr<tui::Screen> make_model_detail_screen(const services::DashboardData& data,
                                                      std::size_t row, RefreshAction refresh);

}  // namespace korvanta::ui
