#include "platform/clock.hpp"

namespace tsr::platform {

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tsr::platform
