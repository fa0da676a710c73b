/*
 * Replaces the stored tokens through the refresh endpoint and keeps a cached reply tied to the
 * session it was fetched in. The timer loop and renew_access_token both end in refresh_tokens,
 * where they queue on the store's refresh_lock, so one request can serve several waiters. The
 * session generation links the parts: it is read before a wait and compared afterwards, and a
 * mismatch drops the work. A cache call takes its number from begin_authorized_call and hands it
 * back to finish_authorized_call, which uses it to decide whether the reply is kept.
 */
#include "client/auth/refresh.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/auth/service_values.hpp"
#include "common/error_code.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

namespace asio = boost::asio;

namespace {

// Steps after the lock: the request and what its reply means for the session.
asio::awaitable<TokensResult> request_new_tokens(const ApiClient& api, CredentialStore& store,
                                                 std::uint64_t generation, const Tokens& tokens) {
    std::string_view refresh = trim_unicode_white_space(tokens.refresh);
    // A blank refresh token cannot be exchanged, so the session ends here without a request.
    if (refresh.empty()) {
        clear_session(store, generation);
        co_return fail_text(kAuthExpiredMessage);
    }
    HttpRequest request = build_json_request("POST", api_url(api, auth_endpoint_path(AuthEndpoint::Refresh)),
                                             json{{"refresh_token", std::string(refresh)}});
    request.timeout = kRefreshRequestTimeout;
    HttpResult reply = co_await api.http->async_send(std::move(request), asio::use_awaitable);
    if (!reply) co_return fail_text(connect_failed(reply.error()));
    // The session can change while the request is in flight. Comparing before the status is read
    // keeps a late reply from being applied to a newer session.
    if (current_generation(store) != generation) co_return fail_text(kRefreshCancelled);
    if (reply->status == 401 || reply->status == 403) {
        clear_session(store, generation);
        co_return fail_text(kAuthExpiredMessage);
    }
    auto parsed = parse_token_response(*reply, true, platform::unix_seconds(store.clock->system_now()));
    // Only an expired-login error ends the session; a malformed reply or a server error leaves the
    // stored tokens for a later attempt.
    if (!parsed && has_code(parsed.error(), ErrorCode::AuthExpired)) clear_session(store, generation);
    TSR_CO_CHECK(parsed);
    // Saving comes before returning, so a caller is not handed tokens that the store failed to
    // take.
    TSR_CO_TRY(save_refreshed_tokens(store, generation, *parsed));
    co_return std::move(*parsed);
}

}  // namespace

// The sentences are matched anywhere in the text, so a longer message that contains one also
// counts. The text of kRefreshCancelled matches none of the three tests: an overtaken refresh is
// not a sign-out.
bool is_signed_out(std::string_view error) {
    return has_code(error, ErrorCode::AuthExpired) || error.find(kLoginLapsed) != std::string_view::npos ||
           error.find(kSignInFirst) != std::string_view::npos;
}

asio::awaitable<TokensResult> refresh_tokens(ApiClient api, std::shared_ptr<CredentialStore> store) {
    // Must be read before the lock is awaited. Example: A starts at 100 and finishes at 103; B
    // started at 101 and waited, and 103 >= 101 gives it A's outcome. A call starting at 104 sends
    // its own request.
    const auto started = store->clock->steady_now();
    const LoadedTokens before = load_tokens(*store);
    if (!before.tokens) co_return fail_text(kAuthExpiredMessage);
    const std::uint64_t generation = before.generation;

    // Held until the coroutine returns, thus across the network request, which is what makes later
    // callers wait.
    AsyncMutex::Guard guard = co_await store->refresh_lock.scoped_lock();
    if (current_generation(*store) != generation) co_return fail_text(kRefreshCancelled);
    // Single flight: whoever began waiting before a refresh finished takes
    // that refresh's result.
    if (const auto& rec = store->refresh_record; rec && rec->generation == generation && rec->finished_at >= started)
        co_return rec->outcome;
    // Read again under the lock, since the tokens seen before the wait may have been replaced or
    // removed meanwhile.
    const LoadedTokens now = load_tokens(*store);
    if (!now.tokens) co_return fail_text(kAuthExpiredMessage);

    TokensResult outcome = co_await request_new_tokens(api, *store, generation, *now.tokens);
    // Recorded while the lock is still held, so the next waiter finds it. Failures are recorded
    // too, and waiters of the same generation share them instead of repeating the request.
    store->refresh_record = TokenRefreshRecord{store->clock->steady_now(), generation, outcome};
    co_return outcome;
}

