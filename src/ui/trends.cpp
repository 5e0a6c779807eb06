/*
 * Looks up what the catalogue and the hourly store know of a model and turns it into display
 * lines. Absent data is a normal case throughout: lookups return null, and lines without a value
 * are left out.
 */
#include "ui/trends.hpp"

#include "base/sparkline.hpp"
#include "ui/texts.hpp"

namespace korvanta::ui {

// The pointer leads into the catalogue's own map, so it is good only while that catalogue is held
// and the entry stays in it.
const services::CatalogueEntry* ModelExtras::entry(const std::string& model_id) const {
    if (!catalogue || model_id.empty()) {
        return nullptr;
    }
    const auto it = catalogue->find(model_id);
    return it == catalogue->end() ? nullptr : &it->second;
}

const HourlySeries* ModelExtras::model_trend(const std::string& model_id) const {
    // Models without an id are told apart by name only, which the store's rows cannot do.
    if (!trends || model_id.empty()) {
        return nullptr;
    }
    const auto it = trends->models.find(model_id);
    return it == trends->models.end() ? nullptr : &it->second;
}

std::vector<tui::Line> catalogue_lines(const services::CatalogueEntry& entry,
                                       const std::string& shown_name) {
    std::vector<tui::Line> out;
    // The catalogue's name is shown only where it differs from the name already on the screen,
    // which avoids a repeated line.
    if (entry.name && *entry.name != shown_name) {
        out.push_back(tui::line("Название: " + *entry.name));
    }
    if (entry.context_length) {
        // count_form picks the noun from the last two digits: 128000 ends in 00 and gives
        // "токенов", 8192 ends in 92 and gives "токена".
        const std::int64_t context = *entry.context_length;
        out.push_back(tui::line("Контекст: " + format_tokens(context) + " " +
                                std::string(count_form(static_cast<std::uint64_t>(context), "токен",
                                                       "токена", "токенов"))));
    }
    if (entry.status) {
        out.push_back(tui::line("Статус: " + *entry.status));
    }
    if (entry.input_rub_per_1k) {
        out.push_back(tui::line("Цена Input: " + services::price_text(*entry.input_rub_per_1k) +
                                " за 1 000 токенов"));
    }
    if (entry.output_rub_per_1k) {
        out.push_back(tui::line("Цена Output: " + services::price_text(*entry.output_rub_per_1k) +
                                " за 1 000 токенов"));
    }
    return out;
}

std::optional<tui::Line> trend_line(const std::vector<std::optional<double>>& series) {
    std::string cells = sparkline(series);
    // An empty sparkline yields no line at all, so the caller does not spend a row on a blank.
    if (cells.empty()) {
        return std::nullopt;
    }
    return tui::line(std::move(cells), tui::dim());
}

}  // namespace korvanta::ui
