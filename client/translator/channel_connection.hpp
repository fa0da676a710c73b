#pragma once
// One channel of a translation pass ("cable", "me" or "me_anchor"): its
// connection to the translation service, kept for the whole pass. It
// connects (renewing the token once when refused), waits for readiness,
// runs the uplink beside the reader, ends each connection in order and
// reconnects as the reconnection policy decides.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/auth/credentials.hpp"
#include "client/translator/reconnect_policy.hpp"
#include "client/translator/service_events.hpp"
#include "client/translator/translate_socket.hpp"
#include "common/async_queue.hpp"
#include "common/result.hpp"
#include "common/watch.hpp"

namespace tsr {

// The pass's record of the latest connect failure per channel.
struct StartupErrors {
    std::mutex mu;
    std::map<std::string, std::string> by_source;
};
// (source, message) pairs in source order; ("system", "STARTUP_CONNECT_FAILED")
// when empty.
std::vector<std::pair<std::string, std::string>> collect_startup_errors(StartupErrors& errors);

// The 16-bit samples of speech bytes, little-endian.
std::vector<std::int16_t> decode_speech_samples(std::string_view bytes);

enum class UplinkEnd { VoiceDetectionFailed, SourceDisconnected, SendFailed, PingTimeout, ReadinessTimeout };
struct UplinkOutcome {
    UplinkEnd end = UplinkEnd::SendFailed;
    std::string text;  // for SendFailed
};

struct Unit {};

// Where a channel's uplink items come from (the channel's capture pump).
class UplinkItemSource {
  public:
    virtual ~UplinkItemSource() = default;
    // An item can be taken without waiting.
    virtual bool item_ready() = 0;
    // Completes once an item is ready; cancellable.
    virtual boost::asio::awaitable<void> wait_item() = 0;
    virtual std::optional<UplinkItem> take_item() = 0;
    // The microphone sends continuously (dual subtitles) rather than by key.
    virtual bool continuous_microphone() const { return false; }
    // Audio dropped while the service holds the channel.
    virtual void count_dropped_audio() {}
    // The uplink sends Opus segments (set when it starts).
    virtual void set_uses_opus_segments(bool) {}
    // The capture instant of the latest audio taken (the Opus flush deadline).
    virtual std::optional<SessionInstant> last_captured_at() const { return std::nullopt; }
    // The longest waits, in ms, in the capture queue and among items already
    // formed, since the last reset (the uplink's timing log).
    virtual std::pair<std::uint64_t, std::uint64_t> queue_waits() const { return {0, 0}; }
    virtual void reset_queue_waits() {}
};

using RetryDeadlineCell = WatchSender<std::optional<SessionInstant>>;

// What the uplink works with on one connection.
struct UplinkInputs {
    std::string name;  // the channel's source name
    std::shared_ptr<TranslateSocket> socket;
    std::shared_ptr<AsyncQueue<Unit>> readiness;  // one value on "session.ready"; closed when dropped
    WatchReceiver<std::uint64_t> waiting;         // bumped on every "session.waiting"
    std::shared_ptr<RetryDeadlineCell> retry_deadline;
    std::shared_ptr<UplinkItemSource> items;  // none: pings only
    std::shared_ptr<PttCommitTracker> tracker;
    std::shared_ptr<OutputPlayer> player;
    TranslationEventTarget target;
    TraceSink trace;
    SessionDurations durations;
};

// Readiness, keep-alive pings and, once ready, the channel's items as raw
// frames and control messages; ends with the outcome that ends the
// connection.
boost::asio::awaitable<UplinkOutcome> run_uplink(UplinkInputs in);

using LogSink = std::function<void(std::string_view tag, std::string_view message)>;
using RenewTokens = std::function<boost::asio::awaitable<tsr::Result<Tokens>>(Tokens current)>;

struct ChannelInputs {
    std::string source;  // "cable", "me" or "me_anchor"
    std::string url;
    std::string subprotocol;
    Tokens tokens;
    RenewTokens renew;
    WatchReceiver<bool> stop;
    std::shared_ptr<ChannelStates> channel_states;
    std::shared_ptr<StartupErrors> startup_errors;
    ChannelEventContext events;
    std::shared_ptr<OutputPlayer> player;
    std::shared_ptr<PttCommitTracker> turns;
    LogSink log;      // the client log
    TraceSink trace;  // trace events
    std::shared_ptr<UplinkItemSource> items;
    // Drops the channel's stale capture input; the number of entries.
    std::function<std::uint64_t()> discard_queued_capture;
    SessionDurations durations;
    TranslateConnectOptions connect;
};

// The channel's key in `channel_states`: "cable", or "me" for both
// microphone names.
std::string channel_key(std::string_view source);

boost::asio::awaitable<void> run_channel_connection(ChannelInputs in);

}  // namespace tsr
