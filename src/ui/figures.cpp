/*
 * Converts moments to the user's time zone and picks the moment that a refresh's figures date
 * from. Both zone functions share one conversion that can fail, and each falls back to UTC.
 */
#include "ui/figures.hpp"

#include <ctime>

namespace korvanta::ui {

namespace {

std::optional<std::tm> local_tm(const Timestamp& at) {
    // Floor rounds towards the past: half a second before the epoch gives -1, not 0, so the date
    // stays 31 December.
    const auto seconds =
        std::chrono::floor<std::chrono::seconds>(at.to_sys()).time_since_epoch().count();
    const auto tt = static_cast<std::time_t>(seconds);
    std::tm local{};
    // Null means the year does not fit in a tm.
    if (localtime_r(&tt, &local) == nullptr) {
        return std::nullopt;
    }
    return local;
}

}  // namespace

bool local_offset_nonzero(const Timestamp& at) {
    const auto local = local_tm(at);
    return local && local->tm_gmtoff != 0;
}

std::string local_date(const Timestamp& at) {
    const auto local = local_tm(at);
    if (!local) {
        return at.to_utc().date_string();
    }
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%d.%m.%Y", &*local);
    return std::string(buf, n);
}

std::optional<std::chrono::system_clock::time_point> figures_fetched_at(
    const services::DashboardData& data) {
    // Stays empty when the refresh brought no figures at all.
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
