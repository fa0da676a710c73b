#pragma once
// Injectable time source: code that waits, times out or stamps takes a Clock
// so tests can run on a manual one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace tsr::platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Wall-clock time (for stamps and expiry checks).
    virtual std::chrono::system_clock::time_point system_now() const = 0;
    // Monotonic time (for intervals and time-outs).
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Blocks the calling thread for `d` of this clock's monotonic time.
    virtual void sleep_for(std::chrono::steady_clock::duration d) const = 0;
};

class SystemClock final : public Clock {
  public:
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::steady_clock::duration d) const override;
};

// The process's real clock.
const Clock& system_clock();

// A clock that moves only when told to. A thread sleeping on it wakes when
// `advance` reaches its deadline, and `advance` returns only once every
// sleeper it made due has woken; so right after an advance, what is still
// asleep has not reached its time, and a test can tell that nothing more
// happened without waiting in real time.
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
        std::unique_lock lock(mu_);
        system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
        moved_.notify_all();
        woke_.wait(lock, [&] { return deadlines_.empty() || *deadlines_.begin() > steady_.load(); });
    }
    void set_system(std::chrono::system_clock::time_point t) { system_ = t.time_since_epoch().count(); }
    // Blocks until an advance reaches `d` from now.
    void sleep_for(std::chrono::steady_clock::duration d) const override;
    // How many threads sleep on the clock now.
    std::size_t sleepers() const;

  private:
    std::atomic<std::int64_t> system_;
    std::atomic<std::int64_t> steady_{0};
    mutable std::mutex mu_;
    mutable std::condition_variable moved_, woke_;
    mutable std::multiset<std::int64_t> deadlines_;
};

// Seconds and milliseconds since the Unix epoch, 0 for times before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

}  // namespace tsr::platform
