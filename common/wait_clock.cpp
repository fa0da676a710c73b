#include "common/wait_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tsr {

const WaitClock& real_wait_clock() {
    static const WaitClock clock;
    return clock;
}

boost::asio::awaitable<void> sleep_on(boost::asio::steady_timer& timer, const WaitClock& clock,
                                      WaitClock::duration d) {
    timer.expires_after(clock.real_duration(d));
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace tsr
