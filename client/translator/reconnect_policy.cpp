/*
 * Turns the end of a connection attempt into error events, log lines and a wait. There are two
 * kinds of wait: a delay from the table, returned to the caller, or a back-off deadline stored in
 * the retry state, with a returned delay of zero. reconnect_prelude is meant to run first and
 * changes no state; reconnect_delay updates the attempt count and the back-off. The requested
 * value must be cleared when a new attempt starts, or the back-off takes no further step.
 */
#include "client/translator/reconnect_policy.hpp"

#include <algorithm>

#include "common/error_code.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The back-off path: arm with the reason's requested delay and let the
// deadline do the waiting.
void backoff_path(std::string_view source, const AttemptEnd& end, ChannelRetryState& state, SessionInstant now,
                  const SessionDurations& d, ReconnectDelay& out) {
    // Without a close frame the reason is empty, which asks for the 5 second delay.
    const std::string_view reason = end.close ? std::string_view(end.close->reason) : std::string_view();
    arm_backoff(state.backoff, now, d.service_second * static_cast<std::int64_t>(rate_limit_delay_secs(reason)), d);
    const auto left = state.backoff.deadline && *state.backoff.deadline > now ? *state.backoff.deadline - now
                                                                               : SessionDuration::zero();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    out.log.push_back({"ws_rate_limit_retry", "source=" + std::string(source) + " delay_ms=" + std::to_string(ms)});
    out.delay = SessionDuration::zero();
}

void table_delay(const AttemptEnd& end, std::string_view, ChannelRetryState& state, const SessionDurations& d,
                 ReconnectDelay& out, bool with_reason) {
    if (with_reason && end.disconnect_reason) out.errors.push_back(with_code(ErrorCode::ConnectionLost, *end.disconnect_reason));
    // Counts 0 to 4 give 1, 2, 4, 8 and 10 seconds with the standard table; the index stops at 4
    // while the count goes on rising.
    out.delay = d.reconnect_delays[std::min<std::uint32_t>(state.attempt_count, 4)];
    ++state.attempt_count;
}

}  // namespace

SessionDurations SessionDurations::scaled_down(double factor) const {
    SessionDurations s = *this;
    auto scale = [factor](SessionDuration& v) {
        v = std::chrono::duration_cast<SessionDuration>(v / factor);
    };
    for (auto& v : s.reconnect_delays) scale(v);
    for (auto& v : s.rate_limit_steps) scale(v);
    // A duration added to the struct must be listed here too, or it keeps its full length in
    // scaled runs. The factor has to be above zero.
    for (auto* v : {&s.service_second, &s.handshake_limit, &s.readiness_limit, &s.ping_interval, &s.pong_limit,
                    &s.send_limit, &s.close_limit, &s.policy_refresh})
        scale(*v);
    return s;
}

std::uint64_t rate_limit_delay_secs(std::string_view reason) {
    // Without a colon, find gives npos and substr keeps the whole reason. Nothing is trimmed, so a
    // leading space leads to 5.
    return reason.substr(0, reason.find(':')) == "WS_RECONNECT_LIMIT" ? 60 : 5;
}

std::string format_rate_limited_close(std::string_view reason) {
    reason = trim(reason);
    if (reason.empty()) return std::string(code_name(ErrorCode::RateLimited));
    const std::size_t colon = reason.find(':');
    const std::string_view word = reason.substr(0, colon);
    // "busy:" has a colon but nothing after it, so the pipeline is empty and its line is left out.
    const std::string_view pipeline = colon == std::string_view::npos ? std::string_view() : reason.substr(colon + 1);
    std::string text = "reason=" + std::string(word) + " close_code=4003";
    if (!pipeline.empty()) text += "\n pipeline=" + std::string(pipeline);
    return with_code(ErrorCode::RateLimited, text);
}

void arm_backoff(RateLimitBackoff& b, SessionInstant now, SessionDuration requested, const SessionDurations& d) {
    SessionDuration candidate;
    // A stored request means this connection has already used its step, so the earlier choice is
    // the floor now. Otherwise the current step is: at step 2 a request for 5 seconds becomes 20,
    // and the step moves to 3.
    if (b.requested) {
        candidate = *b.requested;
    } else {
        candidate = d.rate_limit_steps[b.step];
        b.step = std::min<std::size_t>(b.step + 1, 4);
    }
    const SessionDuration chosen = requested >= candidate ? requested : candidate;
    b.requested = chosen;
    const SessionInstant deadline = now + chosen;
    // An earlier deadline is ignored, so a second, smaller request cannot cut the wait short.
    if (!b.deadline || *b.deadline <= deadline) b.deadline = deadline;
}

void reset_backoff_unless_requested(RateLimitBackoff& b) {
    if (b.requested) return;
    b.step = 0;
    b.deadline.reset();
}

ReconnectPrelude reconnect_prelude(std::string_view source, const AttemptEnd& end, const ChannelRetryState&) {
    ReconnectPrelude p;
    // With no close frame this stays empty and equals none of the codes below.
    const std::optional<std::uint16_t> code = end.close ? std::optional(end.close->code) : std::nullopt;
    // The notice is skipped when an idle timeout was already seen in this attempt, so it does not
    // appear twice.
    if (source == "cable" && code == 4004 && !end.idle_timeout_seen) p.errors.push_back("IDLE_TIMEOUT");
    if (code == 4007) {
        p.errors.push_back("SESSION_REPLACED");
        p.session_replaced = true;
        return p;
    }
    p.renew_token = code == 4000 || code == 4001;
    return p;
}

ReconnectDelay reconnect_delay(std::string_view source, const AttemptEnd& end, ChannelRetryState& state,
                               SessionInstant now, const SessionDurations& d) {
    ReconnectDelay out;
    if (!end.close) {
        if (end.rate_limited) backoff_path(source, end, state, now, d, out);
        else table_delay(end, source, state, d, out, true);
        return out;
    }
    const std::uint16_t code = end.close->code;
    if (code == 4004) {
        // The prefix also matches names such as "me_anchor". The pending flag is set even when the
        // back-off path is taken next.
        if (source.starts_with("me")) {
            state.idle_reconnect_pending = true;
            state.attempt_count = 0;
            out.log.push_back({"me_idle_reconnect", "close_code=4004"});
        }
        if (end.rate_limited) {
            backoff_path(source, end, state, now, d, out);
        } else {
            // The count stays at 0 here, unlike in table_delay, so a plain loss right after this
            // one waits the first delay again.
            state.attempt_count = 0;
            out.delay = d.reconnect_delays[0];
        }
        return out;
    }
    if (code == 4003) {
        // An attempt already marked as rate-limited adds no second error.
        if (!end.rate_limited) out.errors.push_back(format_rate_limited_close(end.close->reason));
        backoff_path(source, end, state, now, d, out);
        return out;
    }
    if (end.rate_limited) {
        backoff_path(source, end, state, now, d, out);
        return out;
    }
    if (code == 4000 || code == 4001) {
        table_delay(end, source, state, d, out, true);
        return out;
    }
    out.errors.push_back(with_code(ErrorCode::ConnectionLost, "close_code=" + std::to_string(code)));
    // The close code was just reported, so the disconnect reason is left out to give one error per
    // loss.
    table_delay(end, source, state, d, out, false);
    return out;
}

}  // namespace tsr
