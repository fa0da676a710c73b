/*
 * Watches a running session with two loops that race each other: one reports the connection status
 * and ends on a stop or an end-of-session message, the other polls the uplink policy and ends when
 * a new protocol needs new connections. Whichever finishes first decides the result. Both work on
 * the same inputs, which the outer coroutine owns.
 */
#include "client/translator/status_watcher.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/auth/refresh.hpp"
#include "common/result.hpp"
#include "common/select.hpp"
#include "common/wait_clock.hpp"

namespace tsr {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> status_loop(StatusWatchInputs& in) {
    auto states = in.channel_states->subscribe();
    for (;;) {
        if (in.stop.has_changed() && !in.stop.has_newer()) co_return;
        if (in.stop.borrow_and_update()) co_return;
        // Checked before the status is sent, so a message queued before the first round ends the
        // watch without an event.
        if (in.end_session->queue().ready()) {
            (void)in.end_session->queue().try_pop();
            co_return;
        }
        const ChannelTitle title = channel_status_title(states.borrow_and_update());
        if (title.connected) {
            std::lock_guard lock(in.running_since->mu);
            // Set at the first connection only; losing and regaining a channel does not restart
            // the running time.
            if (!in.running_since->at) in.running_since->at = std::chrono::steady_clock::now();
        }
        int current = in.readiness->load();
        // A failed exchange reloads current, so a 2 stored by another thread in between ends the
        // loop instead of being overwritten, as a plain store would do.
        while (current != 2 && !in.readiness->compare_exchange_weak(current, title.connected ? 1 : 0)) {
        }
        emit_status_event(in.target, true, title.connected ? "running" : "connecting", title.title);
        auto woke = co_await first_of(in.stop.changed(), in.end_session->queue().wait_ready(), states.changed());
        // Index 2 is a change of the channel states, the only wake-up that leads to another round.
        if (woke.index() != 2) co_return;
    }
}

// One request, abandoned (not awaited) when the watcher stops meanwhile.
asio::awaitable<tsr::Result<std::string>> fetch_abandonable(const PolicyFetch& fetch, std::string access) {
    // Shared with the detached request, so a late reply still has a queue to go into after the
    // waiter is gone.
    auto result = std::make_shared<AsyncQueue<tsr::Result<std::string>>>();
    // The values are passed as parameters, not captured, because the coroutine keeps its
    // parameters after the temporary lambda is destroyed.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](PolicyFetch f, std::string a, std::shared_ptr<AsyncQueue<tsr::Result<std::string>>> out)
            -> asio::awaitable<void> { out->push(co_await f(std::move(a))); }(fetch, std::move(access), result),
        asio::detached);
    auto r = co_await result->pop();
    if (!r) co_return std::unexpected(std::string("abandoned"));
    co_return std::move(*r);
}

// Sleeps before asking, so the first request comes one full interval after the start.
asio::awaitable<UplinkPolicy> policy_loop(StatusWatchInputs& in) {
    UplinkPolicy current = in.policy;
    for (;;) {
        co_await sleep_for(in.durations.policy_refresh);
        auto reply = co_await fetch_abandonable(in.fetch_policy, in.tokens.access);
        // Renews at most once per round and repeats the request at once. The new tokens are kept
        // for later rounds; if the renewal fails, the round counts as a failed refresh.
        if (!reply && is_signed_out(reply.error()) && in.renew) {
            auto renewed = co_await in.renew(in.tokens);
            if (renewed) {
                in.tokens = std::move(*renewed);
                reply = co_await fetch_abandonable(in.fetch_policy, in.tokens.access);
            }
        }
        std::optional<UplinkPolicy> fresh;
        if (reply && in.read_policy) fresh = in.read_policy(*reply);
        if (!fresh) {
            std::fprintf(stderr, "audio uplink policy refresh failed\n");
            continue;
        }
        // Both conditions are needed: from revision 5 with v2, a v3 reply at 4 or 5 is ignored and
        // one at 6 ends the loop.
        if (fresh->revision > current.revision && fresh->protocol != current.protocol) co_return *fresh;
        if (fresh->revision >= current.revision && fresh->protocol == current.protocol)
            current.revision = fresh->revision;
    }
}

}  // namespace

// Takes the inputs by value so that they live in this frame while both loops hold references to
// them.
asio::awaitable<std::optional<UplinkPolicy>> watch_session_status(StatusWatchInputs in) {
    auto r = co_await first_of(status_loop(in), policy_loop(in));
    if (r.index() == 0) co_return std::nullopt;
    co_return std::get<1>(std::move(r));
}

}  // namespace tsr
