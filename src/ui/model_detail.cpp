#include "ui/model_detail.hpp"

namespace korvanta::ui {

std::vector<tui::Line> model_detail_lines(const ModelMetrics& model) {
    return {tui::line(model.model_name(), tui::bold()),
            tui::line("ID: " + model.model_id()),
            tui::Line{},
            tui::line("Доступность: " + format_percent(model.availability_pct())),
            tui::line("Запросы: " + format_tokens(model.requests())),
            tui::line("Средний TTFT: " + format_ms(model.avg_ttft_ms()) + " мс"),
            tui::line("Средняя задержка: " + format_ms(model.avg_latency_ms()) + " мс")};
}

}  // namespace korvanta::ui
