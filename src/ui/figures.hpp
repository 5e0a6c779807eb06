// What the screens that show a refresh's figures share: when those figures were fetched, and
// the way a screen pushed above the dashboard keeps showing the newest of them.
#pragma once

#include "base/layer.hpp"
KORVANTA_LAYER_HEADER(UI);

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/services/data_service.hpp"

namespace korvanta::ui {

// When the figures shown were fetched: the month consumption's period (for stored figures the
// snapshot's); without month figures the refresh's own moment when it brought anything else.
std::optional<std::chrono::system_clock::time_point> figures_fetched_at(
    const services::DashboardData& data);

// Whether the user's time zone is off UTC at `at`: the days of the history and "Сегодня" are
// UTC days, and then say so.
bool local_offset_nonzero(const Timestamp& at);

// The moment's date in the user's time zone, "01.02.2027".
std::string local_date(const Timestamp& at);

// A screen over the dashboard that shows its figures: the dashboard hands it every result that
// lands while it is open, so it never shows older figures than the dashboard below it.
class FollowsFigures {
  public:
    virtual ~FollowsFigures() = default;
    virtual void show_figures(const services::DashboardData& data) = 0;
};

// What `r` does on a screen over the dashboard: the dashboard's refresh.
using RefreshAction = std::function<void()>;

}  // namespace korvanta::ui
