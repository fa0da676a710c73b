#pragma once
// How long a render stream's play-out queue is: it starts short, lengthens by
// half on trouble (an under-run, or a refill so late the queue had nearly run
// dry), and after a stretch without trouble shortens by a step again, so a
// stall while the session sets itself up does not cost the rest of it. A
// length that trouble follows after a shortening back to it is not tried
// again: each length gets one more chance, and a loaded machine settles on
// the shortest one it can keep.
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
    static constexpr std::chrono::seconds kSteady{10};

    std::chrono::microseconds length() const { return length_; }
    // The shortest length still to be tried.
    std::chrono::microseconds floor() const { return floor_; }

    // Trouble at `now`: the longer queue to ask for, or none at the longest.
    std::optional<std::chrono::microseconds> lengthen(Clock::time_point now) {
        if (length_ >= kLongest) return std::nullopt;
        const auto longer = std::min(length_ * 3 / 2, kLongest);
        if (shortened_last_) floor_ = std::max(floor_, longer);
        shortened_last_ = false;
        return change(longer, now);
    }

    // A refill on time at `now`: the shorter queue to ask for once the queue
    // has played long enough without trouble. The first call starts the clock.
    std::optional<std::chrono::microseconds> shorten_if_steady(Clock::time_point now) {
        if (!changed_at_) changed_at_ = now;
        const auto shorter = std::max(length_ * 2 / 3, floor_);
        if (shorter >= length_ || now - *changed_at_ < kSteady) return std::nullopt;
        shortened_last_ = true;
        return change(shorter, now);
    }

  private:
    std::chrono::microseconds change(std::chrono::microseconds to, Clock::time_point now) {
        length_ = to;
        changed_at_ = now;
        return to;
    }

    std::chrono::microseconds length_ = kShortest;
    std::chrono::microseconds floor_ = kShortest;
    std::optional<Clock::time_point> changed_at_;
    bool shortened_last_ = false;
};

}  // namespace tsr::platform::audio
