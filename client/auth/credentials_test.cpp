/*
 * Checks the credential store against an in-memory vault, from the byte form of a stored text up
 * to login, logout and the device id. The fixture reaches into the vault directly, so a difference
 * between the store's cache and what is really stored shows up. The vault lasts for the whole test
 * while stores are made on demand: a second store on the same vault plays the next run of the
 * program, with an empty cache but the earlier entries. Several tests raise the session generation
 * between calls to see outdated writes refused.
 */
#include "client/auth/credentials.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/json.hpp"

namespace tsr {
namespace {

using platform::MemoryVault;

constexpr const char* kService = "tsr-translator-prod-client-auth";

class Credentials : public ::testing::Test {
  protected:
    // Each call gives a new store with an empty cache and generation 0 on the shared vault. Keep
    // one store to test caching; call again to see what a later run would find.
    std::shared_ptr<CredentialStore> store(std::vector<std::string> extra_legacy = {}) {
        return new_credential_store("tsr-translator-prod-client", vault, std::move(extra_legacy));
    }
    // Writes past the store, so a store that has already read the entry keeps its cached answer.
    void put(const std::string& entry, const std::string& service, const std::string& text) {
        vault->put(entry + "." + service, encode_credential_text(text));
    }
    std::optional<std::string> stored(const std::string& entry, const std::string& service) {
        auto blob = vault->peek(entry + "." + service);
        if (!blob) return std::nullopt;
        return decode_credential_text(*blob);
    }
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    const Tokens tokens{"acc", "ref", "admin", 1'700'000'000};
    const std::string tokens_text = R"({"access":"acc","refresh":"ref","role":"admin","accessExpiresAt":1700000000})";
};

TEST_F(Credentials, ServiceNamesAndFallbacks) {
    // Given are an unsorted list, a duplicate and the current service name. The result is sorted,
    // holds "aa-old-auth" once and gains "tsr-translator-prod-auth", the storage id with "-client"
    // replaced by "-auth".
    auto s = store({"zz-old-auth", "aa-old-auth", "aa-old-auth", "tsr-translator-prod-client-auth"});
    EXPECT_EQ(s->service_name, kService);
    EXPECT_EQ(s->legacy_service_names,
              (std::vector<std::string>{"aa-old-auth", "tsr-translator-prod-auth", "zz-old-auth"}));

    EXPECT_TRUE(new_credential_store("-client", vault, {})->legacy_service_names.empty());
    EXPECT_TRUE(new_credential_store("-streamer", vault, {})->legacy_service_names.empty());
    EXPECT_EQ(new_credential_store("x-streamer", vault, {})->legacy_service_names,
              std::vector<std::string>{"x-auth"});
    // A suffix rule that yields the current name drops it.
    EXPECT_TRUE(new_credential_store("a", vault, {"a-auth"})->legacy_service_names.empty());
}

TEST_F(Credentials, StoredFormIsUtf16) {
    // "a" is 0x0061 and "€" 0x20AC, stored low byte first. "𝄞" is U+1D11E, beyond 16 bits: less
    // 0x10000 it is 0xD11E, whose upper ten bits give 0xD834 and lower ten 0xDD1E.
    EXPECT_EQ(encode_credential_text("a€𝄞"),
              (platform::Blob{0x61, 0x00, 0xAC, 0x20, 0x34, 0xD8, 0x1E, 0xDD}));
    EXPECT_EQ(decode_credential_text({0x61, 0x00, 0xAC, 0x20, 0x34, 0xD8, 0x1E, 0xDD}), "a€𝄞");
    EXPECT_EQ(decode_credential_text({}), "");
    EXPECT_FALSE(decode_credential_text({0x61}));                    // odd length
    EXPECT_FALSE(decode_credential_text({0x00, 0xDC, 0x61, 0x00}));  // lone low surrogate
    EXPECT_FALSE(decode_credential_text({0x34, 0xD8, 0x61, 0x00}));  // high without low
    EXPECT_FALSE(decode_credential_text({0x34, 0xD8}));              // high at the end

    // Unreadable stored values count as absent.
    vault->put(std::string("email.") + kService, {0x61, 0x00, 0x62});
    EXPECT_FALSE(read_entry(*store(), kEntryEmail));
}

TEST_F(Credentials, ValueLimitIsInUtf16Units) {
    auto s = store();
    // A unit takes two bytes, so 1280 units fill exactly the 2560 bytes named in the error below,
    // and 1281 units would need 2562.
    EXPECT_TRUE(write_entry(*s, kEntryEmail, std::string(1280, 'a')));
    // 427 three-byte characters are 1,281 bytes of UTF-8 but 427 units.
    EXPECT_TRUE(write_entry(*s, kEntryEmail, [] {
        std::string t;
        for (int i = 0; i < 427; ++i) t += "密";
        return t;
    }()));
    auto too_long = write_entry(*s, kEntryEmail, std::string(1281, 'b'));
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().find("2560"), std::string::npos) << too_long.error();
    EXPECT_EQ(read_entry(*s, kEntryEmail)->size(), 427u * 3);
}

TEST_F(Credentials, TokensJson) {
    EXPECT_EQ(tokens_to_json(tokens), tokens_text);
    EXPECT_EQ(parse_tokens(tokens_text), tokens);
    EXPECT_EQ(parse_tokens(R"({"role":"","accessExpiresAt":-9223372036854775808,"refresh":"","access":"","x":[]})"),
              (Tokens{"", "", "", INT64_MIN}));
    // One reason per text: a missing key, a fraction, a number one above the signed 64-bit
    // maximum, a number in quotes, a null role, a repeated key, an array instead of an object, and
    // no text at all.
    for (const char* bad : {
             R"({"access":"a","refresh":"r","role":"u"})",
             R"({"access":"a","refresh":"r","role":"u","accessExpiresAt":1.0})",
             R"({"access":"a","refresh":"r","role":"u","accessExpiresAt":9223372036854775808})",
             R"({"access":"a","refresh":"r","role":"u","accessExpiresAt":"1"})",
             R"({"access":"a","refresh":"r","role":null,"accessExpiresAt":1})",
             R"({"access":"a","access":"b","refresh":"r","role":"u","accessExpiresAt":1})",
             R"(["a","r","u",1])",
             "",
         }) {
        EXPECT_FALSE(parse_tokens(bad)) << bad;
    }
    // Junk or a second record after a NUL byte is refused, not cut off.
    for (const std::string& bad : {tokens_text + std::string("\0junk", 5), tokens_text + '\0' + tokens_text}) {
        EXPECT_FALSE(parse_tokens(bad)) << bad;
    }
    EXPECT_FALSE(tokens_to_json(Tokens{"\xff", "r", "u", 1}));
}

TEST_F(Credentials, LegacyServiceThatSortsFirstIsMigrated) {
    // The two services hold different tokens and emails, so mixing them or following the order
    // passed to store() would show. Sorting the names puts "a-legacy-auth" first.
    put("tokens", "b-legacy-auth", R"({"access":"b","refresh":"rb","role":"user","accessExpiresAt":5})");
    put("tokens", "a-legacy-auth", tokens_text);
    put("email", "a-legacy-auth", "old@example.com");
    put("device_id", "a-legacy-auth", "OLD-FORM-ID");
    put("remembered_password", "a-legacy-auth", "secret1");
    put("email", "b-legacy-auth", "other@example.com");
    auto s = store({"b-legacy-auth", "a-legacy-auth"});

    EXPECT_EQ(load_tokens(*s).tokens, tokens);
    EXPECT_EQ(stored("tokens", kService), tokens_text);
    // Nothing but the tokens was asked for, yet by now the other three entries have been copied
    // from the same service as well.
    EXPECT_EQ(stored("email", kService), "old@example.com");
    EXPECT_EQ(stored("device_id", kService), "OLD-FORM-ID");
    EXPECT_EQ(stored("remembered_password", kService), "secret1");
    // The legacy entries stay where they were.
    EXPECT_EQ(stored("tokens", "a-legacy-auth"), tokens_text);
    EXPECT_EQ(stored("email", "a-legacy-auth"), "old@example.com");
    // An identifier of another form is returned as stored.
    EXPECT_EQ(load_or_create_device_id(*s), "OLD-FORM-ID");
}

TEST_F(Credentials, UnreadableTokensCountAsSignedOut) {
    put("tokens", kService, R"({"access":"a","refresh":"r","role":"u"})");
    put("email", kService, "me@example.com");
    auto s = store();
    EXPECT_FALSE(load_tokens(*s).tokens);
    AuthState state = load_auth_state(*s);
    EXPECT_FALSE(state.signed_in);
    EXPECT_EQ(state.role, "user");
    EXPECT_EQ(auth_state_to_json(state).dump(),
              R"({"signedIn":false,"email":"me@example.com","role":"user","rememberPassword":false,"rememberedPassword":""})");

    // A broken current entry lets a legacy service's tokens through.
    put("tokens", "tsr-translator-prod-auth", tokens_text);
    // A new store is needed because the first one has already cached that there are no tokens.
    EXPECT_EQ(load_tokens(*store()).tokens, tokens);
}

TEST_F(Credentials, EachEntryIsReadOncePerRun) {
    auto s = store({"legacy-auth"});
    put("email", kService, "me@example.com");
    // These first reads fill the cache, and the two misses are remembered just like the hit.
    EXPECT_EQ(read_entry(*s, kEntryEmail), "me@example.com");
    EXPECT_FALSE(read_entry(*s, kEntryRememberedPassword));
    EXPECT_FALSE(load_tokens(*s).tokens);
    vault->reset_counts();
    put("email", kService, "changed@example.com");
    put("remembered_password", kService, "pw");
    EXPECT_EQ(read_entry(*s, kEntryEmail), "me@example.com");
    EXPECT_FALSE(read_entry(*s, kEntryRememberedPassword));
    EXPECT_FALSE(load_tokens(*s).tokens);
    EXPECT_EQ(vault->counts().reads, 0u);
}

TEST_F(Credentials, ClearingKeepsTheLoginDetailsAndReadsNothing) {
    auto s = store();
    ASSERT_TRUE(save_login(*s, 0, tokens, "me@example.com", std::string("pw123456")));
    put("access_token", kService, "very old");
    clear_credentials(*s);
    vault->reset_counts();
    EXPECT_FALSE(load_tokens(*s).tokens);
    // Clearing leaves a known "no tokens" state in the cache. If it merely emptied the cache, this
    // load would go back to the vault.
    EXPECT_EQ(vault->counts().reads, 0u);
    EXPECT_FALSE(stored("tokens", kService));
    EXPECT_FALSE(stored("access_token", kService));

    AuthState state = load_auth_state(*s);
    EXPECT_FALSE(state.signed_in);
    EXPECT_EQ(state.email, "me@example.com");
    EXPECT_TRUE(state.remember_password);
    EXPECT_EQ(state.remembered_password, "pw123456");
}

TEST_F(Credentials, ClearedEntriesDoNotComeBackFromLegacyServices) {
    put("tokens", "legacy-auth", tokens_text);
    put("remembered_password", "legacy-auth", "old-secret");
    put("email", "legacy-auth", "old@example.com");
    {
        auto s = store({"legacy-auth"});
        ASSERT_TRUE(load_tokens(*s).tokens);  // migrated
        // The generation is raised by hand because begin_new_session takes generation_lock itself,
        // and locking a std::mutex twice on one thread is undefined. For the same reason
        // clear_credentials must not take that lock.
        std::lock_guard lock(s->generation_lock);
        ++s->session_generation;
        clear_credentials(*s);
    }
    {
        // The next run: still signed out, and a login without remembering
        // forgets the password for good.
        auto s = store({"legacy-auth"});
        EXPECT_FALSE(load_tokens(*s).tokens);
        EXPECT_EQ(read_entry(*s, kEntryRememberedPassword), "old-secret");
        ASSERT_TRUE(save_login(*s, begin_new_session(*s), tokens, "new@example.com", std::nullopt));
    }
    auto s = store({"legacy-auth"});
    AuthState state = load_auth_state(*s);
    EXPECT_TRUE(state.signed_in);
    EXPECT_FALSE(state.remember_password);
    EXPECT_EQ(state.remembered_password, "");
    EXPECT_EQ(state.email, "new@example.com");
    // A legacy copy left behind would be migrated again by the next run, bringing back the
    // password or undoing a logout.
    EXPECT_FALSE(stored("remembered_password", "legacy-auth"));
    EXPECT_FALSE(stored("tokens", "legacy-auth"));
}

TEST_F(Credentials, GenerationGuardsWrites) {
    auto s = store();
    const Tokens other{"x", "y", "user", 1};
    ASSERT_TRUE(store_tokens(*s, tokens));
    const std::uint64_t stale = current_generation(*s);
    const std::uint64_t current = begin_new_session(*s);
    EXPECT_EQ(current, stale + 1);

    EXPECT_EQ(save_login(*s, stale, other, "a@b", std::string("pw")).error(), "AUTH_EXPIRED: 登录操作已取消。");
    EXPECT_EQ(save_refreshed_tokens(*s, stale, other).error(), "AUTH_SESSION_CHANGED: 登录状态已变更，请重新操作。");
    // An outdated clear_session reports nothing and changes nothing, so a late logout cannot end
    // the newer session.
    clear_session(*s, stale);
    EXPECT_EQ(load_tokens(*s).tokens, tokens);
    EXPECT_EQ(current_generation(*s), current);
    EXPECT_FALSE(stored("email", kService));

    ASSERT_TRUE(save_refreshed_tokens(*s, current, other));
    EXPECT_EQ(load_tokens(*s).tokens, other);
    clear_session(*s, current);
    EXPECT_FALSE(load_tokens(*s).tokens);
    // clear_session raises the generation itself, here from 1 to 2, so work begun before it is
    // turned away.
    EXPECT_EQ(load_tokens(*s).generation, current + 1);
}

TEST_F(Credentials, WriteFailuresAreReportedAndLeaveTheCache) {
    auto s = store();
    ASSERT_TRUE(store_tokens(*s, tokens));
    vault->fail_writes("keyring is locked");
    EXPECT_EQ(store_tokens(*s, Tokens{"n", "n", "n", 2}).error(), "keyring is locked");
    EXPECT_EQ(save_login(*s, current_generation(*s), Tokens{"n", "n", "n", 2}, "a", std::nullopt).error(),
              "keyring is locked");
    // The cache still holds the last tokens that were really stored; a failed write must not put
    // memory ahead of the vault.
    EXPECT_EQ(load_tokens(*s).tokens, tokens);
    auto id = load_or_create_device_id(*s);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "keyring is locked");
    vault->fail_writes("");
    EXPECT_TRUE(load_or_create_device_id(*s));
}

TEST_F(Credentials, DeviceIdIsARandomVersion4Uuid) {
    auto s = store();
    auto id = load_or_create_device_id(*s);
    ASSERT_TRUE(id);
    EXPECT_EQ(load_or_create_device_id(*s), *id);
    EXPECT_EQ(load_or_create_device_id(*store()), *id);  // and the next run
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    // The id is a UUID without hyphens. Position 12 is the version digit, and position 16 starts
    // with the variant bits 10, which leaves 8, 9, a or b.
    EXPECT_EQ((*id)[12], '4');
    EXPECT_NE(std::string("89ab").find((*id)[16]), std::string::npos);
    auto other_vault = std::make_shared<MemoryVault>();
    EXPECT_NE(load_or_create_device_id(*new_credential_store("tsr-translator-prod-client", other_vault, {})), *id);
}

TEST_F(Credentials, EntryTargets) {
    EXPECT_EQ(credential_target_name("tokens", kService), std::string("tokens.") + kService);
    // An empty service name is refused, and so is one of 32767 characters, which with "tokens." in
    // front makes a target of 32774.
    EXPECT_FALSE(open_entry(*vault, "", "tokens"));
    EXPECT_FALSE(open_entry(*vault, std::string(32767, 's'), "tokens"));
    auto entry = open_entry(*vault, kService, "email");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->get_password().error().kind, platform::VaultErrorKind::NoEntry);
}

}  // namespace
}  // namespace tsr
