/*
 * Shows one model's metrics in a single bordered box. The screen keeps the model, the box refers
 * to it and composes its lines anew for whatever content width it is given, and Escape pops the
 * screen.
 */
#include "ui/model_detail.hpp"

namespace korvanta::ui {

std::vector<tui::Line> model_detail_lines(const ModelMetrics& model, int width) {
    std::vector<tui::Line> out = {tui::line(model.model_name(), tui::bold())};
    const tui::Line id = tui::line("ID: " + model.model_id());
    // Only the id is broken by cells here. At a width of zero or less it stays one unbroken line.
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
    // Refers to the screen's own copy, so the box must not be used after the screen is gone.
    const ModelMetrics& model_;
};

}  // namespace

ModelDetailScreen::ModelDetailScreen(ModelMetrics model)
    : Screen("model-detail-screen"), model_(std::move(model)) {
    // Built from the member model_, not from the parameter `model`, which has already been moved
    // from and shares its name with the box's argument.
    auto& detail = emplace<DetailBox>(model_);
    detail.style() = {.margin = tui::edges(2, 4),
                      .padding = tui::edges(1, 2),
                      .border = tui::rounded_border(tui::Color::Primary)};
    // A long name wraps; when the box then outgrows the screen, its vertical margins go.
    root().give_way({tui::margin_of(&detail)});
    bind(tui::Key::named(tui::Key::Code::Escape), "back", "Назад", true, [this] { action_back(); });
}

void ModelDetailScreen::action_back() {
    app().pop_screen();
}

std::unique_ptr<tui::Screen> make_model_detail_screen(const ModelMetrics& model) {
    return std::make_unique<ModelDetailScreen>(model);
}

}  // namespace korvanta::ui
