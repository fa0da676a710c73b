/*
 * Suspends coroutines on steady timers, either the caller's, with the wait converted by a clock,
 * or a private one in real time. The timer's error is dropped, so a return does not tell an
 * expired wait from a cancelled one.
 */
#include "common/wait_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tsr {

const WaitClock& real_wait_clock() {
    static const WaitClock clock;
    return clock;
}

boost::asio::awaitable<void> sleep_on(boost::asio::steady_timer& timer, const WaitClock& clock,
                                      WaitClock::duration d) {
    // Setting the expiry cancels any wait still pending on `timer`, so it serves one sleeper at a
    // time.
    timer.expires_after(clock.real_duration(d));
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<void> sleep_until(WaitClock::time_point t) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(t);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<void> sleep_for(WaitClock::duration d) {
    co_await sleep_until(std::chrono::steady_clock::now() + d);
}

}  // namespace tsr
