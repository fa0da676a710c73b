// Token refresh against the stand-in service: single flight, the session
// generation, rejected refresh tokens and the background task.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "client/auth/refresh.hpp"
#include "client/auth/service_values.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"

namespace tsr {
namespace {

namespace asio = boost::asio;
using testing::run_await;
using testing::wait_until;

class TokenRefresh : public testing::StandinSuite {
  protected:
    void SetUp() override {
        StandinSuite::SetUp();
        vault_ = std::make_shared<platform::MemoryVault>();
        store_ = new_credential_store("tsr-test-client", vault_, {}, clock_);
        clock_.set_system(std::chrono::system_clock::now());
    }
    const std::string refresh_path = auth_endpoint_path(AuthEndpoint::Refresh);

    // Counts what the service received, not what callers asked for, so ten callers that share one
    // refresh count as 1. A service reset starts the count again from zero.
    std::size_t refresh_requests() { return service().requests_to(refresh_path).size(); }

    // What a logout does to the store.
    void logout() {
        // The generation rises and the credentials go under one hold of the lock, so code that
        // takes the same lock finds either the old session or the new generation without tokens.
        std::lock_guard lock(store_->generation_lock);
        ++store_->session_generation;
        clear_credentials(*store_);
    }

    // Declared before the store that is built with it: members are destroyed in reverse order, so
    // the clock outlives the fixture's hold on the store.
    platform::ManualClock clock_;
    std::shared_ptr<platform::MemoryVault> vault_;
    std::shared_ptr<CredentialStore> store_;
};

TEST_F(TokenRefresh, TenConcurrentCallersSendOneRequest) {
    ASSERT_TRUE(store_tokens(*store_, service().seed_session("ten@example.com")));
    asio::io_context io;
    std::vector<std::future<TokensResult>> results;
    // Nothing runs yet, as no thread is inside io.run(): all ten callers are queued before the
    // first one starts.
    for (int i = 0; i < 10; ++i) results.push_back(asio::co_spawn(io, refresh_tokens(api_, store_), asio::use_future));
    std::vector<std::thread> workers;
    // Four threads on one context let the callers run truly in parallel, so single flight is
    // tested across threads and not just across suspended coroutines.
    for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
    // run() returns when no work is left, so after the joins every future is ready and get()
    // cannot block.
    for (auto& w : workers) w.join();

    auto first = results[0].get();
    ASSERT_TRUE(first) << first.error();
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i].get(), first);
    EXPECT_EQ(refresh_requests(), 1u);
    EXPECT_EQ(load_tokens(*store_).tokens, *first);
    const auto sent = service().requests_to(refresh_path);
    // The refresh token travels in the body; the access token is not sent along.
    EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
    EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");

    // A caller that starts after that refresh finished asks again, with the
    // refresh token the first refresh stored.
    clock_.advance(std::chrono::milliseconds(1));
    auto again = run_await(refresh_tokens(api_, store_));
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->access, first->access);
    EXPECT_EQ(refresh_requests(), 2u);
    // Compared as parsed JSON, so spacing and key order do not matter, but a missing or additional
    // field fails.
    EXPECT_EQ(json::parse(service().requests_to(refresh_path)[1]["body"].get<std::string>()),
              (json{{"refresh_token", first->refresh}}));
}

