#include "ui/model_detail.hpp"

#include <algorithm>

namespace korvanta::ui {

std::vector<tui::Line> model_detail_lines(const ModelMetrics& model, int width) {
    std::vector<tui::Line> out = {tui::line(model.model_name(), tui::bold())};
    const tui::Line id = tui::line("ID: " + model.model_id());
    if (width > 0) {
        for (tui::Line& row : tui::break_at_width(id, width)) {
            out.push_back(std::move(row));
        }
    } else {
        out.push_back(id);
    }
    out.insert(out.end(),
               {tui::Line{}, tui::line("Доступность: " + format_percent(model.availability_pct())),
                tui::line("Запросы: " + format_tokens(model.requests())),
                tui::line("Средний TTFT: " + format_ms(model.avg_ttft_ms()) + " мс"),
                tui::line("Средняя задержка: " + format_ms(model.avg_latency_ms()) + " мс")});
    return out;
}

namespace {

// The model's lines at the box's width: its id is broken to it.
class DetailBox : public tui::Static {
  public:
    explicit DetailBox(const ModelMetrics& model) : Static("model-detail"), model_(model) {}

  protected:
    std::vector<tui::Line> lines_at(int content_width) const override {
        return model_detail_lines(model_, content_width);
    }

  private:
    const ModelMetrics& model_;
};

}  // namespace

ModelDetailScreen::ModelDetailScreen(ModelMetrics model, RefreshAction refresh)
    : Screen("model-detail-screen"), model_(std::move(model)), refresh_(std::move(refresh)) {
    auto& detail = emplace<DetailBox>(model_);
    detail.style() = {.margin = tui::edges(2, 4),
                      .padding = tui::edges(1, 2),
                      .border = tui::rounded_border(tui::Color::Primary)};
    // A long name wraps; when the box then outgrows the screen, its vertical margins go.
    root().give_way({tui::margin_of(&detail)});
    bind(tui::Key::named(tui::Key::Code::Escape), "back", "Назад", true, [this] { action_back(); });
    if (refresh_) {
        bind(tui::Key::chr(U'r'), "refresh", "Обновить", true, [this] { action_refresh(); });
    }
}

void ModelDetailScreen::show_figures(const services::DashboardData& data) {
    // The id names the model; a model the gateway gives no id is known by its name.
    const auto same = [&](const ModelMetrics& m) {
        return model_.model_id().empty() ? m.model_id().empty() && m.model_name() == model_.model_name()
                                         : m.model_id() == model_.model_id();
    };
    const auto it = std::find_if(data.models.begin(), data.models.end(), same);
    if (it == data.models.end()) {
        return;
    }
    model_ = *it;
    set_fetched_at(figures_fetched_at(data));
}

void ModelDetailScreen::action_back() {
    app().pop_screen();
}

void ModelDetailScreen::action_refresh() {
    refresh_();
}

std::unique_ptr<tui::Screen> make_model_detail_screen(const services::DashboardData& data,
                                                      std::size_t row, RefreshAction refresh) {
    auto screen = std::make_unique<ModelDetailScreen>(data.models.at(row), std::move(refresh));
    screen->set_fetched_at(figures_fetched_at(data));
    return screen;
}

}  // namespace korvanta::ui