asio::awaitable<void> token_refresh_tick(EventEmitter emit, ApiClient api, std::shared_ptr<CredentialStore> store,
                                         const platform::Clock& clock) {
    const LoadedTokens loaded = load_tokens(*store);
    if (!loaded.tokens) co_return;
    const std::uint64_t now = platform::unix_seconds(clock.system_now());
    const auto expires_at = static_cast<std::uint64_t>(loaded.tokens->access_expires_at);
    // The margin is added to the current time, as subtracting it from a small unsigned expiry
    // would wrap. With an expiry of 1000, second 939 returns here and second 940 refreshes.
    if (now + kRefreshMarginSeconds < expires_at) co_return;
    TokensResult result = co_await refresh_tokens(api, store);
    // Other failures, such as a lost connection, stay silent; the next tick tries again.
    if (result || !has_code(result.error(), ErrorCode::AuthExpired)) co_return;
    // Tokens present after an expired failure mean a login is stored after all, so nothing is
    // announced.
    if (load_tokens(*store).tokens) co_return;
    if (emit) emit("main", "auth:expired", json(nullptr));
}

asio::awaitable<void> run_token_refresh(EventEmitter emit, ApiClient api, std::shared_ptr<CredentialStore> store,
                                        TokenRefreshSchedule schedule) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first deadline is the present moment, so the first check runs at once rather than one
    // interval later.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // A stop that came while a check ran ends the loop here.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        co_await token_refresh_tick(emit, api, store, *schedule.clock);
        next += schedule.interval;
        // Ticks missed while a check ran are skipped, not made up.
        const auto now = std::chrono::steady_clock::now();
        // Moves to the first deadline after now while keeping the original rhythm. With an
        // interval of 15, next at 15 and now at 40, 25 / 15 + 1 = 2 intervals are added, giving
        // 45. The interval is a divisor and must not be zero.
        if (next <= now) next += ((now - next) / schedule.interval + 1) * schedule.interval;
    }
}

asio::awaitable<TokensResult> renew_access_token(SessionAuthContext context, std::string refused_access) {
    AsyncMutex::Guard guard = co_await context.renewal_lock->scoped_lock();
    const LoadedTokens loaded = load_tokens(*context.store);
    if (!loaded.tokens) co_return fail_text(kAuthExpiredMessage);
    // A stored token that differs from the refused one was renewed in the meantime. If two callers
    // are refused "a1" and the first obtains "a2", the second returns "a2" without another
    // request.
    if (loaded.tokens->access != refused_access) co_return *loaded.tokens;
    co_return co_await refresh_tokens(context.api, context.store);
}

// The expiry is not examined, so the token returned may already be out of date; renewal is left to
// the other paths.
tsr::Result<std::string> current_access_token(CredentialStore& store) {
    auto loaded = load_tokens(store);
    if (!loaded.tokens) return fail_text(kSignInFirst);
    return loaded.tokens->access;
}

namespace {

// The caller must hold cache.mu.
void reset_cache_locked(ExperienceConfigCache& cache, std::uint64_t generation) {
    cache.generation = generation;
    cache.call_counter = 0;
    cache.cached_reply.reset();
}

}  // namespace

tsr::Result<AuthorizedCall> begin_authorized_call(ExperienceConfigCache& cache,
                                                                 CredentialStore& store,
                                                                 std::uint64_t expected_generation) {
    // Held to the end of the function so the generation cannot move between the comparison and the
    // cache update. The other two cache functions take the locks in this same order; reversing it
    // in one could deadlock.
    std::lock_guard generation(store.generation_lock);
    if (store.session_generation != expected_generation) return fail_text(kCallSessionChanged);
    std::lock_guard lock(cache.mu);
    if (cache.generation == expected_generation) {
        ++cache.call_counter;
        return AuthorizedCall{cache.call_counter, cache.cached_reply};
    }
    // Reached on the very first call, when the cache has no generation yet, and on the first call
    // of a new session. Numbering restarts at 1 with nothing cached.
    reset_cache_locked(cache, expected_generation);
    cache.call_counter = 1;
    return AuthorizedCall{1, nullptr};
}

tsr::Result<void> check_authorized_call(ExperienceConfigCache& cache, CredentialStore& store,
                                                       std::uint64_t expected_generation) {
    std::lock_guard generation(store.generation_lock);
    if (store.session_generation != expected_generation) return fail_text(kCallSessionChanged);
    std::lock_guard lock(cache.mu);
    // Drops a reply left from an earlier session without counting a call.
    if (cache.generation != expected_generation) reset_cache_locked(cache, expected_generation);
    return {};
}

tsr::Result<std::shared_ptr<const json>> finish_authorized_call(
    ExperienceConfigCache& cache, CredentialStore& store, std::uint64_t expected_generation, std::uint16_t status,
    std::uint64_t call_number, std::shared_ptr<const json> reply) {
    std::lock_guard generation(store.generation_lock);
    if (store.session_generation != expected_generation) return fail_text(kCallSessionChanged);
    std::lock_guard lock(cache.mu);
    // A reset sets the counter to 0, so a reply numbered 1 or higher then fails the match below
    // and is handed back.
    if (cache.generation != expected_generation) reset_cache_locked(cache, expected_generation);
    // A reply overtaken by a later call is never kept.
    if (status == 200 && cache.call_counter == call_number) std::swap(cache.cached_reply, reply);
    return reply;
}

}  // namespace tsr
