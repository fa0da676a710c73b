#pragma once
// The latency figures of one push-to-talk turn, from what the bench saw
// (the marker's instant in the microphone, the key release, the answer's
// first sample on the game's microphone, the overlay's change) and the
// stand-in's timing record of the turn; and the table of many turns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tsr::bench {

struct TurnSeen {
    std::int64_t marker_in_mic = 0;  // capture instant of the marker's first sample
    std::int64_t released = 0;       // the key release, taken by the X server
    std::optional<std::int64_t> answer_on_sink;
    std::optional<std::int64_t> overlay_changed;
    bool overlay_quiet_before = false;
};

struct TurnFigures {
    std::optional<double> first_sample_ms;
    // The first sample's figure less the gate's own wait: from the marker's
    // first sample to the end of the audio the gate opened on, which the
    // marker's place in the client's 100 ms chunks decides.
    std::optional<double> beyond_gate_ms;
    std::vector<double> steady_ms;  // one per audio message past the gate's release
    std::optional<double> release_ms;
    std::optional<double> downlink_ms;
    std::optional<double> overlay_ms;
    // The speech start's arrival to the first audio's: a send held back shows here.
    std::optional<double> start_to_audio_ms;
};

// `timing` is the turn's "timing" object; audio is 16 kHz at the service.
TurnFigures turn_figures(const TurnSeen& seen, const json& timing);

struct Spread {
    std::size_t n = 0;
    double median = 0, p90 = 0;
};
// Median and 90th percentile (linear between ranks); n 0 for no values.
Spread spread(std::vector<double> values);
std::string spread_text(const Spread& s);

// Figures of many turns, per protocol.
struct FigureColumns {
    std::vector<double> first_sample, beyond_gate, steady, release, downlink, overlay, start_to_audio;
    void add(const TurnFigures& t);
};

// The markdown table: one column per protocol, and the floors beside them.
std::string figure_table(const FigureColumns& pcm, const FigureColumns& opus, const Spread& sink_floor);

}  // namespace tsr::bench
