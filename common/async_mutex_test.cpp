/*
 * Coroutine workers compete for one AsyncMutex on an io_context run by a chosen number of threads,
 * and the log they share is then checked for exclusion and for order. The last test takes and
 * releases the lock by hand, polling the context to see when a waiter's handler runs.
 */
#include "common/async_mutex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tsr {
namespace {

namespace asio = boost::asio;

void run_workers(int threads, int workers, std::vector<std::string>& log, int& most_inside) {
    asio::io_context io;
    AsyncMutex mutex;
    // Guards the log and both counters apart from the mutex under test, so the counts stay sound
    // even if two workers get in at once.
    std::mutex log_mu;
    int inside = 0;
    auto worker = [&](int id) -> asio::awaitable<void> {
        auto guard = co_await mutex.scoped_lock();
        {
            std::lock_guard l(log_mu);
            log.push_back("in " + std::to_string(id));
            most_inside = std::max(most_inside, ++inside);
        }
        // Hold the lock across a suspension.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
        std::lock_guard l(log_mu);
        // Counted down while `guard` is still held, as it is destroyed last, so the next holder
        // never finds this one still counted.
        --inside;
        log.push_back("out " + std::to_string(id));
    };
    for (int i = 0; i < workers; ++i) asio::co_spawn(io, worker(i), asio::detached);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();
}

TEST(AsyncMutex, OneHolderAtATimeAcrossWaits) {
    std::vector<std::string> log;
    int most_inside = 0;
    run_workers(4, 40, log, most_inside);
    EXPECT_EQ(most_inside, 1);
    // Two entries for each of the 40 workers; one left waiting for ever would make it fewer.
    EXPECT_EQ(log.size(), 80u);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    // On one thread the workers arrive in the order they were started.
    std::vector<std::string> log;
    int most_inside = 0;
    run_workers(1, 5, log, most_inside);
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        expected.push_back("in " + std::to_string(i));
        expected.push_back("out " + std::to_string(i));
    }
    EXPECT_EQ(log, expected);
}

TEST(AsyncMutex, TryLockAndHandOver) {
    AsyncMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock());
    asio::io_context io;
    bool got = false;
    mutex.async_lock(asio::bind_executor(io, [&] { got = true; }));
    io.poll();
    EXPECT_FALSE(got);
    // Unlocking hands the lock to the waiter: it stays taken.
    mutex.unlock();
    // A poll that runs out of work stops the context, and a stopped context runs no handlers until
    // restarted.
    io.restart();
    io.poll();
    EXPECT_TRUE(got);
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace tsr
