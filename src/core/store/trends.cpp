// The hourly means behind the 24-hour sparklines.
#include <chrono>
#include <unordered_map>

#include "core/store/sqlite.hpp"
#include "core/store/storage.hpp"

namespace korvanta {

using detail::Statement;
using detail::StopDuring;

namespace {

// The hour of a stored created_at text: "YYYY-MM-DDTHH", as SQL's substr gives it.
constexpr int HOUR_TEXT = 13;

// Every cell exists from the start and is absent, so a mean can be written by index and an hour
// without rows needs no handling. A negative count would become a huge size in the cast; the
// caller raises `hours` to at least 1 first.
HourlySeries empty_series(int hours) {
    const auto n = static_cast<std::size_t>(hours);
    return {std::vector<std::optional<double>>(n), std::vector<std::optional<double>>(n)};
}

}  // namespace

HourlyTrends Storage::hourly_trends(int hours, std::stop_token stop) {
    using namespace std::chrono;
    hours = std::max(hours, 1);
    const SysMicros now = clock_().to_sys();
    // With now at 14:35 and `hours` 24, the floor gives 14:00, `first` is 15:00 the day before and
    // `end` is 15:00 today, so the running hour falls in the last cell, 23.
    const SysMicros first = floor<std::chrono::hours>(now) - std::chrono::hours(hours - 1);
    const SysMicros end = first + std::chrono::hours(hours);
    std::unordered_map<std::string, std::size_t> index;
    for (int i = 0; i < hours; ++i) {
        const SysMicros at = first + std::chrono::hours(i);
        // The key is cut to the same 13 characters as the queries' substr, so a grouped row finds
        // its cell by plain text comparison.
        index.emplace(Timestamp::from_sys(at).to_string().substr(0, HOUR_TEXT),
                      static_cast<std::size_t>(i));
    }
    const std::string from_text = Timestamp::from_sys(first).to_string();
    const std::string end_text = Timestamp::from_sys(end).to_string();

    HourlyTrends out{.account = empty_series(hours), .models = {}};
    std::lock_guard lock(mutex_);
    const StopDuring stoppable(*connection_, std::move(stop));
    // Notices a stop that came while this thread waited for the mutex, before any query runs.
    connection_->stop_point();
    const auto place = [&](HourlySeries& series, const Statement& row, int column) {
        const auto at = index.find(row.text(column));
        if (at == index.end()) {
            return;  // a text of another form that still sorts into the window
        }
        series.availability_pct[at->second] = row.real(column + 1);
        series.avg_ttft_ms[at->second] = row.real(column + 2);
    };

    // Without an id no row is recent enough, and the cells stay absent. The id bound spares
    // reading older rows; the created_at bounds still decide which rows count, and leave out those
    // dated past the current hour.
    if (const auto from_id = first_id_at_or_after("metrics_snapshots", from_text)) {
        Statement select(*connection_, "metrics_snapshots",
                         "SELECT substr(created_at, 1, 13) AS hour, avg(availability_pct), "
                         "avg(avg_ttft_ms) FROM metrics_snapshots "
                         "WHERE id >= ?1 AND created_at >= ?2 AND created_at < ?3 GROUP BY hour");
        select.bind(1, *from_id);
        select.bind(2, from_text);
        select.bind(3, end_text);
        while (select.step()) {
            connection_->stop_point();
            select.read([&](const Statement& row) { place(out.account, row, 0); });
        }
    }
    if (const auto from_id = first_id_at_or_after("model_metrics", from_text)) {
        Statement select(*connection_, "model_metrics",
                         "SELECT model_id, substr(created_at, 1, 13) AS hour, "
                         "avg(availability_pct), avg(avg_ttft_ms) FROM model_metrics "
                         "WHERE id >= ?1 AND created_at >= ?2 AND created_at < ?3 "
                         "GROUP BY model_id, hour");
        select.bind(1, *from_id);
        select.bind(2, from_text);
        select.bind(3, end_text);
        while (select.step()) {
            connection_->stop_point();
            select.read([&](const Statement& row) {
                std::string model = row.text(0);
                auto it = out.models.find(model);
                if (it == out.models.end()) {
                    // A model enters the map with its first grouped row, so one without rows in
                    // the window is missing rather than present with an empty series.
                    it = out.models.emplace(std::move(model), empty_series(hours)).first;
                }
                // The hour is column 1 here, after model_id, and the two means follow it as
                // `place` expects.
                place(it->second, row, 1);
            });
        }
    }
    return out;
}

}  // namespace korvanta
