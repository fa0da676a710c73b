/*
 * Collects closing steps under a mutex and runs them before leaving through _Exit, which skips
 * atexit handlers and static destructors.
 */
#include "common/process_end.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tsr {

namespace {

struct EndSteps {
    std::mutex mu;
    std::vector<std::function<void()>> steps;
};

EndSteps& end_steps() {
    static EndSteps s;
    return s;
}

}  // namespace

void on_process_end(std::function<void()> step) {
    auto& s = end_steps();
    std::lock_guard lock(s.mu);
    s.steps.push_back(std::move(step));
}

void end_process(ExitCode code) {
    std::vector<std::function<void()>> steps;
    {
        auto& s = end_steps();
        std::lock_guard lock(s.mu);
        // Emptied under the lock and run outside it, so a step may call on_process_end without
        // deadlock and none runs twice.
        steps.swap(s.steps);
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
    std::fflush(nullptr);
    std::_Exit(static_cast<int>(code));
}

}  // namespace tsr
