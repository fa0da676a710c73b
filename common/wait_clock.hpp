#pragma once
// The clock that timed waits of long-lived tasks run on. The real one waits
// as long as asked; a scaled one runs faster than real time, so tests of
// minutes-long back-offs and silences take seconds.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tsr {

class WaitClock {
  public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~WaitClock() = default;
    virtual time_point now() const { return std::chrono::steady_clock::now(); }
    // How long a wait of `d` on this clock lasts in real time.
    virtual duration real_duration(duration d) const { return d; }
};

const WaitClock& real_wait_clock();

// Runs `speed` times faster than real time, counted from its creation.
class ScaledWaitClock final : public WaitClock {
  public:
    explicit ScaledWaitClock(double speed) : speed_(speed), origin_(std::chrono::steady_clock::now()) {}
    time_point now() const override {
        const auto real = std::chrono::steady_clock::now() - origin_;
        return origin_ + std::chrono::duration_cast<duration>(real * speed_);
    }
    duration real_duration(duration d) const override { return std::chrono::duration_cast<duration>(d / speed_); }

  private:
    double speed_;
    time_point origin_;
};

// Waits `d` on `clock` with `timer`; a cancelled wait ends early.
boost::asio::awaitable<void> sleep_on(boost::asio::steady_timer& timer, const WaitClock& clock,
                                      WaitClock::duration d);

// Waits with a timer of its own, in real time; a cancelled wait ends early.
boost::asio::awaitable<void> sleep_for(WaitClock::duration d);
boost::asio::awaitable<void> sleep_until(WaitClock::time_point t);

}  // namespace tsr
