/*
 * Checks the rules of the generation-bound reply cache, the reading of a stored access token and
 * the classification of sign-out errors. The cache tests drive begin, check and finish by hand in
 * chosen orders, so overlapping calls are reproduced without threads or a network. They also look
 * directly at the cache fields to see what was kept.
 */
#include "client/auth/refresh.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

// Each test gets a fresh store, backed by an in-memory vault, and an empty cache, so call numbers
// start at 1 every time.
class AuthorizedCalls : public ::testing::Test {
  protected:
    std::shared_ptr<CredentialStore> store =
        new_credential_store("tsr-test-client", std::make_shared<platform::MemoryVault>(), {});
    ExperienceConfigCache cache;
    std::shared_ptr<const json> reply(int n) { return std::make_shared<const json>(n); }
};

TEST_F(AuthorizedCalls, OvertakenRepliesAreNotKept) {
    const auto gen = current_generation(*store);
    auto first = begin_authorized_call(cache, *store, gen);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->call_number, 1u);
    EXPECT_FALSE(first->cached_reply);
    ASSERT_TRUE(finish_authorized_call(cache, *store, gen, 200, 1, reply(1)));

    // Two calls overlap here: the counter goes to 2 and then 3, and both receive the reply kept
    // from call 1.
    auto second = begin_authorized_call(cache, *store, gen);
    auto third = begin_authorized_call(cache, *store, gen);
    ASSERT_TRUE(second && third);
    EXPECT_EQ(*second->cached_reply, 1);
    EXPECT_EQ(third->call_number, 3u);
    // Call 2 finishes after call 3 began: its reply goes back unused.
    auto unused = finish_authorized_call(cache, *store, gen, 200, 2, reply(2));
    ASSERT_TRUE(unused);
    EXPECT_EQ(**unused, 2);
    EXPECT_EQ(*cache.cached_reply, 1);
    // A non-200 status is not kept either.
    EXPECT_EQ(**finish_authorized_call(cache, *store, gen, 304, 3, reply(3)), 3);
    // Call 3 can finish again because the 304 changed nothing and the counter is still 3. This
    // time its reply is kept, and the replaced one, 1, comes back.
    auto replaced = finish_authorized_call(cache, *store, gen, 200, 3, reply(4));
    EXPECT_EQ(**replaced, 1);
    EXPECT_EQ(*cache.cached_reply, 4);
}

TEST_F(AuthorizedCalls, ANewSessionStartsAnEmptyCache) {
    const auto old = current_generation(*store);
    ASSERT_TRUE(begin_authorized_call(cache, *store, old));
    ASSERT_TRUE(finish_authorized_call(cache, *store, old, 200, 1, reply(1)));
    // From here on the old generation is stale, while the cache still holds the old session's
    // reply.
    const auto now = begin_new_session(*store);

    const std::string changed = "AUTH_EXPIRED: 登录状态已变更，请重新操作。";
    EXPECT_EQ(begin_authorized_call(cache, *store, old).error(), changed);
    EXPECT_EQ(check_authorized_call(cache, *store, old).error(), changed);
    EXPECT_EQ(finish_authorized_call(cache, *store, old, 200, 1, reply(9)).error(), changed);
    // Reply 9 carried the matching number 1 and status 200, so the generation check alone kept it
    // out.
    EXPECT_EQ(*cache.cached_reply, 1);

    // The first check under the new generation is what empties the cache; the counter stays at 0
    // until a call begins.
    ASSERT_TRUE(check_authorized_call(cache, *store, now));
    EXPECT_FALSE(cache.cached_reply);
    EXPECT_EQ(cache.call_counter, 0u);
    auto call = begin_authorized_call(cache, *store, now);
    EXPECT_EQ(call->call_number, 1u);
}

TEST(CurrentAccessToken, NeedsStoredTokens) {
    auto store = new_credential_store("tsr-test-client", std::make_shared<platform::MemoryVault>(), {});
    EXPECT_EQ(current_access_token(*store).error(), "请先登录");
    // The expiry of 1 lies far in the past, which shows that reading the token does not depend on
    // it.
    ASSERT_TRUE(store_tokens(*store, Tokens{"expired-but-stored", "r", "user", 1}));
    EXPECT_EQ(current_access_token(*store), "expired-but-stored");
}

// The account stream, the translation channels and the session restore all
// end on these and only these.
TEST(SignedOut, TheExpiredCodeAndTheLoginSentencesButNoOtherFailure) {
    // Some entries carry the expired code and others only a login sentence, so both ways of
    // matching are exercised.
    for (std::string_view gone : std::initializer_list<std::string_view>{"AUTH_EXPIRED", "AUTH_EXPIRED: 登录状态已失效，请重新登录。",
                                  std::string_view(kCallSessionChanged), std::string_view(kLoginCancelled),
                                  "登录状态已失效，请重新登录。", "请先登录", "请先登录：登录后才能连接翻译服务。"})
        EXPECT_TRUE(is_signed_out(gone)) << gone;
    // The first entry is the text of kRefreshCancelled: a refresh overtaken by a session change
    // must not be taken for a sign-out.
    for (std::string_view other : std::initializer_list<std::string_view>{"AUTH_SESSION_CHANGED: 登录操作已取消。", "无法连接：timed out",
                                   "CONNECTION_LOST: close_code=1006", "PHONE_NOT_REGISTERED: 这个手机号还没有注册。", ""})
        EXPECT_FALSE(is_signed_out(other)) << other;
}

}  // namespace
}  // namespace tsr
