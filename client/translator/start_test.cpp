/*
 * Tests starting and stopping a translation session against in-process fakes, with a real settings
 * store in a fresh folder. The fixture's fields steer what the fakes answer and record what they
 * were asked, while its lock and slot persist between calls, so a second start meets the session
 * left by the first. Each call runs its coroutine to completion before returning, so results can
 * be checked directly afterwards. A further test covers how the command's audio source argument is
 * read.
 */
#include "client/translator/start.hpp"

#include <gtest/gtest.h>

#include <future>

#include "client/commands.hpp"
#include "client/settings/store.hpp"
#include "client/testing/test_folder.hpp"
#include "common/result.hpp"
#include "tests/support/run.hpp"

namespace tsr {
namespace start_test {

namespace asio = boost::asio;

AudioDevice device(std::string name, std::optional<std::string> role = std::nullopt, bool cable = false) {
    AudioDevice d;
    d.name = std::move(name);
    d.audio_role = std::move(role);
    d.is_vb_cable = cable;
    return d;
}

// Tests change the public fields before calling start(); the fakes read them at the time of the
// call, not when they are built. The fields are public because the rows of the refusal table
// change them through a reference from outside the class.
class StartTranslationTest : public ::testing::Test {
  public:
    // Saves settings that let a start succeed. tutorial_listen_done is not set here, because a
    // start is expected to set it by itself.
    void SetUp() override {
        Settings s = default_settings(false);
        s.me_enabled = true;
        s.cable_enabled = true;
        s.cable_device_name = "CABLE Output";
        s.mic_device_name = "Desk Microphone";
        s.ptt_vk_code = 0x77;
        s.tutorial_headphone_check_done = s.tutorial_mic_check_done = s.tutorial_cable_check_done = true;
        s.tutorial_windowed_done = s.tutorial_game_audio_done = true;
        store = std::make_shared<SettingsStore>(testing_support::fresh_test_folder("start") / "settings.json", s, false);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with
        // settings that were not saved.
        ASSERT_TRUE(persist_settings(*store, s));
    }

    // Several of the fakes capture the fixture, so the result must not outlive it. Building a new
    // set for each call is harmless, since the counters and records live in the fixture.
    StartTranslationDeps deps() {
        StartTranslationDeps d;
        // Runs the job at once in the calling coroutine instead of on another thread, which keeps
        // the order of steps fixed.
        d.blocking = [](std::function<void()> job) -> asio::awaitable<tsr::Result<void>> {
            job();
            co_return tsr::Result<void>{};
        };
        d.list_inputs = [this]() -> tsr::Result<std::vector<AudioDevice>> {
            // Runs in the middle of a start, before the device list is returned, so a test can
            // change something while the start is under way.
            if (during_enumeration) during_enumeration();
            return std::vector<AudioDevice>{device("Desk Microphone"), device("CABLE Output", std::nullopt, true)};
        };
        d.load_tokens = [this] { return tokens; };
        d.settings = store;
        // Ignores the devices and reports a usable cable with its listen route set, so the cable
        // status is not what refuses a start in these tests.
        d.cable_status = [](std::span<const AudioDevice>) {
            VbCableStatus c;
            c.usable = true;
            c.listen_configured = true;
            return c;
        };
        // The raw text wins over the JSON value when it is set. A JSON object holds one value per
        // key, so a reply with repeated keys can be sent only as text.
        d.fetch_policy = [this](std::string) -> asio::awaitable<tsr::Result<std::string>> {
            ++policy_requests;
            co_return policy_text ? *policy_text : policy_reply.dump();
        };
        d.start_overlay_for_session = [](const Settings&, std::string_view) -> tsr::Result<void> {
            return {};
        };
        // Records what the session would have been given and runs nothing. The handle's future is
        // already fulfilled, so waiting for the session to finish returns at once; the shared
        // future keeps its state after the local promise is gone.
        d.spawn_session = [this](SessionShared shared, SessionInputs inputs) {
            spawned.push_back(inputs);
            spawned_policies.push_back(shared.initial_policy);
            SessionTaskHandle h;
            std::promise<void> done;
            done.set_value();
            h.finished = done.get_future().share();
            return h;
        };
        return d;
    }

    tsr::Result<TranslationStatus> start(StartTranslationArgs args = {}) {
        return testing::run_await(start_translation(deps(), lock, slot, std::move(args)));
    }