TEST_F(TokenRefresh, ResultOfAnOlderSessionIsDiscarded) {
    // Runs `meanwhile` while the stand-in holds the refresh request, then
    // lets the reply through and gives the refresh's result.
    auto refresh_around = [&](const std::function<void()>& meanwhile) {
        // Drops the record of the previous round; without this the wait below for exactly one
        // request would fail in the second round.
        service().reset();
        EXPECT_TRUE(store_tokens(*store_, service().seed_session("old@example.com")));
        // The held reply is a valid one, so if it is turned down, that is due to the changed
        // session and not to its content.
        service().script({{"method", "POST"}, {"path", refresh_path}, {"hold", true},
                          {"json", {{"access_token", "late-a"}, {"refresh_token", "late-r"}, {"access_expires_in", 600}}}});
        asio::io_context io;
        auto pending = asio::co_spawn(io, refresh_tokens(api_, store_), asio::use_future);
        // The refresh needs its own thread because this one has to run `meanwhile` and release the
        // reply.
        std::thread worker([&] { io.run(); });
        // Only once the request has arrived is the refresh surely in flight; acting sooner could
        // end the session before the refresh had begun.
        EXPECT_TRUE(wait_until([&] { return refresh_requests() == 1; }));
        meanwhile();
        service().release(refresh_path);
        worker.join();
        return pending.get();
    };

    // A logout while the request is in flight.
    EXPECT_EQ(refresh_around([&] { logout(); }).error(), "AUTH_SESSION_CHANGED: 登录操作已取消。");
    EXPECT_FALSE(load_tokens(*store_).tokens);
    // The vault is checked as well as the loaded tokens, since a late write could bring the
    // session back from there.
    EXPECT_FALSE(vault_->peek("tokens.tsr-test-client-auth"));

    // A login that lands while a refresh is in flight keeps its tokens.
    const Tokens fresh{"new-access", "new-refresh", "user", 1'900'000'000};
    // begin_new_session gives the generation that save_login stores under, so the login counts as
    // a newer session than the one the refresh started in.
    auto late = refresh_around(
        [&] { ASSERT_TRUE(save_login(*store_, begin_new_session(*store_), fresh, "new@example.com", std::nullopt)); });
    EXPECT_EQ(late.error(), "AUTH_SESSION_CHANGED: 登录操作已取消。");
    EXPECT_EQ(load_tokens(*store_).tokens, fresh);
}

TEST_F(TokenRefresh, RejectedRefreshEndsTheSession) {
    for (int status : {401, 403}) {
        SCOPED_TRACE(status);
        service().reset();
        ASSERT_TRUE(store_tokens(*store_, service().seed_session("gone@example.com")));
        // Read after the tokens are stored, so the rise by 1 checked below comes from the rejected
        // refresh alone.
        const auto generation = current_generation(*store_);
        service().script({{"method", "POST"}, {"path", refresh_path}, {"status", status}, {"detail", "refresh revoked"}});
        EXPECT_EQ(run_await(refresh_tokens(api_, store_)).error(), "AUTH_EXPIRED: 登录状态已失效，请重新登录。");
        EXPECT_FALSE(load_tokens(*store_).tokens);
        EXPECT_FALSE(vault_->peek("tokens.tsr-test-client-auth"));
        EXPECT_EQ(current_generation(*store_), generation + 1);
    }

    // Other failures keep the session.
    struct Case {
        json reply;
        // Only the start is compared, because a failure such as a lost connection adds details of
        // its own.
        const char* error_prefix;
    };
    // A server error, a lifetime of 0 seconds, a blank refresh token and a body cut off midway:
    // none of them says that the refresh token itself was rejected.
    const Case cases[] = {
        {{{"status", 500}, {"detail", "internal server error"}}, "服务器暂时异常，请稍后再试。"},
        {{{"status", 200}, {"json", {{"access_token", "a"}, {"refresh_token", "r"}, {"access_expires_in", 0}}}},
         "服务器返回的登录有效期无效。"},
        {{{"status", 200}, {"json", {{"access_token", "a"}, {"refresh_token", " "}, {"access_expires_in", 5}}}},
         "服务器返回的登录凭据无效。"},
        {{{"status", 200}, {"body", R"({"access_token":"a","refresh_token":"r","access_expires_in":60})"}, {"cut_off", true}},
         "无法连接："},
    };
    service().reset();
    const Tokens kept = service().seed_session("kept@example.com");
    // Stored once for all cases: each failure must leave the very same tokens for the next one to
    // use.
    ASSERT_TRUE(store_tokens(*store_, kept));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        json reply = c.reply;
        reply.update(json{{"method", "POST"}, {"path", refresh_path}});
        service().script(reply);
        clock_.advance(std::chrono::milliseconds(1));
        auto result = run_await(refresh_tokens(api_, store_));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
        EXPECT_EQ(load_tokens(*store_).tokens, kept);
    }
}

