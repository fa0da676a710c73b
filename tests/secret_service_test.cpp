// The credential store on the Secret Service of the test session
// (gnome-keyring, started and unlocked by scripts/test-env).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "client/auth/credentials.hpp"

namespace tsr {
namespace {

TEST(SecretServiceCredentials, StoresReadsAndDeletesTheFourEntries) {
    if (!std::getenv("TSR_TEST_ENV_ROOT")) GTEST_SKIP() << "needs the session of scripts/test-env";
    const std::string storage_id = "tsr-it-" + std::to_string(::getpid()) + "-client";
    auto vault = platform::make_secret_service_vault();

    const Tokens tokens{"access-令牌", "refresh-token", "user", 1'900'000'000};
    std::string device_id;
    {
        auto store = new_credential_store(storage_id, vault, {});
        ASSERT_TRUE(save_login(*store, current_generation(*store), tokens, "user@example.com",
                               std::string("p@ss word 密码")));
        auto id = load_or_create_device_id(*store);
        ASSERT_TRUE(id) << id.error();
        device_id = *id;
    }

    // A new store has empty caches: everything comes from the keyring.
    auto store = new_credential_store(storage_id, vault, {});
    EXPECT_EQ(load_tokens(*store).tokens, tokens);
    EXPECT_EQ(read_entry(*store, kEntryEmail), "user@example.com");
    EXPECT_EQ(read_entry(*store, kEntryRememberedPassword), "p@ss word 密码");
    EXPECT_EQ(read_entry(*store, kEntryDeviceId), device_id);
    // Kept as Windows keeps it: UTF-16 little-endian under "name.service".
    auto raw = vault->read("email." + storage_id + "-auth");
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(*raw, encode_credential_text("user@example.com"));

    // A value above the size limit is refused and nothing changes.
    EXPECT_FALSE(write_entry(*store, kEntryEmail, std::string(1281, 'x')));
    EXPECT_EQ(read_entry(*store, kEntryEmail), "user@example.com");

    clear_credentials(*store);
    for (auto name : {kEntryEmail, kEntryRememberedPassword, kEntryDeviceId})
        ASSERT_TRUE(delete_entry(*store, name));

    auto after = new_credential_store(storage_id, vault, {});
    EXPECT_FALSE(load_tokens(*after).tokens);
    for (auto name : {kEntryEmail, kEntryRememberedPassword, kEntryDeviceId}) EXPECT_FALSE(read_entry(*after, name));
    auto gone = vault->read("tokens." + storage_id + "-auth");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, platform::VaultErrorKind::NoEntry);
}

// No session bus to reach the keyring through (its address names no
// socket): the user reads that the keyring could not be reached and what to
// do, not the bus's own words.
TEST(SecretServiceCredentials, AnUnreachableKeyringIsSaidInWords) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tsr-no-bus", 1);
    auto store = new_credential_store("tsr-it-no-bus-client", platform::make_secret_service_vault(), {});
    auto id = load_or_create_device_id(*store);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(),
              "无法连接系统密钥环，登录信息没有保存。请确认已登录桌面，且密钥环服务（例如 gnome-keyring）已启动并解锁，然后重试。");
    auto raw = platform::make_secret_service_vault()->write("x.tsr-it-no-bus", platform::Blob{1});
    ASSERT_FALSE(raw);
    EXPECT_NE(raw.error().detail.find("No such file or directory"), std::string::npos) << raw.error().detail;
}

}  // namespace
}  // namespace tsr
