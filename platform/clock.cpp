/*
 * Sleepers on the manual clock record a deadline under mu_ and wait on moved_, and each one that
 * leaves signals woke_, on which advance waits until no recorded deadline is due.
 */
#include "platform/clock.hpp"

#include <thread>

namespace tsr::platform {

void SystemClock::sleep_for(std::chrono::steady_clock::duration d) const { std::this_thread::sleep_for(d); }

void ManualClock::sleep_for(std::chrono::steady_clock::duration d) const {
    std::unique_lock lock(mu_);
    const std::int64_t until = steady_.load() + d.count();
    const auto entry = deadlines_.insert(until);
    moved_.wait(lock, [&] { return steady_.load() >= until; });
    // Erasing by iterator drops this sleeper's entry alone; erasing by value would also drop
    // others with the same deadline, and advance could return before they woke.
    deadlines_.erase(entry);
    woke_.notify_all();
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mu_);
    return deadlines_.size();
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    // The cast cuts towards zero: 1999 ms gives 1.
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tsr::platform
