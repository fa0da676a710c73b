#pragma once
// How long a render stream's play-out queue is: it starts short, lengthens by
// half on trouble (an under-run, or a refill so late the queue had nearly run
// dry), and after a stretch without trouble shortens by a step again. A
// shortening that trouble follows makes the next stretch twice as long, so a
// machine that cannot keep the shorter queue soon stops trying it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tsr::platform::audio {

class RenderQueue {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kShortest{20'000};
    static constexpr std::chrono::microseconds kLongest{200'000};
    static constexpr std::chrono::seconds kSteadyFirst{10};
    static constexpr std::chrono::seconds kSteadyLongest{320};

    std::chrono::microseconds length() const { return length_; }
    std::chrono::seconds steady_needed() const { return steady_needed_; }

    // Trouble at `now`: the longer queue to ask for, or none at the longest.
    std::optional<std::chrono::microseconds> lengthen(Clock::time_point now) {
        if (length_ >= kLongest) return std::nullopt;
        if (shortened_last_) steady_needed_ = std::min(steady_needed_ * 2, kSteadyLongest);
        shortened_last_ = false;
        return change(std::min(length_ * 3 / 2, kLongest), now);
    }

    // A refill on time at `now`: the shorter queue to ask for once the queue
    // has played long enough without trouble. The first call starts the clock.
    std::optional<std::chrono::microseconds> shorten_if_steady(Clock::time_point now) {
        if (!changed_at_) changed_at_ = now;
        if (length_ <= kShortest || now - *changed_at_ < steady_needed_) return std::nullopt;
        shortened_last_ = true;
        return change(std::max(length_ * 2 / 3, kShortest), now);
    }

  private:
    std::chrono::microseconds change(std::chrono::microseconds to, Clock::time_point now) {
        length_ = to;
        changed_at_ = now;
        return to;
    }

    std::chrono::microseconds length_ = kShortest;
    std::chrono::seconds steady_needed_ = kSteadyFirst;
    std::optional<Clock::time_point> changed_at_;
    bool shortened_last_ = false;
};

}  // namespace tsr::platform::audio
