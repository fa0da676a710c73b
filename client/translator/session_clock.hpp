#pragma once
// Times sent to the service are Unix milliseconds on one clock per session:
// a wall-clock reading taken together with a steady instant, so that later
// steady instants map to milliseconds without the wall clock's jumps.
#include <chrono>
#include <cstdint>

namespace tsr {

struct SessionClock {
    std::int64_t unix_ms = 0;
    std::chrono::steady_clock::time_point instant{};

    // Whole milliseconds (truncated toward the clock's instant) added to
    // unix_ms, saturating at the limits of i64.
    std::int64_t ms(std::chrono::steady_clock::time_point t) const;
};

}  // namespace tsr
