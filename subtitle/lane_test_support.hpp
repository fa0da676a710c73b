/*
 * Gives lane tests a fixed start time, a one-call event builder and a setter that leaves both
 * lanes showing text, all without reading a clock.
 */
#pragma once
// Instants and events shared by the lane tests.
#include <chrono>
#include <optional>
#include <string>

#include "subtitle/subtitle_live.hpp"
#include "subtitle/subtitle_queue.hpp"

namespace tsr::lane_testing {

// One hour past a default Instant, so a test can step back by less than that and still be later
// than Instant{}.
inline const Instant T0 = Instant{} + std::chrono::hours(1);

// Pass nullopt for an event without a turn or sequence number; fields not set here keep their
// SubtitleEvent defaults.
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

// Both lanes showing a line: the teammates' and the player's own.
inline void show_both_lanes(LaneState& lanes, std::string team_zh, std::string team_en, std::string me_zh,
                            std::string me_en) {
    lanes.team_status = kTeamShowing;
    lanes.team_zh = std::move(team_zh);
    lanes.team_en = std::move(team_en);
    lanes.me_status = kMeShowing;
    lanes.me_zh = std::move(me_zh);
    lanes.me_en = std::move(me_en);
}

}  // namespace tsr::lane_testing
