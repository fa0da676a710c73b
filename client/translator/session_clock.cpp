/*
 * Maps a steady instant to Unix milliseconds by adding its distance from the paired instant to
 * unix_ms.
 */
#include "client/translator/session_clock.hpp"

#include <limits>

namespace tsr {

std::int64_t SessionClock::ms(std::chrono::steady_clock::time_point t) const {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (t >= instant) {
        // Subtracting the earlier instant keeps d from being negative, so kMax - d cannot
        // overflow.
        std::int64_t d = duration_cast<milliseconds>(t - instant).count();
        return unix_ms > kMax - d ? kMax : unix_ms + d;
    }
    std::int64_t d = duration_cast<milliseconds>(instant - t).count();
    return unix_ms < kMin + d ? kMin : unix_ms - d;
}

}  // namespace tsr
