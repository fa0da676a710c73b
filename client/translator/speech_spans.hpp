#pragma once
// The continuous microphone's turns by number: the capture pump stores each
// turn's spoken span, the subtitles of that turn take it for the overlay.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "common/subtitle_protocol.hpp"

namespace tsr {

struct SpeechSpanMap {
    static constexpr std::size_t kMaxSpans = 1024;

    std::mutex mu;
    std::map<std::uint64_t, SpeechSpan> spans;

    // With `prune`, the lowest turns go while more than kMaxSpans are kept.
    void store(std::uint64_t turn, SpeechSpan span, bool prune) {
        std::lock_guard lock(mu);
        spans[turn] = span;
        while (prune && spans.size() > kMaxSpans) spans.erase(spans.begin());
    }
    std::optional<SpeechSpan> find(std::uint64_t turn) {
        std::lock_guard lock(mu);
        auto it = spans.find(turn);
        if (it == spans.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return spans.size();
    }
};

}  // namespace tsr
