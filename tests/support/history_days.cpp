/*
 * Builds a run of daily history points, stepping through calendar days at UTC midnight.
 */
#include "support/history_days.hpp"

#include <chrono>
#include <string>

namespace korvanta::test {

std::vector<HistoryPoint> weekly(const char* first, const char* last,
                                 const std::array<const char*, 7>& by_weekday) {
    using namespace std::chrono;
    std::vector<HistoryPoint> out;
    const auto day = [](const char* date) {
        return floor<days>(parse_iso_dt(std::string(date) + "T00:00:00Z").to_sys());
    };
    // From a Friday to the next Monday, WORKING_DAYS gives 10, 0, 0, 10. A last day before the
    // first gives an empty list.
    for (sys_days d = day(first); d <= day(last); d += days(1)) {
        out.emplace_back(HistoryPointFields{
            .timestamp = Timestamp::from_sys(SysMicros(d)),
            .amount_rub = Decimal::parse(by_weekday[weekday(d).c_encoding()]),
        });
    }
    return out;
}

}  // namespace korvanta::test
