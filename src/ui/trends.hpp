// What the screens show beside a refresh's figures: the gateway's model catalogue and the
// 24-hour trends read back from the store. Both are fetched in tasks of their own; the
// dashboard keeps the latest and the screens over it read them from there.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/records/models.hpp"
#include "core/services/catalogue.hpp"
#include "core/store/storage.hpp"
#include "tui/style.hpp"

namespace korvanta::ui {

struct ModelExtras {
    // The last list that came; a failed fetch leaves it as it was.
    std::optional<services::ModelCatalogue> catalogue;
    std::optional<HourlyTrends> trends;

    const services::CatalogueEntry* entry(const std::string& model_id) const;
    const HourlySeries* model_trend(const std::string& model_id) const;
    const HourlySeries* account_trend() const { return trends ? &trends->account : nullptr; }
};

// How the dashboard gets them. Either may be empty: then that part is never fetched.
struct TrendsWork {
    // Called on the interface thread as a fetch starts (it copies what the fetch reads); the
    // work it returns runs in a task.
    std::function<std::function<services::ModelCatalogue(std::stop_token)>()> catalogue{};
    // Runs in a task after each refresh.
    std::function<HourlyTrends(std::stop_token)> trends{};
};

// The catalogue changes seldom: it is fetched as the dashboard opens and then this often.
inline constexpr std::chrono::hours CATALOGUE_PERIOD{1};

// The sparkline's cells: one a stored hour.
inline constexpr int SPARKLINE_WIDTH = TREND_HOURS;

// What the catalogue says of a model, a line each where it says it: its display name (when it
// differs from `shown_name`), context length, status and prices per 1,000 tokens.
std::vector<tui::Line> catalogue_lines(const services::CatalogueEntry& entry,
                                       const std::string& shown_name);

// The sparkline of a series as a line, or nothing when no hour holds a value.
std::optional<tui::Line> trend_line(const std::vector<std::optional<double>>& series);

}  // namespace korvanta::ui