    std::shared_ptr<SettingsStore> store;
    std::optional<Tokens> tokens = Tokens{"access", "refresh"};
    // A reply that lets a start succeed; it is read as revision 3 with protocol V2.
    json policy_reply = {{"audio_uplink", {{"revision", 3}, {"protocol", "tessarin.audio.v2"}}}, {"foreign_streamer", false}};
    std::optional<std::string> policy_text;  // the reply's text as sent, in place of policy_reply
    std::function<void()> during_enumeration;
    int policy_requests = 0;
    std::vector<Policy> spawned_policies;
    std::vector<SessionInputs> spawned;
    AsyncMutex lock;
    // Empty while no session runs. A successful start fills it and a stop that takes effect clears
    // it.
    std::optional<SessionHandle> slot;
};

TEST_F(StartTranslationTest, StartsOneSessionAndASecondStartRepliesItsStatus) {
    auto status = start();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, "connecting");
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].scene_id, "valorant");
    EXPECT_FALSE(spawned[0].settings.foreign_streamer);
    ASSERT_TRUE(slot);
    // Both enabled channels exist from the beginning but are not connected yet, which fits the
    // "connecting" state above.
    EXPECT_EQ(slot->channel_states->current(), (ChannelMap{{"cable", false}, {"me", false}}));
    EXPECT_TRUE(slot->is_valorant);

    // The second start must answer from the session in the slot: the counts stay at one spawned
    // session and one policy request.
    auto again = start();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, "connecting");
    EXPECT_EQ(spawned.size(), 1u);
    EXPECT_EQ(policy_requests, 1);
}

TEST_F(StartTranslationTest, ASaveMadeDuringTheEnumerationSurvivesTheListenFlag) {
    // Saves another setting while the start is waiting for the device list. If the start wrote
    // back settings it had read earlier, the 77 would be lost; it has to put its flag into the
    // settings as they stand at that moment.
    during_enumeration = [this] {
        Settings changed = read_settings(*store);
        changed.overlay_opacity = 77;
        ASSERT_TRUE(persist_settings(*store, changed));
    };
    ASSERT_TRUE(start());
    const Settings now = read_settings(*store);
    EXPECT_TRUE(now.tutorial_listen_done);
    EXPECT_EQ(now.overlay_opacity, 77u);
}

// Each row spoils one thing in an otherwise good start and names the exact refusal. The slot must
// stay empty after each row, and no session may be spawned in any of them.
TEST_F(StartTranslationTest, RefusalsGiveTheirTextAndStartNothing) {
    struct Case {
        const char* what;
        std::function<void(StartTranslationTest&, StartTranslationArgs&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"not signed in", [](auto& t, auto&) { t.tokens.reset(); }, "请先登录：登录后才能连接翻译服务。"},
        {"no uplink policy", [](auto& t, auto&) { t.policy_reply.erase("audio_uplink"); },
         "音频传输配置无效，请稍后重试"},
        {"a revision given twice",
         [](auto& t, auto&) {
             // The two revisions differ, 3 and 4, so picking either one would be a guess; the
             // reply is refused as a whole.
             t.policy_text = R"({"audio_uplink":{"revision":3,"protocol":"tessarin.audio.v2","revision":4},)"
                             R"("foreign_streamer":false})";
         },
         "音频传输配置无效，请稍后重试"},
        {"the policy given twice",
         [](auto& t, auto&) {
             // The last value alone would be a valid policy, so this row fails if the reader
             // simply keeps the last of the repeated keys.
             t.policy_text = R"({"audio_uplink":null,"foreign_streamer":false,)"
                             R"("audio_uplink":{"revision":3,"protocol":"tessarin.audio.v2"}})";
         },
         "音频传输配置无效，请稍后重试"},
        {"the flag given twice",
         [](auto& t, auto&) {
             // Both values are the same, yet the repetition itself is refused, and with the uplink
             // text rather than the one for an unreadable flag.
             t.policy_text = R"({"foreign_streamer":false,"audio_uplink":{"revision":3,"protocol":"tessarin.audio.v2"},)"
                             R"("foreign_streamer":false})";
         },
         "音频传输配置无效，请稍后重试"},
        {"no foreign-streamer flag", [](auto& t, auto&) { t.policy_reply.erase("foreign_streamer"); },
         "翻译设置读取失败，请重试"},
        {"a text as the flag", [](auto& t, auto&) { t.policy_reply["foreign_streamer"] = "false"; },
         "翻译设置读取失败，请重试"},
        {"the service changed the mode", [](auto& t, auto&) { t.policy_reply["foreign_streamer"] = true; },
         "翻译设置已更新，请停止后重新开始翻译"},
        {"a scene in other letters", [](auto&, auto& a) { a.scene_id = "Valorant"; }, "此场景尚未启用"},
        {"a glossary outside the video scene",
         [](auto&, auto& a) {
             // Scene and glossary are each known names; only their combination is refused.
             a.scene_id = "apex";
             a.video_glossary = "apex";
         },
         "游戏词库仅支持直播 / 视频场景中的无畏契约和 Apex 英雄"},
        {"an everyday scene for a foreign streamer",
         [](auto& t, auto& a) {
             // The arguments and the service agree on the mode, so the refusal cannot come from
             // the mode having changed.
             a.scene_id = "chat";
             a.foreign_streamer = true;
             t.policy_reply["foreign_streamer"] = true;
         },
         "日常场景暂不支持外国主播翻译方向"},
        {"another game without a source", [](auto&, auto& a) { a.scene_id = "cs2"; }, "请选择音频来源"},
    };
    for (const auto& c : cases) {
        StartTranslationArgs args;
        // The rows share one fixture, so everything a row may have changed is put back before the
        // next one.
        tokens = Tokens{"access", "refresh"};
        policy_reply = {{"audio_uplink", {{"revision", 3}, {"protocol", "tessarin.audio.v2"}}}, {"foreign_streamer", false}};
        policy_text.reset();
        c.change(*this, args);
        auto r = start(args);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_FALSE(slot) << c.what;
    }
    // The record is not cleared between rows, so this single check covers all of them.
    EXPECT_TRUE(spawned.empty());
}

