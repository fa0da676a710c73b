// The runtime's bounded end: what finishes in time is joined, what does not
// is left running and said so.
#include "common/task_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <future>

namespace tsr {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntimeEnd, JobsThatEndInTimeAreJoinedAndAHeldOneIsReported) {
    {
        TaskRuntime runtime(2, 2);
        std::atomic<bool> ran{false};
        runtime.spawn_blocking([&] {
            std::this_thread::sleep_for(50ms);
            ran = true;
        });
        EXPECT_TRUE(runtime.shutdown_within(5s));
        EXPECT_TRUE(ran);
    }

    TaskRuntime runtime(2, 2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> resumed{false};
    // A task waiting on a blocking job, as a command waits on a key capture.
    boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> boost::asio::awaitable<void> {
            (void)co_await runtime.async_blocking([released] { released.wait(); });
            resumed = true;
        },
        boost::asio::detached);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(runtime.shutdown_within(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(resumed);
    // Released, it ends, and the runtime can still be taken down in order.
    release.set_value();
    runtime.shutdown();
    EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace tsr
