#pragma once
// Waiting in tests: poll a condition until it holds. The limit only ends a
// test that would otherwise hang, so it is generous: the suite also runs on
// two loaded cores, where a start-up can take many seconds.
#include <chrono>
#include <thread>

namespace tsr::testing {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// `every` spaces out a costly check (one that asks a server, say).
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace tsr::testing
