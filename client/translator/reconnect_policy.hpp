#pragma once
// What a channel does after a connection attempt ends: the reconnect delays,
// the rate-limit back-off the service can impose, and the reading of close
// codes.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsr {

using SessionInstant = std::chrono::steady_clock::time_point;
using SessionDuration = std::chrono::steady_clock::duration;

// Every interval, limit and delay of the channels and the status watcher;
// tests shrink them.
struct SessionDurations {
    std::array<SessionDuration, 5> reconnect_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                    std::chrono::seconds(4), std::chrono::seconds(8),
                                                    std::chrono::seconds(10)};
    std::array<SessionDuration, 5> rate_limit_steps{std::chrono::seconds(5), std::chrono::seconds(10),
                                                    std::chrono::seconds(20), std::chrono::seconds(40),
                                                    std::chrono::seconds(60)};
    // One second of the service's requested delays.
    SessionDuration service_second = std::chrono::seconds(1);
    SessionDuration handshake_limit = std::chrono::seconds(10);
    SessionDuration readiness_limit = std::chrono::seconds(10);
    SessionDuration ping_interval = std::chrono::seconds(20);
    SessionDuration pong_limit = std::chrono::seconds(20);
    SessionDuration send_limit = std::chrono::seconds(5);
    SessionDuration close_limit = std::chrono::seconds(5);
    SessionDuration policy_refresh = std::chrono::seconds(30);

    static SessionDurations standard() { return {}; }
    // Every duration divided by `factor`.
    SessionDurations scaled_down(double factor) const;
};

struct RateLimitBackoff {
    std::size_t step = 0;
    std::optional<SessionInstant> deadline;
    std::optional<SessionDuration> requested;
};

// 60 when the reason's part before its first ":" is "WS_RECONNECT_LIMIT",
// otherwise 5.
std::uint64_t rate_limit_delay_secs(std::string_view reason);
// "RATE_LIMITED", or "RATE_LIMITED: reason=R close_code=4003" with an
// optional "\n pipeline=P".
std::string format_rate_limited_close(std::string_view reason);

// Never takes a new step twice in one connection and never shortens an
// armed deadline.
void arm_backoff(RateLimitBackoff& backoff, SessionInstant now, SessionDuration requested,
                 const SessionDurations& durations);
// Back to step 0 with nothing armed (a speech frame or turn activity on a
// connection that was not rate-limited).
void reset_backoff_unless_requested(RateLimitBackoff& backoff);

struct CloseFrame {
    std::uint16_t code = 0;
    std::string reason;
};

// One finished attempt as the decision sees it.
struct AttemptEnd {
    std::optional<CloseFrame> close;
    std::optional<std::string> disconnect_reason;
    bool rate_limited = false;
    bool idle_timeout_seen = false;
};

struct ChannelRetryState {
    std::uint32_t attempt_count = 0;
    bool idle_reconnect_pending = false;
    RateLimitBackoff backoff;
};

// Steps before a token renewal: the cable's idle notice, and close 4007.
struct ReconnectPrelude {
    std::vector<std::string> errors;  // error events of the channel, in order
    bool session_replaced = false;    // the errors end the session and the task
    bool renew_token = false;         // close 4000 or 4001
};
ReconnectPrelude reconnect_prelude(std::string_view source, const AttemptEnd& end,
                                   const ChannelRetryState& state);

struct LogLine {
    std::string tag;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

// The rest of the decision, after any renewal: events, log lines and the
// wait before the next attempt (zero when the armed deadline does it).
struct ReconnectDelay {
    std::vector<std::string> errors;
    std::vector<LogLine> log;
    SessionDuration delay{};
};
ReconnectDelay reconnect_delay(std::string_view source, const AttemptEnd& end, ChannelRetryState& state,
                               SessionInstant now, const SessionDurations& durations);

}  // namespace tsr
