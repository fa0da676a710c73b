#pragma once
// What a channel's capture pump hands to its uplink task, and how one item
// becomes one WebSocket message on the raw-frame protocol. Times are
// milliseconds on the session clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tsr {

namespace uplink {
struct VoiceDetectionFailed {};
struct CaptureFailed {};
struct Clear {};
struct SpeechStarted {
    std::uint64_t client_turn_seq = 0;
    std::int64_t audio_started_at_ms = 0;
};
struct TurnTiming {
    std::uint64_t client_turn_seq = 0;
    std::int64_t audio_started_at_ms = 0;
    std::int64_t audio_ended_at_ms = 0;
};
struct Audio {
    std::vector<std::uint8_t> pcm;  // 16 kHz mono i16 little-endian
};
struct Commit {
    std::uint64_t client_turn_seq = 0;
    std::int64_t audio_started_at_ms = 0;
    std::int64_t audio_ended_at_ms = 0;
};
struct PttCommit {
    std::uint64_t client_turn_seq = 0;
};
struct NoAudio {
    std::uint64_t client_turn_seq = 0;
};
}  // namespace uplink

using UplinkItem = std::variant<uplink::VoiceDetectionFailed, uplink::CaptureFailed, uplink::Clear,
                                uplink::SpeechStarted, uplink::TurnTiming, uplink::Audio, uplink::Commit,
                                uplink::PttCommit, uplink::NoAudio>;

// One WebSocket data message: text (a JSON control message) or binary.
struct UplinkMessage {
    enum class Kind { Text, Binary };
    Kind kind = Kind::Text;
    std::string data;

    bool operator==(const UplinkMessage&) const = default;
};

// The per-session record of push-to-talk generations, shared by the key
// poller, the uplink task, the service events and the connection loop.
class PttCommitTracker {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    // Clears every release instant, then hands out the next generation (the
    // first is 1).
    std::uint64_t next_generation();
    void record_release(std::uint64_t generation, Instant released_at);
    // Whole milliseconds from the generation's release to `now` (0 when now
    // is earlier); absent without a recorded release. The entry stays.
    std::optional<std::int64_t> commit_queue_ms(std::uint64_t generation, Instant now) const;
    void finish_turn(std::uint64_t generation);

    std::uint64_t generation() const { return generation_.load(); }
    std::uint64_t latest_spoken_generation() const { return latest_spoken_.load(); }
    std::uint64_t latest_finished_generation() const { return latest_finished_.load(); }
    void raise_latest_spoken(std::uint64_t generation) { raise(latest_spoken_, generation); }
    void raise_latest_finished(std::uint64_t generation) { raise(latest_finished_, generation); }

  private:
    static void raise(std::atomic<std::uint64_t>& cell, std::uint64_t value);

    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> latest_spoken_{0};
    std::atomic<std::uint64_t> latest_finished_{0};
    mutable std::mutex mu_;
    std::map<std::uint64_t, Instant> release_instants_;
};

// The clear message without members.
inline constexpr std::string_view kClearMessage = R"({"type":"input_audio_buffer.clear"})";

// Audio → its bytes as a binary message; speech start, turn timing, commit
// and push-to-talk commit → their control message (compact, members sorted
// by byte); anything else → the clear message. A push-to-talk commit carries
// client_commit_queue_ms when the tracker holds the turn's release instant.
UplinkMessage encode_uplink_item(const UplinkItem& item, const PttCommitTracker* tracker,
                                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tsr
