// The hourly means behind the 24-hour sparklines, read back from the store.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "core/errors.hpp"
#include "core/store/storage.hpp"
#include "support/raw_db.hpp"
#include "support/tempdir.hpp"

namespace korvanta {
namespace {

using namespace std::chrono_literals;
using Cells = std::vector<std::optional<double>>;

struct Trends : ::testing::Test {
    test::TempDir dir;
    Timestamp now{2027, 1, 3, 14, 5, 9, 250000};
    Storage store{dir.path() / "cache.db", [this] { return now; }};

    // A metrics snapshot and a batch of two models written at `at`.
    void snapshot(const Timestamp& at, double availability, double ttft) {
        const Timestamp kept = now;
        now = at;
        store.save_metrics(Metrics({.availability_pct = availability, .avg_ttft_ms = ttft}));
        store.save_model_metrics(
            {ModelMetrics({.availability_pct = availability, .avg_ttft_ms = ttft, .model_id = "a"}),
             ModelMetrics({.availability_pct = 100, .avg_ttft_ms = 2 * ttft, .model_id = "b"})});
        now = kept;
    }
    Timestamp minutes_ago(int minutes) const {
        return Timestamp::from_sys(now.to_sys() - std::chrono::minutes(minutes));
    }
};

TEST_F(Trends, AnEmptyStoreGivesTwentyFourEmptyHours) {
    const HourlyTrends trends = store.hourly_trends();
    EXPECT_EQ(trends.account.availability_pct, Cells(24));
    EXPECT_EQ(trends.account.avg_ttft_ms, Cells(24));
    EXPECT_TRUE(trends.models.empty());
}

TEST_F(Trends, OneSnapshotFillsItsOwnHourOnly) {
    snapshot(minutes_ago(3), 99.5, 420);
    const HourlyTrends trends = store.hourly_trends();
    Cells availability(24);
    availability[23] = 99.5;
    EXPECT_EQ(trends.account.availability_pct, availability);
    ASSERT_EQ(trends.models.size(), 2u);
    EXPECT_EQ(trends.models.at("b").avg_ttft_ms.back(), 840);
    EXPECT_EQ(trends.models.at("a").avg_ttft_ms.front(), std::nullopt);
}

// A snapshot a minute over the whole day (1,440), with an hour the program was not running:
// each clock hour holds the mean of its own minutes, the current hour (14:00 to 14:05) last,
// and the hour without a snapshot stays empty.
TEST_F(Trends, ADayOfSnapshotsGroupsByClockHourWithAGap) {
    int written = 0;
    for (int k = 1439; k >= 0; --k) {
        const Timestamp at = minutes_ago(k);
        if (at.hour() == 3) {
            continue;  // the gap: 03:00 to 03:59
        }
        snapshot(at, at.hour(), at.minute());
        ++written;
    }
    ASSERT_EQ(written, 1380);
    // Outside the window: before its first hour (13:xx yesterday is the 25th hour back),
    // and a row dated past the current hour (another machine's clock).
    snapshot(Timestamp(2027, 1, 2, 14, 59, 59), 1, 1);
    snapshot(Timestamp(2027, 1, 3, 15, 0, 0), 1, 1);

    const HourlyTrends trends = store.hourly_trends();
    Cells availability;
    Cells ttft;
    for (int i = 0; i < 24; ++i) {
        const int hour = (15 + i) % 24;  // 15:00 yesterday first
        if (hour == 3) {
            availability.emplace_back();
            ttft.emplace_back();
            continue;
        }
        availability.emplace_back(hour);
        // Whole hours hold minutes 0 to 59; the current one 0 to 5 (14:05:09 now).
        ttft.emplace_back(i == 23 ? 2.5 : 29.5);
    }
    // 14:06 to 14:59 yesterday are a hour before the window: the first cell is 15:00's.
    EXPECT_EQ(trends.account.availability_pct, availability);
    EXPECT_EQ(trends.account.avg_ttft_ms, ttft);
    ASSERT_EQ(trends.models.size(), 2u);
    EXPECT_EQ(trends.models.at("a").availability_pct, availability);
    Cells doubled = ttft;
    for (auto& cell : doubled) {
        if (cell) {
            *cell *= 2;
        }
    }
    EXPECT_EQ(trends.models.at("b").avg_ttft_ms, doubled);
}

// Rows other tools wrote in the same layout but with another text form of the time are left
// out rather than misplaced, and a stop ends the read.
TEST_F(Trends, ForeignTimeTextsAreLeftOutAndAStopEndsTheRead) {
    snapshot(minutes_ago(1), 50, 100);
    {
        test::RawDb raw(store.path());
        raw.exec(
            "INSERT INTO metrics_snapshots (created_at, availability_pct, avg_ttft_ms) "
            "VALUES ('2027-01-03 14:01:00', 0, 0)");
    }
    const HourlyTrends trends = store.hourly_trends();
    EXPECT_EQ(trends.account.availability_pct.back(), 50);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW((void)store.hourly_trends(TREND_HOURS, stop.get_token()), Cancelled);
}

}  // namespace
}  // namespace korvanta
