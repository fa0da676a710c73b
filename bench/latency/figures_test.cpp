// The latency bench's arithmetic on a made-up turn: which message carried
// the marker, what counts as steady, and the spread of a column.
#include "bench/latency/figures.hpp"

#include <gtest/gtest.h>

namespace tsr::bench {
namespace {

constexpr std::int64_t kMarker = 5'000'000'000;  // the marker's capture instant
constexpr std::int64_t kSample = 62'500;          // ns per sample at 16 kHz

// 100 ms messages from sample 0; those whose last sample is `gate` samples or
// more past the onset leave `delay` ns after it was captured, the ones
// before leave together when the gate opens.
json pcm_timing(std::int64_t onset, std::int64_t gate_open_at, std::int64_t delay, int messages = 10) {
    json frames = json::array();
    for (int k = 0; k < messages; ++k) {
        const std::int64_t first = 1600 * k, last = first + 1599;
        const std::int64_t captured = kMarker + (last - onset) * kSample;
        frames.push_back({std::max(gate_open_at, captured + delay), first, 1600});
    }
    return json{{"frames", frames},
                {"onset", onset},
                {"started_at", gate_open_at - 1'000'000},
                {"commit_at", kMarker + 1'300'000'000 + 12'000'000},
                {"text_done_sent", kMarker + 1'600'000'000},
                {"speech_sent", {kMarker + 1'601'000'000, kMarker + 1'601'200'000}}};
}

TEST(LatencyFigures, ATurnGivesEachFigureFromItsOwnInstants) {
    const std::int64_t gate = kMarker + 130'000'000;
    TurnSeen seen{kMarker, kMarker + 1'300'000'000, kMarker + 1'641'000'000, kMarker + 1'603'000'000, true};
    const TurnFigures f = turn_figures(seen, pcm_timing(1281, gate, 2'000'000));
    ASSERT_TRUE(f.first_sample_ms);
    EXPECT_DOUBLE_EQ(*f.first_sample_ms, 130.0) << "the marker's message left with the gate";
    // The gate opened on message 1, which ends at sample 3200.
    ASSERT_TRUE(f.beyond_gate_ms);
    EXPECT_NEAR(*f.beyond_gate_ms, 130.0 - (3200 - 1281) * 0.0625, 1e-9);
    // Messages 0..3 end less than 350 ms past the onset; 4..9 are steady.
    ASSERT_EQ(f.steady_ms.size(), 6u);
    for (double d : f.steady_ms) EXPECT_NEAR(d, 2.0, 1e-9);
    EXPECT_DOUBLE_EQ(*f.release_ms, 12.0);
    EXPECT_DOUBLE_EQ(*f.downlink_ms, 40.0) << "from the first speech frame";
    EXPECT_DOUBLE_EQ(*f.overlay_ms, 3.0);
    EXPECT_DOUBLE_EQ(*f.start_to_audio_ms, 1.0);
}

TEST(LatencyFigures, EdgesOfAMessageAndMissingSightings) {
    // An onset on a message's first sample belongs to that message, not the one before.
    const std::int64_t gate = kMarker + 100'000'000;
    TurnSeen seen{kMarker, kMarker + 1'300'000'000, std::nullopt, kMarker + 1'700'000'000, false};
    json timing = pcm_timing(1600, gate, 0);
    timing["frames"][0][0] = gate - 50'000'000;
    TurnFigures f = turn_figures(seen, timing);
    ASSERT_TRUE(f.first_sample_ms);
    EXPECT_DOUBLE_EQ(*f.first_sample_ms, 100.0);
    EXPECT_FALSE(f.downlink_ms) << "no answer heard";
    EXPECT_FALSE(f.overlay_ms) << "a change right after another is not the subtitle's";

    timing["onset"] = nullptr;  // no marker reached the service
    f = turn_figures(seen, timing);
    EXPECT_FALSE(f.first_sample_ms);
    EXPECT_FALSE(f.beyond_gate_ms);
    EXPECT_TRUE(f.steady_ms.empty());
}

TEST(LatencyFigures, SpreadIsMedianAndNinetiethPercentile) {
    const Spread s = spread({10, 1, 9, 2, 8, 3, 7, 4, 6, 5});
    EXPECT_EQ(s.n, 10u);
    EXPECT_DOUBLE_EQ(s.median, 5.5);
    EXPECT_NEAR(s.p90, 9.1, 1e-9);
    EXPECT_EQ(spread_text(s), "5.5 / 9.1");
    EXPECT_EQ(spread_text(spread({})), "n/a");
}

}  // namespace
}  // namespace tsr::bench