TEST_F(TokenRefresh, BlankRefreshTokenEndsTheSessionWithoutARequest) {
    // The refresh token is not empty but holds only white space, which must count as having none.
    ASSERT_TRUE(store_tokens(*store_, Tokens{"a", " \t ", "user", 0}));
    EXPECT_EQ(run_await(refresh_tokens(api_, store_)).error(), "AUTH_EXPIRED: 登录状态已失效，请重新登录。");
    EXPECT_FALSE(load_tokens(*store_).tokens);
    EXPECT_EQ(refresh_requests(), 0u);
    // Without tokens nothing is asked either.
    EXPECT_EQ(run_await(refresh_tokens(api_, store_)).error(), "AUTH_EXPIRED: 登录状态已失效，请重新登录。");
    EXPECT_EQ(refresh_requests(), 0u);
}

TEST_F(TokenRefresh, BackgroundCheckRefreshesOnlyNearExpiry) {
    Tokens t = service().seed_session("tick@example.com");
    const auto now = static_cast<std::int64_t>(platform::unix_seconds(clock_.system_now()));
    std::vector<std::string> events;
    EventEmitter emit = [&](std::string_view window, std::string_view event, const json&) {
        events.push_back(std::string(window) + " " + std::string(event));
    };

    // With 70 s left the check stays quiet and with 60 s left it refreshes, so the threshold lies
    // from 60 up to below 70.
    t.access_expires_at = now + 70;
    ASSERT_TRUE(store_tokens(*store_, t));
    run_await(token_refresh_tick(emit, api_, store_, clock_));
    EXPECT_EQ(refresh_requests(), 0u);

    t.access_expires_at = now + 60;
    ASSERT_TRUE(store_tokens(*store_, t));
    run_await(token_refresh_tick(emit, api_, store_, clock_));
    EXPECT_EQ(refresh_requests(), 1u);
    auto refreshed = load_tokens(*store_).tokens;
    ASSERT_TRUE(refreshed);
    EXPECT_NE(refreshed->access, t.access);
    // The clock has not moved since `now` was read, so the new expiry is exactly the granted 3600
    // s later.
    EXPECT_EQ(refreshed->access_expires_at, now + 3600);
    EXPECT_TRUE(events.empty());
}

TEST_F(TokenRefresh, BackgroundTaskAnnouncesAnEndedSessionOnce) {
    Tokens t = service().seed_session("expired@example.com");
    // The service never issued this token, so it rejects the refresh; the expiry of 0 makes the
    // first tick try it.
    t.refresh = "revoked";
    t.access_expires_at = 0;
    ASSERT_TRUE(store_tokens(*store_, t));

    std::atomic<int> emitted{0};
    std::string seen;
    EventEmitter emit = [&](std::string_view window, std::string_view event, const json& payload) {
        // Written before the counter goes up and read only after the worker is joined, so the
        // plain string needs no lock.
        seen = std::string(window) + " " + std::string(event) + " " + payload.dump();
        emitted.fetch_add(1);
    };
    asio::io_context io;
    asio::cancellation_signal stop;
    // A tick every 10 ms gives the 100 ms pause below room for several more.
    asio::co_spawn(io, run_token_refresh(emit, api_, store_, {std::chrono::milliseconds(10), &clock_}),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    std::thread worker([&] { io.run(); });
    EXPECT_TRUE(wait_until([&] { return emitted.load() > 0; }));
    // Several more ticks find no tokens and stay quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The stop signal ends the loop: the context runs out of work by itself.
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
    worker.join();
    EXPECT_EQ(emitted.load(), 1);
    EXPECT_EQ(seen, "main auth:expired null");
    EXPECT_EQ(refresh_requests(), 1u);
    EXPECT_FALSE(load_tokens(*store_).tokens);
}

TEST_F(TokenRefresh, RenewalReturnsNewerTokensWithoutARequest) {
    const Tokens t = service().seed_session("renew@example.com");
    ASSERT_TRUE(store_tokens(*store_, t));
    SessionAuthContext context{api_, store_};
    // The token the caller was refused is not the stored one, so someone has renewed already and
    // the stored tokens are the answer.
    auto same = run_await(renew_access_token(context, "an-older-access-token"));
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, t);
    EXPECT_EQ(refresh_requests(), 0u);

    // Now the refused token is the stored one, and only a request can replace it.
    auto renewed = run_await(renew_access_token(context, t.access));
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_NE(renewed->access, t.access);
    EXPECT_EQ(refresh_requests(), 1u);
}

}  // namespace
}  // namespace tsr
