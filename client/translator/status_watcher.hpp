#pragma once
// The status watcher of a running pass: keeps the main page's session status
// in step with the connected channels, and asks the service for the uplink
// policy every refresh interval so that a newly published protocol restarts
// the pass.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/speech_player.hpp"
#include "client/translator/channel_connection.hpp"
#include "common/result.hpp"

namespace tsr {

struct UplinkPolicy {
    std::uint64_t revision = 0;
    std::string protocol;
    bool operator==(const UplinkPolicy&) const = default;
};

// The pass's end-of-session queue: a channel or the readings ask for the
// end with one message; the watcher takes it.
class EndSessionQueue final : public SessionEnd {
  public:
    void end_session_queue() override { queue_->push(Unit{}); }
    // No sender is left.
    void close() { queue_->close(); }
    AsyncQueue<Unit>& queue() { return *queue_; }

  private:
    std::shared_ptr<AsyncQueue<Unit>> queue_ = std::make_shared<AsyncQueue<Unit>>();
};

struct RunningSince {
    std::mutex mu;
    std::optional<SessionInstant> at;
};

// The translation-policy reply's text, and its reading.
using PolicyFetch = std::function<boost::asio::awaitable<tsr::Result<std::string>>(std::string access)>;
using PolicyReader = std::function<std::optional<UplinkPolicy>(std::string_view reply)>;

struct StatusWatchInputs {
    TranslationEventTarget target;
    WatchReceiver<bool> stop;
    std::shared_ptr<ChannelStates> channel_states;
    std::shared_ptr<EndSessionQueue> end_session;
    std::shared_ptr<RunningSince> running_since;
    std::shared_ptr<std::atomic<int>> readiness;  // 1 connected, 0 not; 2 is left alone
    Tokens tokens;
    PolicyFetch fetch_policy;  // GET "/v1/client/translation-policy"
    RenewTokens renew;
    PolicyReader read_policy;
    UplinkPolicy policy;
    SessionDurations durations;
};

// nullopt: the session must stop; otherwise the policy that needs new
// connections.
boost::asio::awaitable<std::optional<UplinkPolicy>> watch_session_status(StatusWatchInputs in);

}  // namespace tsr
