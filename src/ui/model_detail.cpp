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

// The first `keep` rows; when that leaves rows out, the last one kept ends in "…".
std::vector<tui::Line> cut_rows(std::vector<tui::Line> rows, std::size_t keep, int width) {
    if (rows.size() <= keep) {
        return rows;
    }
    rows.resize(keep);
    if (!rows.empty()) {
        tui::Line& last = rows.back();
        std::string text;
        for (const tui::Span& span : last) {
            text += span.text;
        }
        const tui::Style style = last.empty() ? tui::Style{} : last.front().style;
        last = tui::Line{tui::Span{tui::clip_to_width(text, std::max(width - 1, 0)) + "…", style}};
    }
    return rows;
}

// The model's lines fitted to the box: its content rectangle is what the layout left it, as
// tall as the screen allows.
class DetailBox : public tui::Static {
  public:
    explicit DetailBox(const ModelMetrics& model) : Static("model-detail"), model_(model) {}

  protected:
    std::vector<tui::Line> lines_at(int content_width) const override {
        return model_detail_lines(model_, content_width);
    }
    void draw_content(tui::Canvas& canvas, tui::Rect content) const override {
        const std::vector<tui::Line> rows = fit_model_detail(model_, content.w, content.h);
        for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < content.h; ++i) {
            canvas.draw_line(content.x, content.y + static_cast<int>(i), rows[i], content.w);
        }
    }

  private:
    const ModelMetrics& model_;
};

}  // namespace

std::vector<tui::Line> fit_model_detail(const ModelMetrics& model, int width, int height) {
    width = std::max(width, 1);
    std::vector<tui::Line> name = tui::wrap(tui::line(model.model_name(), tui::bold()), width);
    if (name.empty()) {
        name.push_back(tui::Line{});
    }
    const std::vector<tui::Line> id =
        tui::break_at_width(tui::line("ID: " + model.model_id()), width);
    std::vector<tui::Line> figures = model_detail_lines(model);
    figures.erase(figures.begin(), figures.begin() + 2);  // the name and id, fitted here
    std::vector<tui::Line> rest;
    for (const tui::Line& line : figures) {
        for (tui::Line& row : tui::wrap(line, width)) {
            rest.push_back(std::move(row));
        }
    }
    auto room = static_cast<std::size_t>(std::max(height, 0));
    if (name.size() + id.size() + rest.size() > room && !rest.empty() && rest.front().empty()) {
        rest.erase(rest.begin());  // the blank line goes before any text
    }
    const std::size_t left = room > rest.size() + 2 ? room - rest.size() : 2;
    std::size_t id_keep = std::min(id.size(), std::max<std::size_t>(1, left / 2));
    const std::size_t name_keep = std::max<std::size_t>(1, std::min(name.size(), left - id_keep));
    id_keep = std::max<std::size_t>(1, std::min(id.size(), left - name_keep));
    std::vector<tui::Line> out = cut_rows(std::move(name), name_keep, width);
    for (tui::Line& row : cut_rows(id, id_keep, width)) {
        out.push_back(std::move(row));
    }
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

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
        return model_.model_id().empty()
                   ? m.model_id().empty() && m.model_name() == model_.model_name()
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
