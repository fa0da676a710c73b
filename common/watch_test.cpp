// The latest-value channel and the first-of wait on a real io_context.
#include "common/watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "common/select.hpp"
#include "common/wait_clock.hpp"

namespace tsr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    auto f = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

TEST(Watch, ReceiversSeeOnlyTheNewestValueOnce) {
    WatchSender<int> sender(1);
    WatchReceiver<int> early = sender.subscribe();
    EXPECT_FALSE(early.has_changed());  // what was published before counts as seen
    sender.publish(2);
    sender.publish(3);
    WatchReceiver<int> late = sender.subscribe();
    EXPECT_TRUE(early.has_changed());
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(early.borrow_and_update(), 3);
    EXPECT_FALSE(early.has_changed());
    EXPECT_EQ(late.borrow_and_update(), 3);
}

TEST(Watch, AWaiterWakesOnPublishFromAnotherThreadAndOnClose) {
    asio::io_context io;
    std::optional<WatchSender<int>> sender(std::in_place, 0);
    auto rx = sender->subscribe();
    std::thread publisher([&] {
        std::this_thread::sleep_for(20ms);
        sender->publish(7);
    });
    EXPECT_TRUE(run(io, rx.changed()));
    publisher.join();
    EXPECT_EQ(rx.borrow_and_update(), 7);

    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        sender.reset();
    });
    EXPECT_FALSE(run(io, rx.changed()));  // gone with nothing newer
    closer.join();
}

TEST(Watch, FirstOfCancelsTheLosingWaitsAndLeavesTheChannelUsable) {
    asio::io_context io;
    WatchSender<int> sender(0);
    auto a = sender.subscribe();
    auto b = sender.subscribe();
    auto race = [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto r = co_await first_of(sleep_on(timer, real_wait_clock(), 30ms), a.changed(), b.changed());
        co_return r.index();
    };
    EXPECT_EQ(run(io, race()), 0u);  // nothing published: the timer wins, both waits end
    sender.publish(1);
    const std::size_t winner = run(io, race());
    EXPECT_TRUE(winner == 1 || winner == 2) << winner;
    // The cancelled wait left nothing behind: a later publish still wakes.
    a.borrow_and_update();
    b.borrow_and_update();
    std::thread publisher([&] {
        std::this_thread::sleep_for(20ms);
        sender.publish(2);
    });
    EXPECT_TRUE(run(io, a.changed()));
    publisher.join();
}

TEST(WaitClock, AScaledClockWaitsLessRealTimeAndReadsScaledTime) {
    ScaledWaitClock fast(100.0);
    EXPECT_EQ(fast.real_duration(10s), 100ms);
    const auto before = fast.now();
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(fast.now() - before, 5s);
}

}  // namespace
}  // namespace tsr
