#include "client/overlay_windows.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

using namespace std::chrono_literals;

TEST(ReopenedOnDemand, AFailedOpenIsTriedAgainLaterAndASuccessKept) {
    auto clock = std::chrono::steady_clock::time_point{} + 1h;
    int opens = 0;
    bool available = false;
    ReopenedOnDemand<int> display(
        [&]() -> std::shared_ptr<int> {
            ++opens;
            return available ? std::make_shared<int>(opens) : nullptr;
        },
        500ms, [&] { return clock; });

    EXPECT_EQ(display.get(), nullptr);
    EXPECT_EQ(opens, 1);
    // A display that came up is not asked for again at once...
    available = true;
    clock += 499ms;
    EXPECT_EQ(display.get(), nullptr);
    EXPECT_EQ(opens, 1);
    // ...but soon after.
    clock += 1ms;
    auto opened = display.get();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(*opened, 2);
    // Once open it is kept.
    clock += 1h;
    EXPECT_EQ(display.get(), opened);
    EXPECT_EQ(opens, 2);
}

}  // namespace
}  // namespace tsr
