#pragma once
// Injectable time source: code that waits, times out or stamps takes a Clock
// so tests can run on a manual one.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tsr::platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Wall-clock time (for stamps and expiry checks).
    virtual std::chrono::system_clock::time_point system_now() const = 0;
    // Monotonic time (for intervals and time-outs).
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class SystemClock final : public Clock {
  public:
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

// The process's real clock.
const Clock& system_clock();

// A clock that moves only when told to.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
        : system_(start.time_since_epoch().count()) {}
    std::chrono::system_clock::time_point system_now() const override {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(system_.load()));
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
    }
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> d) {
        system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
    }
    void set_system(std::chrono::system_clock::time_point t) { system_ = t.time_since_epoch().count(); }

  private:
    std::atomic<std::int64_t> system_;
    std::atomic<std::int64_t> steady_{0};
};

// Seconds and milliseconds since the Unix epoch, 0 for times before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

}  // namespace tsr::platform
