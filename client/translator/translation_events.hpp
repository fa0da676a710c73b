#pragma once
// The session's events beyond errors: status, push-to-talk, restored
// connections, and the subtitle pipeline (speech timing, profanity filter,
// Japanese readings, overlay, page) with the per-connection tracker of the
// live partial subtitle; and the cell of connected channels with the status
// line it gives.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/speech_player.hpp"
#include "client/translator/error_event.hpp"
#include "client/translator/speech_spans.hpp"
#include "common/watch.hpp"

namespace vuzudori {
class FuriganaAnalyzer;
}

namespace tsr {

struct SubtitleFilter;

struct ChannelEventContext {
    TranslationEventTarget target;
    std::shared_ptr<SpeechSpanMap> speech_spans;
    std::shared_ptr<vuzudori::FuriganaAnalyzer> readings;  // none: no readings
    std::shared_ptr<SessionEnd> end_session;
    std::shared_ptr<const SubtitleFilter> filter;  // none: nothing is masked
};

void emit_status_event(const TranslationEventTarget& target, bool running, std::string_view state,
                       std::string_view message);
void emit_ptt_event(const TranslationEventTarget& target, std::string_view message,
                    std::optional<std::uint64_t> client_turn_seq = std::nullopt);
void emit_connection_restored(const TranslationEventTarget& target, std::string_view channel);

// A "subtitle" gets masked texts, a "subtitle_partial" is dropped (nullopt),
// other kinds pass unchanged.
std::optional<TranslationEvent> filter_translation_event(TranslationEvent event, const SubtitleFilter* filter);

// The subtitle pipeline for the three subtitle kinds.
void emit_translation_event(const ChannelEventContext& context, TranslationEvent event);

// One per channel connection: the retraction of the live partial subtitle,
// emitted when the tracker goes away so no partial outlives its connection.
class SubtitlePartialTracker {
  public:
    explicit SubtitlePartialTracker(ChannelEventContext context) : context_(std::move(context)) {}
    ~SubtitlePartialTracker();
    SubtitlePartialTracker(const SubtitlePartialTracker&) = delete;
    SubtitlePartialTracker& operator=(const SubtitlePartialTracker&) = delete;

    // Keeps the partial bookkeeping, then emits the event.
    void track(TranslationEvent event);
    // Emits the remembered retraction now, if any.
    void flush();
    const std::optional<TranslationEvent>& pending() const { return pending_; }
    const ChannelEventContext& context() const { return context_; }

  private:
    ChannelEventContext context_;
    std::optional<TranslationEvent> pending_;
};

// Channel key ("cable", "me") → connected.
using ChannelMap = std::map<std::string, bool>;
using ChannelStates = WatchSender<ChannelMap>;

std::shared_ptr<ChannelStates> new_channel_states(ChannelMap initial);
ChannelMap replace_channel_states(ChannelStates& cell, ChannelMap map);
// Changes nothing and wakes nobody for an absent key or an unchanged value.
void set_channel_connected(ChannelStates& cell, std::string_view key, bool connected);
void remove_microphone_channel(ChannelStates& cell);

struct ChannelTitle {
    bool connected = false;
    std::string title;
    bool operator==(const ChannelTitle&) const = default;
};
ChannelTitle channel_status_title(const ChannelMap& map);

// Nothing once the session stops; otherwise a running status with the title
// while a channel is connected, a connecting one with `message` when none is.
void publish_channel_status(const TranslationEventTarget& target, bool stopping,
                            const ChannelStates& cell, std::string_view message);

}  // namespace tsr
