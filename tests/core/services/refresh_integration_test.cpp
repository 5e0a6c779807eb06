// The refresh over the real HTTP stack against the local fake cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/errors.hpp"
#include "core/services/data_service.hpp"
#include "core/store/storage.hpp"
#include "fake_cloud.hpp"
#include "support/fake_transport.hpp"
#include "support/tempdir.hpp"

namespace korvanta::services {
namespace {

struct CloudFixture : ::testing::Test {
    fake::FakeCloud cloud{[] {
        fake::FakeCloudOptions o;
        o.keep_alive_seconds = 0;
        o.slow_delay = std::chrono::milliseconds(200);
        // A hanging answer whose stop never comes ends in a failed test, not a stuck one.
        o.hang_limit = std::chrono::seconds(20);
        return o;
    }()};
    test::TempDir dir;
    Storage store{dir.path() / "cache.db"};
    Settings settings;
    Credentials credentials{fake::DEMO_USER, fake::DEMO_PASSWORD, fake::DEMO_PROJECT,
                            fake::DEMO_DOMAIN, fake::DEMO_TOKEN};
    std::shared_ptr<test::FakeSleep> sleep = std::make_shared<test::FakeSleep>();

    CloudFixture() {
        test::clear_proxy_variables();
        cloud.start();
        settings.api_base_url = cloud.base_url();
        settings.identity_url = cloud.identity_url();
    }
    DashboardData refresh(std::stop_token stop = {}) {
        DataService service(settings, credentials, &store, nullptr, {.sleep = sleep});
        return service.refresh(stop);
    }
};

TEST_F(CloudFixture, LiveThenOfflineThenBackAfterAnExpiredToken) {
    const DashboardData live = refresh();
    EXPECT_FALSE(live.error().has_value()) << live.error().value_or("");
    ASSERT_TRUE(live.month_consumption.has_value());
    EXPECT_FALSE(live.offline);
    EXPECT_TRUE(live.today_amount_rub.has_value());
    EXPECT_TRUE(live.metrics.has_value());
    EXPECT_EQ(live.models.size(), 5u);
    EXPECT_FALSE(live.keys.empty());
    EXPECT_TRUE(live.budget.has_value());
    // Seven exchanges: two billing, one login, four gateway; and, the day's first refresh
    // on this store, one more billing read of the past days.
    EXPECT_EQ(cloud.request_count(), 8u);

    cloud.set_scenario("offline");
    const DashboardData offline = refresh();
    EXPECT_TRUE(offline.offline);
    EXPECT_EQ(source_text(offline.source), "cache");
    ASSERT_TRUE(offline.error().has_value());
    EXPECT_EQ(offline.error()->rfind("Billing: ", 0), 0u) << *offline.error();
    EXPECT_NE(offline.error()->find("; Gateway: "), std::string::npos) << *offline.error();
    EXPECT_EQ(offline.month_consumption->amount_rub(), live.month_consumption->amount_rub());

    cloud.set_scenario("expire-token");
    const DashboardData again = refresh();
    EXPECT_FALSE(again.error().has_value()) << again.error().value_or("");
    EXPECT_FALSE(again.offline);
}

TEST_F(CloudFixture, AStopEndsAHangingRefreshPromptlyAndWritesNothing) {
    cloud.set_scenario("hang");
    std::stop_source stop;
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
        // The stop comes once the first request hangs at the cloud, so it cancels a wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (cloud.request_count() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    EXPECT_THROW(refresh(stop.get_token()), Cancelled);
    const auto ended_at = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_EQ(cloud.request_count(), 1u);  // the hanging one, and nothing after the stop
    EXPECT_LT(ended_at - stopped_at, std::chrono::seconds(2));
    EXPECT_FALSE(store.get_latest_consumption().has_value());
}

}  // namespace
}  // namespace korvanta::services
