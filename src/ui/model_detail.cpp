#include "ui/model_detail.hpp"

#include "ui/fit.hpp"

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

const tui::Edges DETAIL_MARGIN = tui::edges(2, 4);
const tui::Edges DETAIL_PADDING = tui::edges(1, 2);

}  // namespace

ModelDetailScreen::ModelDetailScreen(ModelMetrics model)
    : Screen("model-detail-screen"), model_(std::move(model)) {
    set_style_sheet({
        {"#model-detail",
         {.margin = DETAIL_MARGIN,
          .padding = DETAIL_PADDING,
          .border = tui::rounded_border(tui::Color::Primary)}},
    });
    detail_ = &emplace<tui::Static>("model-detail");
    bind(tui::Key::named(tui::Key::Code::Escape), "back", "Назад", true, [this] { action_back(); });
}

void ModelDetailScreen::on_mount() {
    detail_->set_lines(model_detail_lines(model_));
}

void ModelDetailScreen::action_back() {
    app().pop_screen();
}

void ModelDetailScreen::on_layout(int width, int height) {
    // A long name wraps; when the box then outgrows the screen, its vertical margins go.
    const int body = height - 2;
    const int content_width = width - DETAIL_MARGIN.left - DETAIL_MARGIN.right -
                              DETAIL_PADDING.left - DETAIL_PADDING.right - 2;
    detail_->set_lines(model_detail_lines(model_, content_width));
    const int rows = static_cast<int>(detail_->laid_out_lines(content_width).size()) +
                     DETAIL_PADDING.top + DETAIL_PADDING.bottom + 2;
    give_up_margins({{detail_, DETAIL_MARGIN}},
                    rows + DETAIL_MARGIN.top + DETAIL_MARGIN.bottom - body);
}

std::unique_ptr<tui::Screen> make_model_detail_screen(const ModelMetrics& model) {
    return std::make_unique<ModelDetailScreen>(model);
}

}  // namespace korvanta::ui
