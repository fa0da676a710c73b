/*
 * Turns queued uplink items into WebSocket messages and keeps the push-to-talk bookkeeping that
 * one of them needs. A key release is recorded under its generation, and when that turn's commit
 * is encoded the tracker supplies the time spent since then. The release map is guarded by a
 * mutex, while the three counters are atomics that can be read without it.
 */
#include "client/translator/uplink_item.hpp"

#include "common/json.hpp"
#include "common/overloaded.hpp"

namespace tsr {

// fetch_add returns the value before the addition, hence the + 1: from 0 the first caller gets 1.
// The lock covers the map alone, so clearing and counting are two steps and not one atomic change.
std::uint64_t PttCommitTracker::next_generation() {
    {
        std::lock_guard lock(mu_);
        release_instants_.clear();
    }
    return generation_.fetch_add(1) + 1;
}

// A second release for the same generation overwrites the first instant.
void PttCommitTracker::record_release(std::uint64_t generation, Instant released_at) {
    std::lock_guard lock(mu_);
    release_instants_[generation] = released_at;
}

std::optional<std::int64_t> PttCommitTracker::commit_queue_ms(std::uint64_t generation, Instant now) const {
    std::lock_guard lock(mu_);
    auto it = release_instants_.find(generation);
    if (it == release_instants_.end()) return std::nullopt;
    // Keeps the result from going negative when the release is stamped later than the caller's
    // time.
    if (now <= it->second) return 0;
    // A steady-clock difference always fits in i64 milliseconds.
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second).count();
}

// Erasing a generation that has no entry does nothing, so this may be called for a turn without a
// recorded release.
void PttCommitTracker::finish_turn(std::uint64_t generation) {
    std::lock_guard lock(mu_);
    release_instants_.erase(generation);
}

// Moves the cell up to value but never down, even with several threads raising it. A failed
// exchange reloads seen, so the loop ends as soon as another thread has stored something at least
// as large: raising to 5 while another thread stores 7 leaves 7.
void PttCommitTracker::raise(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
    std::uint64_t seen = cell.load();
    while (seen < value && !cell.compare_exchange_weak(seen, value)) {
    }
}

namespace {

// json keeps its members in std::map order, which is byte order: dump()
// gives the compact sorted form the service expects.
UplinkMessage text(const json& message) { return {UplinkMessage::Kind::Text, message.dump()}; }

}  // namespace

UplinkMessage encode_uplink_item(const UplinkItem& item, const PttCommitTracker* tracker,
                                 std::chrono::steady_clock::time_point now) {
    // The generic handler at the end takes the alternatives without a handler of their own: both
    // failures, the clear and the no-audio item. A new alternative added to the variant would also
    // compile and be sent as a clear until it gets its own handler.
    return std::visit(
        Overloaded{
            [](const uplink::Audio& a) {
                // Built from an iterator range, so zero bytes inside the samples do not cut the
                // message short.
                return UplinkMessage{UplinkMessage::Kind::Binary, std::string(a.pcm.begin(), a.pcm.end())};
            },
            [](const uplink::SpeechStarted& s) {
                return text({{"type", "client.speech_started"},
                             {"audio_started_at_ms", s.audio_started_at_ms},
                             {"client_turn_seq", s.client_turn_seq}});
            },
            [](const uplink::TurnTiming& t) {
                return text({{"type", "client.turn_timing"},
                             {"audio_started_at_ms", t.audio_started_at_ms},
                             {"audio_ended_at_ms", t.audio_ended_at_ms},
                             {"client_turn_seq", t.client_turn_seq}});
            },
            [](const uplink::Commit& c) {
                return text({{"type", "input_audio_buffer.commit"},
                             {"audio_started_at_ms", c.audio_started_at_ms},
                             {"audio_ended_at_ms", c.audio_ended_at_ms},
                             {"client_turn_seq", c.client_turn_seq}});
            },
            [&](const uplink::PttCommit& p) {
                json message = {{"type", "client.ptt_commit"}, {"client_turn_seq", p.client_turn_seq}};
                if (tracker) {
                    // The turn number doubles as the tracker's generation, so both must come from
                    // the same count. Without a recorded release the member is left out, which
                    // keeps "unknown" apart from a real 0.
                    if (auto ms = tracker->commit_queue_ms(p.client_turn_seq, now)) {
                        message["client_commit_queue_ms"] = *ms;
                    }
                }
                return text(message);
            },
            [](const auto&) { return UplinkMessage{UplinkMessage::Kind::Text, std::string(kClearMessage)}; },
        },
        item);
}

}  // namespace tsr