// The counterpart of the refusals for repeated keys: "notice" appears twice, and "text" twice
// inside it, but a start reads neither, so strictness there would only block users for no gain.
TEST_F(StartTranslationTest, KeysRepeatedInMembersItDoesNotReadStillStart) {
    policy_text = R"({"notice":{"text":"a","text":"b"},"audio_uplink":{"revision":3,"protocol":"tessarin.audio.v2"},)"
                  R"("foreign_streamer":false,"notice":null})";
    auto r = start();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->state, "connecting");
    ASSERT_EQ(spawned_policies.size(), 1u);
    EXPECT_EQ(spawned_policies[0], (Policy{3, AudioUplinkProtocol::V2}));
}

TEST_F(StartTranslationTest, OnlyTheCurrentLiveToolsWindowStopsTheSession) {
    int presented = 0;
    // Stops on behalf of the named window. The predicate makes "subtitle-setup-live-2" the current
    // live-tools window, and the callback counts how often the stop asks for something to be
    // presented.
    auto stop = [&](std::string window) {
        return testing::run_await(stop_translation(
            deps().blocking, lock, slot, std::move(window),
            [](std::string_view w) { return w == "subtitle-setup-live-2"; },
            [&]() -> tsr::Result<void> {
                ++presented;
                return {};
            }));
    };
    // With no session in the slot a stop is not an error; it answers "idle".
    auto none = stop("main");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->state, "idle");

    ASSERT_TRUE(start());
    // The reply is the status of the session that goes on running, not an error.
    auto stale = stop("subtitle-setup-live-1");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->state, "connecting");
    EXPECT_TRUE(slot) << "a live-tools window that is no longer current stops nothing";
    // The count covers the call from "main" and the stale one together.
    EXPECT_EQ(presented, 1);

    auto current = stop("subtitle-setup-live-2");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->state, "idle");
    EXPECT_FALSE(slot);
    EXPECT_EQ(presented, 2);
}

// The wanted value takes three forms: "ok" for a source that is read, "invalid" when only the
// start of the error text matters, and otherwise the whole error text.
TEST(StartTranslationArgs, AGameAudioSourceIsReadAsOneOfItsKinds) {
    const std::pair<const char*, std::string> cases[] = {
        {R"({"gameAudioSource":{"kind":"system"}})", "ok"},
        {R"({"gameAudioSource":{"kind":"process","pid":7,"startedAt":"+9"}})", "ok"},
        {R"({"gameAudioSource":null})", "ok"},
        {R"({"gameAudioSource":{"kind":"window"}})",
         "invalid args `gameAudioSource` for command `start_translation`: unknown variant `window`, expected `system` "
         "or `process`"},
        {R"({"gameAudioSource":{"kind":"process","pid":-1,"startedAt":"9"}})", "invalid"},
        {R"({"gameAudioSource":{"kind":"process","pid":7,"startedAt":9}})", "invalid"},
        {R"({"gameAudioSource":"system"})", "invalid"},
    };
    for (const auto& [text, want] : cases) {
        auto read = read_start_translation_args(CommandArgs("start_translation", json::parse(text)));
        if (want == "ok") {
            ASSERT_TRUE(read) << text << ": " << read.error();
            // A null source reads as no source. Any other accepted one is kept as the JSON that
            // was sent, so a start time of "+9" keeps its plus sign.
            EXPECT_EQ(read->game_audio_source, json::parse(text)["gameAudioSource"].is_null()
                                                   ? std::optional<json>()
                                                   : std::optional<json>(json::parse(text)["gameAudioSource"]))
                << text;
        } else {
            ASSERT_FALSE(read) << text;
            if (want == "invalid")
                EXPECT_EQ(read.error().rfind("invalid args `gameAudioSource` for command `start_translation`: ", 0), 0u)
                    << read.error();
            else
                EXPECT_EQ(read.error(), want);
        }
    }
}

}  // namespace
}  // namespace tsr
