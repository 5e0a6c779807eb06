#include "ui/figures.hpp"

namespace korvanta::ui {

std::optional<std::chrono::system_clock::time_point> figures_fetched_at(
    const services::DashboardData& data) {
    std::optional<Timestamp> at;
    if (data.month_consumption) {
        at = data.month_consumption->period();
    } else if (data.metrics || data.budget || !data.models.empty() || !data.keys.empty()) {
        at = data.updated_at;
    }
    if (!at) {
        return std::nullopt;
    }
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(at->to_sys());
}

}  // namespace korvanta::ui
