#include <algorithm>

#include "platform/keyboard.hpp"

namespace tsr::platform {

ScriptedKeyboard::ScriptedKeyboard(const Clock& clock) : clock_(clock), start_(clock.steady_now()) {}

ScriptedKeyboard& ScriptedKeyboard::hold(std::uint32_t vk) {
    std::lock_guard g(mu_);
    initial_.set(vk & 0xFF);
    return *this;
}

ScriptedKeyboard& ScriptedKeyboard::add_step(Step step) {
    std::lock_guard g(mu_);
    steps_.push_back(step);
    std::stable_sort(steps_.begin(), steps_.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    return *this;
}

ScriptedKeyboard& ScriptedKeyboard::press(std::chrono::milliseconds at, std::uint32_t vk) {
    return add_step({at, vk & 0xFF, true});
}

ScriptedKeyboard& ScriptedKeyboard::release(std::chrono::milliseconds at, std::uint32_t vk) {
    return add_step({at, vk & 0xFF, false});
}

ScriptedKeyboard& ScriptedKeyboard::tap(std::chrono::milliseconds at, std::uint32_t vk,
                                        std::chrono::milliseconds length) {
    press(at, vk);
    return release(at + length, vk);
}

KeySnapshot ScriptedKeyboard::poll() {
    auto elapsed = clock_.steady_now() - start_;
    std::lock_guard g(mu_);
    ++polls_;
    KeySnapshot s = initial_;
    for (const auto& step : steps_) {
        if (step.at > elapsed) break;
        s.set(step.vk, step.down);
    }
    return s;
}

KeySnapshot ScriptedKeyboard::poll_with_taps() {
    KeySnapshot s = poll();
    const auto elapsed = clock_.steady_now() - start_;
    std::lock_guard g(mu_);
    for (const auto& step : steps_)
        if (step.down && step.at > taps_seen_until_ && step.at <= elapsed) s.set(step.vk);
    taps_seen_until_ = elapsed;
    return s;
}

std::size_t ScriptedKeyboard::poll_count() const {
    std::lock_guard g(mu_);
    return polls_;
}

}  // namespace tsr::platform
