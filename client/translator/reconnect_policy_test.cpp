/*
 * Checks the reconnect decision with a fixed start time, so no test sleeps or reads a clock. The
 * tests cover the texts made from close reasons, the growth of the delay table, one case for each
 * kind of close, and the back-off steps. Where a ChannelRetryState is reused across calls, that is
 * the point of the test: the growth lives in it.
 */
#include "client/translator/reconnect_policy.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

using namespace std::chrono_literals;

const SessionDurations kStd = SessionDurations::standard();
const SessionInstant kT0{std::chrono::seconds(1000)};

// Leaves the disconnect reason empty, so any CONNECTION_LOST error in the table must come from the
// close code itself.
AttemptEnd closed(std::uint16_t code, std::string reason = "", bool rate_limited = false) {
    return AttemptEnd{CloseFrame{code, std::move(reason)}, std::nullopt, rate_limited, false};
}

TEST(RateLimitTexts, DelayAndMessage) {
    EXPECT_EQ(rate_limit_delay_secs("WS_RECONNECT_LIMIT"), 60u);
    EXPECT_EQ(rate_limit_delay_secs("WS_RECONNECT_LIMIT:me"), 60u);
    // The delay lookup does not trim, so the leading space keeps the word from matching; the text
    // formatter below does trim.
    EXPECT_EQ(rate_limit_delay_secs(" WS_RECONNECT_LIMIT"), 5u);
    EXPECT_EQ(rate_limit_delay_secs(""), 5u);
    EXPECT_EQ(format_rate_limited_close("  "), "RATE_LIMITED");
    EXPECT_EQ(format_rate_limited_close("WS_RECONNECT_LIMIT:cable-pro"),
              "RATE_LIMITED: reason=WS_RECONNECT_LIMIT close_code=4003\n pipeline=cable-pro");
    EXPECT_EQ(format_rate_limited_close("busy:"), "RATE_LIMITED: reason=busy close_code=4003");
}

TEST(ReconnectDelays, PlainLossesGrowAndReadinessResets) {
    ChannelRetryState state;
    AttemptEnd lost{std::nullopt, std::string("websocket stream ended"), false, false};
    std::vector<SessionDuration> waits;
    // One state serves all six calls. The sixth repeats 10 seconds because the table index stops
    // at its last entry.
    for (int i = 0; i < 6; ++i) waits.push_back(reconnect_delay("cable", lost, state, kT0, kStd).delay);
    EXPECT_EQ(waits, (std::vector<SessionDuration>{1s, 2s, 4s, 8s, 10s, 10s}));
    const auto out = reconnect_delay("cable", lost, state, kT0, kStd);
    EXPECT_EQ(out.errors, (std::vector<std::string>{"CONNECTION_LOST: websocket stream ended"}));
    state.attempt_count = 0;  // readiness
    EXPECT_EQ(reconnect_delay("cable", lost, state, kT0, kStd).delay, 1s);
}

TEST(ReconnectDelays, CloseCodes) {
    struct Case {
        const char* name;
        std::string source;
        AttemptEnd end;
        std::vector<std::string> prelude;
        std::vector<std::string> errors;
        SessionDuration delay;
        std::vector<LogLine> log;
    } cases[] = {
        {"normal closure", "cable", closed(1000), {}, {"CONNECTION_LOST: close_code=1000"}, 8s, {}},
        {"idle on cable", "cable", closed(4004), {"IDLE_TIMEOUT"}, {}, 1s, {}},
        {"idle on cable after the service said so", "cable",
         AttemptEnd{CloseFrame{4004, ""}, std::nullopt, false, true}, {}, {}, 1s, {}},
        {"idle on the anchor microphone", "me_anchor", closed(4004), {}, {}, 1s,
         {{"me_idle_reconnect", "close_code=4004"}}},
        {"renew", "me", closed(4000), {}, {}, 8s, {}},
        {"rate limited, empty reason", "me", closed(4003), {}, {"RATE_LIMITED"}, 0s,
         {{"ws_rate_limit_retry", "source=me delay_ms=5000"}}},
        {"rate limited by reconnects", "cable", closed(4003, "WS_RECONNECT_LIMIT:p"),
         {}, {"RATE_LIMITED: reason=WS_RECONNECT_LIMIT close_code=4003\n pipeline=p"}, 0s,
         {{"ws_rate_limit_retry", "source=cable delay_ms=60000"}}},
        {"already rate limited", "cable", closed(1006, "", true), {}, {}, 0s,
         {{"ws_rate_limit_retry", "source=cable delay_ms=5000"}}},
    };
    for (auto& c : cases) {
        ChannelRetryState state;
        // A count of 3 makes the table wait 8 seconds, so an expected 1 second shows that the idle
        // close reset it. Rate-limited cases expect zero because their wait is in the deadline,
        // seen only through delay_ms.
        state.attempt_count = 3;  // an idle close starts the table again
        const auto pre = reconnect_prelude(c.source, c.end, state);
        EXPECT_EQ(pre.errors, c.prelude) << c.name;
        // With a new back-off the step offers 5 seconds, so an empty reason gives 5000 ms and a
        // reconnect limit, asking for 60, gives 60000 ms.
        const auto out = reconnect_delay(c.source, c.end, state, kT0, kStd);
        EXPECT_EQ(out.errors, c.errors) << c.name;
        EXPECT_EQ(out.delay, c.delay) << c.name;
        EXPECT_EQ(out.log, c.log) << c.name;
    }
    const auto replaced = reconnect_prelude("me", closed(4007), {});
    EXPECT_TRUE(replaced.session_replaced);
    EXPECT_EQ(replaced.errors, (std::vector<std::string>{"SESSION_REPLACED"}));
    EXPECT_TRUE(reconnect_prelude("me", closed(4001), {}).renew_token);
}

TEST(RateLimitBackoffSteps, GrowAcrossConnectionsAndNeverShortenWithinOne) {
    ChannelRetryState state;
    std::vector<SessionDuration> waits;
    SessionInstant now = kT0;
    for (int i = 0; i < 6; ++i) {
        // Clearing the request stands for a new connection and lets the next call take a new step;
        // the step itself carries over.
        state.backoff.requested.reset();  // top of each attempt
        reconnect_delay("me", closed(4003), state, now, kStd);
        waits.push_back(*state.backoff.deadline - now);
        // 100 seconds is longer than the largest step, so the previous deadline has passed and
        // cannot hide the new one.
        now += 100s;
    }
    EXPECT_EQ(waits, (std::vector<SessionDuration>{5s, 10s, 20s, 40s, 60s, 60s}));

    // A service error asking for 60 s, then a close 4003 on the same
    // connection: no new step, and the later deadline holds.
    RateLimitBackoff b;
    // The request for 60 seconds beats the 5 of step 0, yet the step is still used up and moves to
    // 1.
    arm_backoff(b, kT0, 60s, kStd);
    EXPECT_EQ(b.step, 1u);
    // The stored 60 seconds outweighs the 5 asked for now and counts from the later start, 2 + 60
    // = 62.
    arm_backoff(b, kT0 + 2s, 5s, kStd);
    EXPECT_EQ(b.step, 1u);
    EXPECT_EQ(*b.deadline, kT0 + 62s);
    reset_backoff_unless_requested(b);
    EXPECT_EQ(b.step, 1u) << "a stored requested delay blocks the reset";
    b.requested.reset();
    reset_backoff_unless_requested(b);
    EXPECT_EQ(b.step, 0u);
    EXPECT_FALSE(b.deadline);
}

}  // namespace
}  // namespace tsr
