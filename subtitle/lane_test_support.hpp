#pragma once
// Instants and events shared by the lane tests.
#include <chrono>
#include <optional>
#include <string>

#include "subtitle/subtitle_queue.hpp"

namespace tsr::lane_testing {

inline const Instant T0 = Instant{} + std::chrono::hours(1);

inline SubtitleEvent lane_event(std::string kind, std::string source, std::optional<std::string> turn,
                                std::optional<std::uint64_t> seq, std::string zh, std::string en = "") {
    SubtitleEvent e;
    e.kind = std::move(kind);
    e.source = std::move(source);
    e.turn_id = std::move(turn);
    e.client_turn_seq = seq;
    e.zh = std::move(zh);
    e.en = std::move(en);
    return e;
}

}  // namespace tsr::lane_testing
