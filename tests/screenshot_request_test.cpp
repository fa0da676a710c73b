// The chat screenshot request against the stand-in service over TLS: what is
// sent, the one token renewal, the status texts, the reply checks and the
// body limit, with the capture scripted.
#include <gtest/gtest.h>

#include "client/screenshot_capture.hpp"
#include "client/screenshot_translation.hpp"
#include "common/result.hpp"
#include "common/task_runtime.hpp"
#include "tests/support/account_state.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"

namespace tsr {
namespace {

using testing::run_await;

constexpr const char* kPath = "/v1/translate/screenshot";

// A small real picture, as the capture would give.
std::string small_webp() {
    // 64 × 48 pixels of 3 bytes are 9,216 values; i * 7 wraps at 256 (37 gives 259, stored as 3),
    // so the picture is a repeating pattern with the same pixels in each run.
    std::vector<std::uint8_t> rgb(64 * 48 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t(i * 7);
    return *encode_screenshot_webp(rgb, 64, 48);
}

// SetUp signs the user in and builds a job that succeeds as it stands; the tests then change the
// job, the capture or the service's answer and run it again.
class ScreenshotRequest : public testing::StandinSuite {
  protected:
    void SetUp() override {
        StandinSuite::SetUp();
        state_ = testing::account_test_state(service(), api_, std::make_shared<platform::MemoryVault>(),
                                             "tsr-test-screenshot");
        service().control("POST", "/__control/users", json{{"account", "me@example.com"}, {"password", "password1"}});
        ASSERT_TRUE(store_tokens(*state_.credentials, service().seed_session("me@example.com")));
        // Tokens and generation come from one load, so they describe the same login; the last test
        // begins a new session during the capture to put the generation out of date.
        const LoadedTokens loaded = load_tokens(*state_.credentials);
        job_.api = api_client_from_state(state_);
        job_.credentials = state_.credentials;
        job_.tokens = loaded.tokens;
        job_.generation = loaded.generation;
        job_.language = "ja";
        job_.request_id = screenshot_request_id();
        job_.gate = ScreenshotGate{readiness_, true};
        deps_.runtime = &runtime_;
        deps_.capture = [this] { return tsr::Result<std::string>(webp_); };
    }
    ScreenshotResult run() { return run_await(translate_screenshot(job_, deps_)); }
    // Lists the requests that reached the screenshot handler; a scripted reply is given ahead of
    // it and leaves no entry here.
    json received() { return service().control("GET", "/__control/screenshot")["received"]; }
    void plan(json p) { service().control("POST", "/__control/screenshot", p); }

    AppState state_;
    TaskRuntime runtime_{2, 2};
    // Shared with the job's gate, so a test can change it in the middle of a request: 1 lets the
    // request through, 2 closes the gate.
    std::shared_ptr<std::atomic<int>> readiness_ = std::make_shared<std::atomic<int>>(1);
    std::string webp_ = small_webp();
    ScreenshotJob job_;
    ScreenshotRequestDeps deps_;
};

TEST_F(ScreenshotRequest, SendsTheImageAndShowsTheItems) {
    plan({{"items", json::array({{{"sender", "Ann"}, {"translation", "守B点"}}, {{"translation", "好"}}})}});
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (std::vector<ScreenshotItem>{{"Ann", "守B点"}, {std::nullopt, "好"}}));

    json got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["headers"]["x-request-id"], job_.request_id);
    EXPECT_EQ(got[0]["headers"]["content-type"], "image/webp");
    EXPECT_EQ(got[0]["headers"]["authorization"], "Bearer " + job_.tokens->access);
    EXPECT_EQ(got[0]["query"], "language=ja");
    EXPECT_EQ(got[0]["format"], "WEBP");
    EXPECT_EQ(got[0]["width"], 64);
    EXPECT_EQ(got[0]["height"], 48);
    EXPECT_EQ(got[0]["size"], webp_.size());
}

TEST_F(ScreenshotRequest, RefusedRepliesAndStatusTexts) {
    struct Case {
        const char* name;
        json plan;
        json script;  // a scripted status reply, or null
        std::string_view text;
    };
    const Case cases[] = {
        {"another request id", {{"mode", "wrong_id"}}, nullptr, kShotBadReply},
        {"an extra key", {{"mode", "extra_key"}}, nullptr, kShotBadReply},
        {"one byte past the limit", {{"pad_to", 524'289}}, nullptr, kShotBadReply},
        {"forbidden", json::object(), {{"status", 403}}, kShotForbidden},
        {"too frequent", json::object(), {{"status", 429}}, kShotTooFrequent},
        {"server error", json::object(), {{"status", 502}}, kShotFailed},
        {"not JSON", json::object(), {{"status", 200}, {"body", "<html>"}}, kShotBadReply},
    };
    for (const auto& c : cases) {
        // After the reset the account and session are made again and job_.tokens is reloaded, or
        // the request would not carry the session just seeded. job_.generation stays as SetUp
        // loaded it.
        service().reset();
        service().control("POST", "/__control/users", json{{"account", "me@example.com"}, {"password", "password1"}});
        ASSERT_TRUE(store_tokens(*state_.credentials, service().seed_session("me@example.com")));
        job_.tokens = load_tokens(*state_.credentials).tokens;
        plan(c.plan);
        // Without a script the plan shapes the handler's reply; with one, the scripted status or
        // body answers before the handler does.
        if (!c.script.is_null()) {
            json s = c.script;
            s["method"] = "POST";
            s["path"] = kPath;
            service().script(s);
        }
        auto result = run();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.text) << c.name;
    }

    service().reset();
    service().control("POST", "/__control/users", json{{"account", "me@example.com"}, {"password", "password1"}});
    ASSERT_TRUE(store_tokens(*state_.credentials, service().seed_session("me@example.com")));
    job_.tokens = load_tokens(*state_.credentials).tokens;
    // 524,288 is 512 × 1024, and a body of exactly that size is accepted; with 524,289 refused
    // above, the limit is inclusive.
    plan({{"pad_to", 524'288}});
    auto at_limit = run();
    EXPECT_TRUE(at_limit) << at_limit.error();
}

TEST_F(ScreenshotRequest, RefusedTokenIsRenewedOnce) {
    service().script({{"method", "POST"}, {"path", kPath}, {"status", 401}});
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    // Unlike received(), this counts scripted refusals too: the 401 and the repeat with the new
    // token make two.
    auto sent = service().requests_to(kPath);
    ASSERT_EQ(sent.size(), 2u);
    const std::string renewed = load_tokens(*state_.credentials).tokens->access;
    EXPECT_NE(renewed, job_.tokens->access);
    EXPECT_EQ(sent[1]["headers"]["authorization"], "Bearer " + renewed);
    EXPECT_EQ(received()[0]["size"], webp_.size());  // the scripted refusal never reached the handler

    // A second refusal after the renewal ends the request.
    service().script({{"method", "POST"}, {"path", kPath}, {"status", 401}, {"times", 2}});
    // The job now starts from the renewed token; the two scripted refusals meet its first try and
    // the repeat.
    job_.tokens = load_tokens(*state_.credentials).tokens;
    auto twice = run();
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), kShotLoginExpired);
}

TEST_F(ScreenshotRequest, ChecksBeforeAnythingIsSent) {
    job_.tokens.reset();
    EXPECT_EQ(run().error(), kShotSignInFirst);
    job_.tokens = load_tokens(*state_.credentials).tokens;

    // The session stops while the picture is taken.
    deps_.capture = [this] {
        // The gate is open when the request starts and closes inside the capture, so it has to be
        // looked at again once the picture is there.
        readiness_->store(2);
        return tsr::Result<std::string>(webp_);
    };
    EXPECT_EQ(run().error(), kShotGateClosed);
    readiness_->store(1);

    deps_.capture = [] { return tsr::Result<std::string>(std::unexpected(std::string(kCaptureNotTheGame))); };
    EXPECT_EQ(run().error(), kCaptureNotTheGame);

    // The return type is spelled out because a lambda that only throws would deduce void. The
    // exception becomes an error result and does not escape run().
    deps_.capture = []() -> tsr::Result<std::string> { throw std::runtime_error("crashed"); };
    EXPECT_EQ(run().error(), kShotCaptureJobFailed);

    // Another login meanwhile.
    deps_.capture = [this] {
        (void)begin_new_session(*state_.credentials);
        return tsr::Result<std::string>(webp_);
    };
    // This case comes last because the new session leaves job_ with an outdated generation, which
    // nothing here restores.
    EXPECT_EQ(run().error(), kShotLoginChanged);
    // Covers all five runs above: none of them reached the handler.
    EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace tsr
