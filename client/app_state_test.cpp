/*
 * Checks how the application state is created and shared, how the blocking lock behaves, and that
 * saving blocked words goes through the real filter build. make() creates the states with an
 * in-memory vault for the credentials, and the log and settings land in folders below root_ named
 * after the storage id. The lock tests need no state and use a bare AsyncMutex.
 */
#include "client/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/subtitle_filter/byte_matcher.hpp"
#include "client/testing/local_data.hpp"
#include "common/task_runtime.hpp"
#include "common/text.hpp"
#include "tests/support/run.hpp"

namespace tsr {
namespace {

class AppStateTest : public testing_support::LocalDataTest {
  protected:
    AppState make(std::string base_url, std::uint8_t edition = kEditionNormal) {
        ClientRuntimeConfig config = load_runtime_config_from_text("", edition);
        // The normal edition's word here is "client", not the "normal" of the log line, hence the
        // folder tsr-test-client below.
        config.storage_id = "tsr-test-" + std::string(edition_word(edition));
        config.backend_base_url = std::move(base_url);
        return create_app_state_with(config, edition, [this](std::string_view id) {
            ids_.push_back(std::string(id));
            return new_credential_store(id, std::make_shared<platform::MemoryVault>(), {});
        });
    }

    // A file that cannot be opened reads as empty text, so a test has to check for content before
    // it looks at lines.
    std::string read(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Storage ids handed to the credential factory in call order; each make() adds one.
    std::vector<std::string> ids_;
};

TEST_F(AppStateTest, StartLogsItsLineAndSavesTheSettings) {
    AppState s = make("https://api.example.test");
    const auto folder = root_ / "tsr-test-client";
    std::string log = read(folder / "logs" / "client.log");
    ASSERT_FALSE(log.empty());
    std::string first = log.substr(0, log.find('\n'));
    // Only the end is compared, which leaves open what the log writes before the event's name.
    EXPECT_TRUE(first.ends_with(" application_started edition=normal version=1.6.6")) << first;
    // The test saves nothing itself: creating the state is enough to leave the file.
    EXPECT_TRUE(std::filesystem::exists(folder / "settings.json"));
    EXPECT_EQ(ids_, (std::vector<std::string>{"tsr-test-client"}));

    AppState streamer = make("https://api.example.test", kEditionStreamer);
    EXPECT_EQ(streamer.edition, kEditionStreamer);
    EXPECT_TRUE(streamer.settings->streamer_edition());
    std::string slog = read(root_ / "tsr-test-streamer" / "logs" / "client.log");
    EXPECT_NE(slog.find(" application_started edition=streamer version=1.6.6\n"), std::string::npos) << slog;
}

TEST_F(AppStateTest, HttpsOnlyExactlyForALowerCaseSecureScheme) {
    const std::pair<const char*, bool> cases[] = {
        {"https://api.example.test", true},
        {"http://127.0.0.1:9", false},
        {"HTTPS://api.example.test", false},
        {"", false},
    };
    for (auto [url, https_only] : cases) EXPECT_EQ(make(url).http_client->options().https_only, https_only) << url;
}

TEST_F(AppStateTest, CopiesShareEverythingButTheConfiguration) {
    AppState a = make("https://api.example.test");
    AppState b = a;
    b.config.client_version = "9.9.9";
    EXPECT_EQ(a.config.client_version, "1.6.6");
    // These compare pointers, so equality means the same object and not merely equal contents.
    EXPECT_EQ(a.settings, b.settings);
    EXPECT_EQ(a.translation, b.translation);
    EXPECT_EQ(a.audio_check, b.audio_check);
    EXPECT_EQ(a.credentials, b.credentials);
    EXPECT_FALSE(a.translation->session);
    EXPECT_FALSE(a.audio_check->check);
    EXPECT_EQ(talent_subscription_text(a.account_events->state.subscription.current()),
              R"({"cards":false,"recruits":[],"type":"talent.subscribe"})");
}

TEST(AppStateLock, BlockingLockWaitsForTheHolder) {
    AsyncMutex m;
    ASSERT_TRUE(m.try_lock());
    std::atomic<bool> got{false};
    std::thread t([&] {
        auto g = lock_blocking(m);
        got = true;
    });
    // Waits until the thread is queued on the lock. Without this, a false `got` could just mean
    // that the thread had not started.
    ASSERT_TRUE(testing::wait_until([&] { return m.has_waiters(); }));
    EXPECT_FALSE(got);
    m.unlock();
    t.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(m.try_lock());  // the guard released it
}

TEST(AppStateLockDeathTest, BlockingLockOnATaskWorkerStopsTheProcess) {
    // The promise is never set, so the statement cannot finish by itself and only the worker's
    // panic ends the process.
    EXPECT_DEATH(
        {
            TaskRuntime runtime(1, 1);
            AsyncMutex m;
            std::promise<void> never;
            runtime.spawn([&] { auto g = lock_blocking(m); });
            never.get_future().wait();
        },
        "lock_blocking on a task worker");
}

}  // namespace
}  // namespace tsr

namespace tsr {
namespace {

// The store's trial is the real filter build. A word too long for the
// matcher is refused by the words' length bound before it is tried, and the
// longest list the bounds allow (100 words of 100 four-byte characters)
// builds and is saved.
TEST_F(AppStateTest, SavingBlockedWordsBuildsTheFilter) {
    AppState s = make("https://api.example.test");
    Settings settings = read_settings(*s.settings);
    settings.custom_blocked_words_enabled = true;
    settings.custom_blocked_words = {"noob", std::string(kDefaultMatcherStates, 'x')};
    // One word over the bound refuses the whole save, although "noob" is within it.
    auto refused = persist_settings(*s.settings, settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "每个屏蔽词最多 100 个字符");

    settings.custom_blocked_words.clear();
    for (int i = 0; i < 100; ++i) {
        // The leading number keeps the hundred words different, and the padding brings each to 100
        // characters: "42" gets 98 emoji, 2 + 98 * 4 = 394 bytes.
        std::string word = std::to_string(i);
        while (char_count(word) < 100) word += "😀";
        settings.custom_blocked_words.push_back(word);
    }
    auto saved = persist_settings(*s.settings, settings);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->custom_blocked_words.size(), 100u);
}

}  // namespace
}  // namespace tsr
