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
#include "ui/trends.hpp"

namespace korvanta::ui {

// Name (bold), id, what the catalogue says of the model (ModelExtras, where it has it), an
// empty line, availability, requests, TTFT and latency, availability and TTFT each followed by
// its 24-hour sparkline where the store has one. With a `width`, the id line is broken every
// `width` cells, so "ID:" keeps the start of its value beside it however long the value (the
// name wraps at its blanks, as any text), and a sparkline wider than `width` is left out.
std::vector<tui::Line> model_detail_lines(const ModelMetrics& model, int width = 0,
                                          const ModelExtras* extras = nullptr);

// The same lines wrapped to `width` and fitted into `height` rows: the sparklines give way
// first (TTFT's, then availability's), then the blank line above the figures; the figures and
// the catalogue's lines keep their rows, and a name or id too tall for the rest is cut, its
// last row ending in "…". The name and the id each keep at least one row; the id gets up to
// half of the rows left for both, and whatever the name does not need.
std::vector<tui::Line> fit_model_detail(const ModelMetrics& model, int width, int height,
                                        const ModelExtras* extras = nullptr);

// Opens with one model's metrics and follows the dashboard's refreshes: a newer result's entry
// of the same model (by its id) replaces them. While the model is missing from the newer
// results, the last figures stay, with the time they were fetched.
class ModelDetailScreen : public tui::Screen, public FollowsFigures {
  public:
    // `extras` is the dashboard's, read at every frame; null: the figures alone.
    explicit ModelDetailScreen(ModelMetrics model, RefreshAction refresh = {},
                               std::shared_ptr<const ModelExtras> extras = nullptr);

    const ModelMetrics& model() const { return model_; }
    void show_figures(const services::DashboardData& data) override;

    void action_back();
    void action_refresh();

  private:
    ModelMetrics model_;
    RefreshAction refresh_;
    std::shared_ptr<const ModelExtras> extras_;
};

// What the dashboard opens it with: the model at a row of its figures.
std::unique_ptr<tui::Screen> make_model_detail_screen(const services::DashboardData& data,
                                                      std::size_t row, RefreshAction refresh,
                                                      std::shared_ptr<const ModelExtras> extras);

}  // namespace korvanta::ui
