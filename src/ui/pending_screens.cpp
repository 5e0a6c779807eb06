// Factories of the screens the dashboard opens that are not built yet. Each returns null, so
// its key does nothing for now. When a screen lands, its module defines the factory and the
// definition here goes (a duplicate definition stops the link, so none is forgotten).
#include "ui/dashboard.hpp"

namespace korvanta::ui {

std::unique_ptr<tui::Screen> make_history_screen(Storage&) {
    return nullptr;
}

std::unique_ptr<tui::Screen> make_keys_screen(const std::vector<ApiKeyUsage>&,
                                              const std::optional<BudgetInfo>&) {
    return nullptr;
}

std::unique_ptr<tui::Screen> make_model_detail_screen(const ModelMetrics&) {
    return nullptr;
}

std::unique_ptr<tui::Screen> make_settings_screen(Settings&, const Credentials&, Storage&) {
    return nullptr;
}

}  // namespace korvanta::ui
