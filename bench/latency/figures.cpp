/*
 * Turns the instants seen in one turn into millisecond figures and boils many turns down to a
 * markdown table. Data runs one way: turn_figures fills a TurnFigures, FigureColumns::add appends
 * it to one protocol's columns, and figure_table reduces each column it shows through spread and
 * spread_text. An instant that is missing leaves its figure empty and adds nothing to the column,
 * so the sample counts in a table can differ from row to row.
 */
#include "bench/latency/figures.hpp"

#include <algorithm>
#include <cstdio>

namespace tsr::bench {

namespace {

// 62,500 ns, so a message of 1600 samples spans 100 ms.
constexpr double kNsPerSample = 1e9 / 16000;
// Audio messages whose last sample is this far past the marker's first left
// the client as they were captured: the gate released everything before.
constexpr std::int64_t kPastGateSamples = 16000 * 350 / 1000;
// Messages that arrive within this of the marker's left with it when the
// gate opened; the next chunk comes 100 ms later.
constexpr std::int64_t kBurstNs = 50'000'000;

double ms(std::int64_t ns) { return double(ns) / 1e6; }

// Callers pass a null json for a missing key, so an absent or non-integer field costs only the
// figures that depend on it.
std::optional<std::int64_t> instant(const json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    return v.get<std::int64_t>();
}

}  // namespace

TurnFigures turn_figures(const TurnSeen& seen, const json& timing) {
    TurnFigures f;
    const auto onset = instant(timing.value("onset", json()));
    if (onset && timing.contains("frames")) {
        std::optional<std::int64_t> marker_at, burst_end;
        for (const auto& frame : timing["frames"]) {
            if (!frame.is_array() || frame.size() != 3) continue;
            const auto at = frame[0].get<std::int64_t>(), first = frame[1].get<std::int64_t>(),
                       count = frame[2].get<std::int64_t>();
            if (count <= 0) continue;
            // The range is half-open: with 1600-sample messages an onset of 1600 belongs to the
            // message starting there, not to the one holding 0 to 1599. Only the first match sets
            // the figure.
            if (!f.first_sample_ms && first <= *onset && *onset < first + count) {
                f.first_sample_ms = ms(at - seen.marker_in_mic);
                marker_at = at;
            }
            // The marker's own message qualifies with a difference of zero, and each later one
            // inside the window moves the end further on.
            if (marker_at && at - *marker_at < kBurstNs) burst_end = first + count;
            // The sample's own capture instant, counted from the marker's.
            const std::int64_t last = first + count - 1;
            if (last - *onset < kPastGateSamples) continue;
            // Dating the last sample takes the message's own fill out of the delay. With the onset
            // at 1281, a message ending at sample 7999 was complete 6718 samples, or 419.875 ms,
            // after the marker.
            const auto captured = seen.marker_in_mic + std::int64_t(double(last - *onset) * kNsPerSample);
            f.steady_ms.push_back(ms(at - captured));
        }
        // A burst end implies a marker message, so first_sample_ms is set here. For an arrival at
        // 130 ms, an onset at 1281 and a burst ending at 3200, the wait is 1919 samples or
        // 119.9375 ms, leaving 10.0625 ms.
        if (burst_end)
            f.beyond_gate_ms = *f.first_sample_ms - double(*burst_end - *onset) * kNsPerSample / 1e6;
    }
    // Uses the first message on record whether or not it holds the marker, so this figure needs no
    // onset.
    if (auto started = instant(timing.value("started_at", json()));
        started && timing.contains("frames") && !timing["frames"].empty())
        f.start_to_audio_ms = ms(timing["frames"][0][0].get<std::int64_t>() - *started);
    if (auto commit = instant(timing.value("commit_at", json()))) f.release_ms = ms(*commit - seen.released);
    const json& speech = timing.value("speech_sent", json::array());
    if (seen.answer_on_sink && speech.is_array() && !speech.empty())
        f.downlink_ms = ms(*seen.answer_on_sink - speech[0].get<std::int64_t>());
    if (auto sent = instant(timing.value("text_done_sent", json()));
        sent && seen.overlay_changed && seen.overlay_quiet_before)
        f.overlay_ms = ms(*seen.overlay_changed - *sent);
    return f;
}

// Takes its own copy because the ranks need sorted values and the caller's column must keep its
// order.
Spread spread(std::vector<double> values) {
    Spread s;
    s.n = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // For the values 1 to 10, q 0.9 gives position 8.1, so the result lies a tenth of the way from
    // 9 to 10: 9.1. The clamp on the upper rank keeps a single value from reading past the end.
    auto at = [&](double q) {
        const double pos = q * double(values.size() - 1);
        const auto lo = std::size_t(pos);
        const std::size_t hi = std::min(lo + 1, values.size() - 1);
        return values[lo] + (values[hi] - values[lo]) * (pos - double(lo));
    };
    s.median = at(0.5);
    s.p90 = at(0.9);
    return s;
}

std::string spread_text(const Spread& s) {
    if (s.n == 0) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f / %.1f", s.median, s.p90);
    return buf;
}

void FigureColumns::add(const TurnFigures& t) {
    if (t.first_sample_ms) first_sample.push_back(*t.first_sample_ms);
    if (t.beyond_gate_ms) beyond_gate.push_back(*t.beyond_gate_ms);
    // Steady delays are pooled over all turns, so this column's n counts messages rather than
    // turns.
    steady.insert(steady.end(), t.steady_ms.begin(), t.steady_ms.end());
    if (t.release_ms) release.push_back(*t.release_ms);
    if (t.downlink_ms) downlink.push_back(*t.downlink_ms);
    if (t.overlay_ms) overlay.push_back(*t.overlay_ms);
    if (t.start_to_audio_ms) start_to_audio.push_back(*t.start_to_audio_ms);
}

std::string figure_table(const FigureColumns& pcm, const FigureColumns& opus, const Spread& sink_floor) {
    struct Row {
        const char* name;
        // A pointer to member lets one row pick the same column out of both protocols' sets.
        const std::vector<double> FigureColumns::*values;
        std::string floor;
    };
    const Row rows[] = {
        {"first sample of a turn: in the microphone source → at the service", &FigureColumns::first_sample,
         "voice gate ≈ 100 + the rest of its 100 ms chunk"},
        {"the same, beyond the gate's own wait for its chunk", &FigureColumns::beyond_gate, "—"},
        {"steady state, beyond the chunk's own fill", &FigureColumns::steady, "—"},
        {"key release → end-of-turn message", &FigureColumns::release, "20 ms key poll"},
        {"first speech frame sent → first sample on the game-microphone sink", &FigureColumns::downlink,
         "PulseAudio with a 20 ms buffer: " + spread_text(sink_floor)},
        {"final subtitle sent → overlay pixels change", &FigureColumns::overlay, "—"},
    };
    std::string out = "| figure (ms, median / 90th percentile) | raw PCM | Opus | floor beside it |\n|---|---|---|---|\n";
    for (const Row& r : rows) {
        const Spread a = spread(pcm.*r.values), b = spread(opus.*r.values);
        out += std::string("| ") + r.name + " | " + spread_text(a) + " (n " + std::to_string(a.n) + ") | " +
               spread_text(b) + " (n " + std::to_string(b.n) + ") | " + r.floor + " |\n";
    }
    return out;
}

}  // namespace tsr::bench
