// The overlay's streamer check against the stand-in service's accounts: a
// fixed-height caption needs the account's creator status "active",
// confirmed for the login in force.
#include <gtest/gtest.h>

#include "client/auth/credentials.hpp"
#include "client/auth/requests.hpp"
#include "client/gpu_overlay.hpp"
#include "platform/credential_vault.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"

namespace tsr {
namespace {

using testing::run_await;

class OverlayStreamer : public testing::StandinSuite {
  protected:
    void SetUp() override {
        StandinSuite::SetUp();
        credentials_ = new_credential_store("overlay-streamer-test", std::make_shared<platform::MemoryVault>(), {});
        OverlayHost host;
        host.credentials = credentials_;
        host.ensure_streamer_allowed = [this]() -> boost::asio::awaitable<OverlayResult> {
            LoadedTokens loaded = load_tokens(*credentials_);
            auto r = co_await ensure_streamer_allowed(api_, loaded.tokens ? loaded.tokens->access : "", true);
            if (login_during_check_) begin_new_session(*credentials_);
            co_return r;
        };
        Settings fixed = default_settings(false);
        fixed.overlay_fixed_height = 512;
        controller_ = std::make_unique<OverlayController>(std::move(host), fixed);
    }

    void log_in(const std::string& account, const std::string& status) {
        const Tokens t = service().seed_session(account);
        service().control("POST", "/__control/users",
                          json{{"account", account}, {"password", "x"}, {"creator_status", status}});
        ASSERT_TRUE(store_tokens(*credentials_, t));
        begin_new_session(*credentials_);
    }
    OverlayResult verify() { return run_await(controller_->verify_streamer_for_overlay(true)); }

    std::shared_ptr<CredentialStore> credentials_;
    std::unique_ptr<OverlayController> controller_;
    bool login_during_check_ = false;
};

TEST_F(OverlayStreamer, AccountsAndLogins) {
    EXPECT_EQ(verify().error(), kLoginFirst);
    EXPECT_TRUE(run_await(controller_->verify_streamer_for_overlay(false)));
    EXPECT_TRUE(service().requests_to("/v1/creator/overview").empty());

    log_in("viewer@example.com", "suspended");
    EXPECT_EQ(verify().error(), "主播资格未开通或已暂停。");

    log_in("streamer@example.com", "active");
    login_during_check_ = true;
    EXPECT_EQ(verify().error(), kLoginChanged);
    login_during_check_ = false;
    ASSERT_TRUE(verify());
    EXPECT_EQ(service().requests_to("/v1/creator/overview").size(), 3u);

    // A new login makes the confirmation stale: the caption is refused
    // before any renderer starts.
    begin_new_session(*credentials_);
    auto shown = controller_->show_overlay(true);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), kStreamerReverify);
    EXPECT_FALSE(controller_->current_link());
}

}  // namespace
}  // namespace tsr
