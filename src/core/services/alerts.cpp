#include "core/services/alerts.hpp"

#include <utility>

namespace korvanta::services {

std::string_view severity_word(AlertSeverity severity) {
    switch (severity) {
        case AlertSeverity::info:
            return "info";
        case AlertSeverity::warning:
            return "warning";
        case AlertSeverity::critical:
            return "critical";
    }
    return "info";
}

// The conditions and the record are being written; until then nothing holds and nothing is
// sent.
std::vector<Condition> evaluate_conditions(const AlertInputs& /*inputs*/,
                                           const AlertSettings& /*settings*/) {
    return {};
}

std::optional<Timestamp> budget_runout(const AlertInputs& /*inputs*/) {
    return std::nullopt;
}

AlertBook::AlertBook(std::filesystem::path data_dir, std::chrono::milliseconds lock_wait)
    : file_(data_dir / "alerts.json"), lock_(data_dir / "alerts.lock"), lock_wait_(lock_wait) {}

AlertDecision AlertBook::decide(const std::vector<Condition>& /*conditions*/,
                                const std::optional<BudgetInfo>& /*budget*/,
                                const Timestamp& /*now*/, std::string_view /*sender*/) {
    static_cast<void>(lock_wait_);
    return {};
}

void AlertBook::note_sent(const std::vector<Alert>& /*alerts*/) {}

AlertRecord AlertBook::read() const {
    return {};
}

}  // namespace korvanta::services
