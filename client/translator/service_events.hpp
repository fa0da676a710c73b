#pragma once
// The translation service's text messages on one channel connection: each is
// read, acted on (subtitles and notices to the pages and the overlay, turn
// notices to the speech player and the push-to-talk turns) and answered with
// what it means for the connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/translator/translation_events.hpp"
#include "client/translator/uplink_item.hpp"

namespace tsr {

enum class ServiceEventKind { Ready, Waiting, Nothing, TurnActivity, IdleTimeout, RateLimited, Terminal, Reroute };

struct ServiceEventOutcome {
    ServiceEventKind kind = ServiceEventKind::Nothing;
    std::uint64_t delay_secs = 0;  // for RateLimited
    bool operator==(const ServiceEventOutcome&) const = default;
};

// Queues one trace line for the log writer (tag, text); dropped when full.
using TraceSink = std::function<void(std::string_view tag, std::string_view text)>;

struct ServiceChannel {
    std::string name;  // "cable", "me" or "me_anchor"
    SubtitlePartialTracker* partials = nullptr;  // emits through its context
    std::shared_ptr<OutputPlayer> player;
    std::shared_ptr<PttCommitTracker> turns;  // the microphone's push-to-talk turns
    TraceSink trace;
};

// Batches are followed this many levels down; deeper ones count as nothing.
inline constexpr int kMaxBatchDepth = 8;
// Service text nested deeper than this is refused before a value is built.
inline constexpr std::size_t kMaxServiceJsonDepth = 64;

bool is_terminal_error_code(std::string_view code);

ServiceEventOutcome dispatch_server_text(const ServiceChannel& channel, std::string_view text);

}  // namespace tsr
