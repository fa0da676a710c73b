/*
 * Takes entries from the capture queue one at a time and turns them into uplink items, by way of a
 * segmenter or a gate. next serves pending_ first and only then takes another entry, which handle
 * either answers with an item directly or expands into several through append. Because handle runs
 * only when pending_ is empty, an item it returns directly cannot overtake earlier ones. The
 * turn's state (held start, speech times, turn number) lives between calls, and
 * discard_queued_capture clears it for a new connection, except for the turn number, which keeps
 * counting.
 */
#include "client/translator/capture_pump.hpp"

#include "common/overloaded.hpp"

namespace tsr {

namespace {

// A negative duration gives 0 instead of wrapping to a huge unsigned value; fractions are cut, so
// 1.9 ms counts as 1.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// A null span map is replaced by a private one, because handle_audio stores into it without
// checking in continuous mode.
CapturePump::CapturePump(std::shared_ptr<CaptureQueue> queue, SessionClock clock, CableSegmenter segmenter,
                         bool continuous_microphone, std::shared_ptr<SpeechSpanMap> spans, const platform::Clock& now)
    : queue_(std::move(queue)),
      clock_(clock),
      now_(now),
      segmenter_(std::move(segmenter)),
      spans_(spans ? std::move(spans) : std::make_shared<SpeechSpanMap>()),
      continuous_(continuous_microphone) {}

// Leaves both the segmenter and the gate empty. Until configure_me_gate is called, audio chunks
// form no items, though markers still do.
CapturePump::CapturePump(std::shared_ptr<CaptureQueue> queue, SessionClock clock, const platform::Clock& now)
    : queue_(std::move(queue)), clock_(clock), now_(now) {}

void CapturePump::configure_me_gate(std::chrono::milliseconds pre_roll, std::uint64_t min_voiced_bytes,
                                    std::uint32_t rms_threshold) {
    gate_.emplace(pre_roll, min_voiced_bytes, rms_threshold);
}

void CapturePump::append(UplinkItem item, Instant queued_at) { pending_.emplace_back(std::move(item), queued_at); }

std::optional<UplinkItem> CapturePump::next(std::chrono::milliseconds wait) {
    // Fixed once, so entries that form no item do not extend the wait.
    const auto deadline = now_.steady_now() + wait;
    while (true) {
        // With Opus segments lost audio cannot be sent on; in push-to-talk
        // mode that only matters inside a turn.
        if (uses_opus_segments && queue_->take_overflowed()) {
            if (!gate_ || in_turn()) return uplink::VoiceDetectionFailed{};
            gate_->reset();
        }
        if (!pending_.empty()) {
            auto [item, queued_at] = std::move(pending_.front());
            pending_.pop_front();
            // The high-water mark measures from the instant given to append, which for a held
            // start is when its releasing chunk was queued.
            max_pending_wait_ms = std::max(max_pending_wait_ms, whole_ms(now_.steady_now() - queued_at));
            return std::move(item);
        }
        std::optional<CaptureChunk> entry;
        if (queue_->take_evicted()) {
            // An eviction is handled as a gap before the next queue entry is taken, so the
            // segmenter or gate hears of the loss before it sees later audio.
            entry = chunk::Discontinuity{now_.steady_now()};
        } else {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_.steady_now());
            // With no time left the queue is still tried, so a wait of 0 works through entries
            // that form no item until one does or the queue is empty.
            entry = left.count() > 0 ? queue_->pop_wait(left) : queue_->try_pop();
            if (!entry) {
                if (now_.steady_now() >= deadline) return std::nullopt;
                continue;
            }
        }
        // An empty result may still mean that items were appended to pending_; the next pass of
        // the loop hands them out.
        if (auto item = handle(std::move(*entry))) return item;
    }
}

std::optional<UplinkItem> CapturePump::handle(CaptureChunk entry) {
    return std::visit(
        Overloaded{
            [&](chunk::Discontinuity&) -> std::optional<UplinkItem> {
                // In continuous mode the next audio piece then opens a new turn instead of joining
                // the interrupted one.
                speech_open_ = false;
                if (gate_) {
                    // An Opus segment cannot span a gap inside a turn; between
                    // turns the gate just starts over.
                    if (uses_opus_segments && in_turn()) return uplink::VoiceDetectionFailed{};
                    if (uses_opus_segments) gate_->reset();
                    return std::nullopt;
                }
                // The segmenter resets on every gap, but Clear is sent only if a confirmed segment
                // was open, since an unconfirmed one has sent no audio.
                if (segmenter_ && segmenter_->reset()) return uplink::Clear{};
                return std::nullopt;
            },
            [&](chunk::PttStart& s) -> std::optional<UplinkItem> {
                speech_start_.reset();
                uplink::SpeechStarted start{s.generation, s.started_at_ms};
                if (!gate_) return start;
                gate_->reset();
                // The start is held until the gate releases audio, so a silent turn is never
                // announced. A second start before that replaces the first.
                held_start_ = start;
                return std::nullopt;
            },
            [&](chunk::Audio& a) { return handle_audio(a); },
            [&](chunk::PttEnd& e) -> std::optional<UplinkItem> {
                held_start_.reset();
                if (gate_) {
                    // Read before the reset, which starts the gate over and would lose the answer.
                    bool was_open = gate_->open();
                    gate_->reset();
                    if (!was_open) return uplink::NoAudio{e.generation};
                }
                // Taking the start out keeps a repeated end marker from reporting the same timing
                // again.
                auto start = std::exchange(speech_start_, std::nullopt);
                if (!start) return uplink::PttCommit{e.generation};
                // The service gets the timing before the commit.
                append(uplink::PttCommit{e.generation}, now_.steady_now());
                return uplink::TurnTiming{e.generation, clock_.ms(*start), clock_.ms(speech_end_.value_or(*start))};
            },
            [&](chunk::CaptureFailed&) -> std::optional<UplinkItem> { return uplink::CaptureFailed{}; },
        },
        entry);
}

std::optional<UplinkItem> CapturePump::handle_audio(chunk::Audio& audio) {
    const Instant now = now_.steady_now();
    last_captured_at_ = audio.captured_at;
    max_queue_wait_ms = std::max(max_queue_wait_ms, whole_ms(now - audio.queued_at));
    if (segmenter_) {
        auto events = segmenter_->process(audio.bytes, audio.captured_at);
        if (!events) return uplink::VoiceDetectionFailed{};
        for (auto& ev : *events) {
            std::visit(Overloaded{
                           [&](segment::Audio& a) {
                               // The first piece of a segment opens the turn. Its span begins with
                               // zero length at the first voiced frame, and the End event below
                               // replaces it with the real one.
                               if (continuous_ && !speech_open_) {
                                   speech_open_ = true;
                                   ++turn_;
                                   auto at = clock_.ms(a.voiced_start);
                                   spans_->store(turn_, {at, at, segmenter_->reset_generation()}, true);
                                   append(uplink::SpeechStarted{turn_, clock_.ms(audio.captured_at)}, now);
                               }
                               append(uplink::Audio{std::move(a.bytes)}, now);
                           },
                           [&](segment::End& e) {
                               if (continuous_) {
                                   // The span covers voiced audio only, while TurnTiming runs from
                                   // origin to end and so includes the pre-roll and the closing
                                   // silence. turn_ is still the turn opened above, as a confirmed
                                   // segment sends audio before its End.
                                   spans_->store(turn_,
                                                 {clock_.ms(e.voiced_start), clock_.ms(e.voiced_end),
                                                  segmenter_->reset_generation()},
                                                 false);
                                   speech_open_ = false;
                                   append(uplink::TurnTiming{turn_, clock_.ms(e.origin), clock_.ms(e.end)}, now);
                                   append(uplink::PttCommit{turn_}, now);
                               } else {
                                   // Without spoken turns, the number is taken only when a segment
                                   // ends, so aborted segments use none up.
                                   ++turn_;
                                   append(uplink::Commit{turn_, clock_.ms(e.origin), clock_.ms(e.end)}, now);
                               }
                           },
                           [&](segment::Abort&) {
                               speech_open_ = false;
                               append(uplink::Clear{}, now);
                           },
                       },
                       ev);
        }
        return std::nullopt;
    }
    if (!gate_) return std::nullopt;
    auto released = gate_->push({std::move(audio.bytes), audio.captured_at});
    if (released.empty()) return std::nullopt;
    // Release can include older pre-roll chunks, so this moves back to the earliest chunk being
    // sent.
    last_captured_at_ = released.front().captured_at;
    if (held_start_) {
        append(*held_start_, audio.queued_at);
        held_start_.reset();
    }
    for (auto& c : released) {
        if (!speech_start_) speech_start_ = c.captured_at;
        // The end is the chunk's capture instant plus its length: 3,200 bytes are 1,600 samples,
        // or 100 ms.
        speech_end_ = c.captured_at + std::chrono::nanoseconds(std::int64_t(c.bytes.size() / 2) * 62'500);
        append(uplink::Audio{std::move(c.bytes)}, now);
    }
    return std::nullopt;
}

std::uint64_t CapturePump::discard_queued_capture(PttCommitTracker* tracker) {
    std::optional<std::uint64_t> highest;
    // Start and end markers both count, since a turn may have only one of them left in the queue.
    auto note = [&](std::uint64_t g) { highest = std::max(highest.value_or(0), g); };
    std::uint64_t audio = 0;
    const auto entries = queue_->take_all();
    for (const auto& entry : entries) {
        if (std::holds_alternative<chunk::Audio>(entry)) ++audio;
        if (auto* s = std::get_if<chunk::PttStart>(&entry)) note(s->generation);
        if (auto* e = std::get_if<chunk::PttEnd>(&entry)) note(e->generation);
    }
    for (const auto& [item, queued_at] : pending_)
        if (std::holds_alternative<uplink::Audio>(item)) ++audio;
    const std::uint64_t dropped = entries.size() + pending_.size();
    if (audio > 0) queue_->count_dropped_audio(audio);
    pending_.clear();
    if (segmenter_) segmenter_->reset();
    if (gate_) gate_->reset();
    held_start_.reset();
    speech_start_.reset();
    speech_end_.reset();
    speech_open_ = false;
    last_captured_at_.reset();
    max_queue_wait_ms = max_pending_wait_ms = 0;
    // Without dropped markers the tracker is left alone, so a turn that had already passed through
    // is not finished here.
    if (highest && tracker) {
        tracker->finish_turn(*highest);
        tracker->raise_latest_finished(*highest);
    }
    return dropped;
}

}  // namespace tsr
