#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/wait.hpp"

namespace tsr::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeWhenAnAdvanceReachesTheirTimeAndNotBefore) {
    ManualClock clock;
    std::atomic<int> woke_short{0}, woke_long{0};
    std::jthread short_sleep([&] {
        clock.sleep_for(10ms);
        woke_short = 1;
    });
    std::jthread long_sleep([&] {
        clock.sleep_for(300ms);
        woke_long = 1;
    });
    ASSERT_TRUE(tsr::testing::wait_until([&] { return clock.sleepers() == 2; }));

    // Past the short deadline only: that sleeper has left when advance returns.
    clock.advance(299ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    short_sleep.join();
    EXPECT_EQ(woke_short.load(), 1);
    EXPECT_EQ(woke_long.load(), 0);

    clock.advance(1ms);
    EXPECT_EQ(clock.sleepers(), 0u);
    long_sleep.join();
    EXPECT_EQ(woke_long.load(), 1);

    // A sleep of nothing does not wait for an advance.
    clock.sleep_for(0ms);
    EXPECT_EQ(clock.steady_now().time_since_epoch(), 300ms);
}

}  // namespace
}  // namespace tsr::platform
