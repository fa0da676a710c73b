// The fixed-height caption's streamer check against the stand-in service's
// creator accounts: the same service call the client makes, the login
// generation around it, and the renderer start that trusts it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "client/app_state.hpp"
#include "client/overlay_controller.hpp"
#include "client/overlay_commands.hpp"
#include "client/settings/store.hpp"
#include "client/testing/test_folder.hpp"
#include "platform/credential_vault.hpp"
#include "tests/support/account_state.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"

namespace tsr {
namespace {

using testing::run_await;
using testing::wait_until;

std::filesystem::path fake_renderer() {
    const char* dir = std::getenv("TSR_BUILD_DIR");
    return std::filesystem::path(dir ? dir : "build") / "client" / "fake_subtitle_renderer";
}

class OverlayStreamer : public testing::StandinSuite {
  protected:
    void SetUp() override {
        // The base comes first, because the account state below is built on its service().
        StandinSuite::SetUp();
        dir_ = testing_support::fresh_test_folder("tsr-overlay-streamer");
        state_ = testing::account_test_state(service(), api_, std::make_shared<platform::MemoryVault>(),
                                             "overlay-streamer");
        Settings fixed = default_settings(true);
        fixed.overlay_fixed_height = kFixedCaptionHeight;
        // The store and the controller start from the same settings, both with the fixed caption
        // height.
        store_ = std::make_unique<SettingsStore>(dir_ / "settings.json", fixed, false);
        ::setenv("TSR_FAKE_RENDERER", "answer", 1);
        OverlayHost host;
        host.renderer_program = fake_renderer();
        host.settings = store_.get();
        host.credentials = state_.credentials;
        host.translation = state_.translation;
        // Each blocking job gets a thread of its own, so it does not hold up the thread that asked
        // for it.
        host.spawn_blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
        host.ensure_streamer_allowed = [this] { return check_streamer_right(state_); };
        controller_ = std::make_unique<OverlayController>(std::move(host), fixed);
    }
    void TearDown() override {
        // Null if SetUp stopped early. The controller is shut down before its settings folder is
        // removed.
        if (controller_) controller_->shutdown();
        std::filesystem::remove_all(dir_);
    }

    // Signs in as `account` with the given creator status, as a new login.
    void log_in(const std::string& account, const std::string& creator_status) {
        const Tokens tokens = service().seed_session(account);
        service().control("POST", "/__control/users",
                          json{{"account", account}, {"password", "x"}, {"creator_status", creator_status}});
        ASSERT_TRUE(store_tokens(*state_.credentials, tokens));
        // This is what makes it a new login: signing in again as the same account also ends what
        // was confirmed before.
        begin_new_session(*state_.credentials);
    }
    OverlayResult verify() { return run_await(controller_->verify_streamer_for_overlay(true)); }

    std::filesystem::path dir_;
    AppState state_;
    std::unique_ptr<SettingsStore> store_;
    // Declared last so that it is destroyed first: its host holds a raw pointer to store_ and a
    // callback that reads state_.
    std::unique_ptr<OverlayController> controller_;
};

TEST_F(OverlayStreamer, RefusalsFollowTheLoginAndTheAccount) {
    struct Case {
        const char* account;
        const char* creator_status;  // null: not signed in
        const char* error;
    };
    // The signed-out case has to come first, since the cases share one fixture and log_in() leaves
    // tokens behind. "Active" with a capital is refused like "paused": the status must match
    // "active" exactly.
    const Case cases[] = {
        {nullptr, nullptr, "请先登录"},
        {"paused@example.com", "paused", "主播资格未开通或已暂停。"},
        {"cased@example.com", "Active", "主播资格未开通或已暂停。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        if (c.account) log_in(c.account, c.creator_status);
        auto r = verify();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // Nothing confirmed: the caption does not start.
        auto shown = controller_->show_overlay(true);
        ASSERT_FALSE(shown);
        // Whatever the reason for the refusal, starting the caption gives the same request to
        // verify again.
        EXPECT_EQ(shown.error(), kStreamerReverify);
    }
}

TEST_F(OverlayStreamer, AConfirmationHoldsOnlyForTheLoginItWasMadeFor) {
    log_in("streamer@example.com", "active");
    // A new login while the service is still answering: the answer is stale.
    service().script({{"method", "GET"}, {"path", "/v1/creator/overview"}, {"hold", true}, {"json", {{"status", "active"}}}});
    // verify() blocks until the held answer is released, so it needs its own thread while this one
    // changes the login.
    auto pending = std::async(std::launch::async, [this] { return verify(); });
    // The request must have reached the service before the login changes; otherwise the check
    // could begin under the new login and rightly succeed.
    ASSERT_TRUE(wait_until([&] { return !service().requests_to("/v1/creator/overview").empty(); }));
    // Same account and still active, so the login is the only thing that can make the answer
    // stale.
    log_in("streamer@example.com", "active");
    service().release("/v1/creator/overview");
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "登录状态已变更，请重新操作。");

    ASSERT_TRUE(verify());
    ASSERT_TRUE(controller_->show_overlay(true));
    // Hidden again, so that the next show is a fresh start that has to pass the check.
    ASSERT_TRUE(controller_->show_overlay(false));

    // Signed in anew, even as a streamer: asked again before the caption shows.
    log_in("other-streamer@example.com", "active");
    auto shown = controller_->show_overlay(true);
    // The confirmation from before belonged to the previous login, so an active status on the new
    // account does not carry it over.
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), kStreamerReverify);
    ASSERT_TRUE(verify());
    EXPECT_TRUE(controller_->show_overlay(true));
}

}  // namespace
}  // namespace tsr
