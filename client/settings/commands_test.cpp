/*
 * Runs the settings commands against a real store in a fresh folder, with fakes for the session
 * slot, the streamer right and the overlay. The fakes count their calls and return answers set by
 * the test, so a test can tell which gate a save reached and where it stopped. Whether anything
 * was saved is read from the settings file and from the store. The cable and device steps need no
 * fakes; they get hand-made status records and device lists, and a blocked file path where a save
 * has to fail.
 */
#include "client/settings/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/settings/json_form.hpp"
#include "client/settings/reader.hpp"
#include "client/testing/test_folder.hpp"
#include "common/result.hpp"
#include "platform/atomic_file.hpp"
#include "tests/support/run.hpp"

namespace tsr {
namespace settings_commands_test {

namespace fs = std::filesystem;

// The fake overlay returns this text and the tests expect the same one, which shows that the
// command passes it on without a prefix.
constexpr const char* kNoController = "字幕组件尚未初始化。";

// Grants the lock at once and keeps track of how long the command holds it.
class FakeSession final : public TranslationSessionSlot {
  public:
    bool running = false;
    int locks = 0;
    // True from lock() until the returned object is destroyed, which lets a test look at it in the
    // middle of a save and after it.
    bool held = false;

    boost::asio::awaitable<std::unique_ptr<Lock>> lock() override {
        ++locks;
        held = true;
        co_return std::make_unique<Held>(*this);
    }

  private:
    // Refers to the fake that made it, so it must not outlive that fake; its destructor is the
    // unlock.
    struct Held final : Lock {
        explicit Held(FakeSession& s) : s(s) {}
        ~Held() override { s.held = false; }
        bool session_running() const override { return s.running; }
        FakeSession& s;
    };
};

// Returns whatever the test put in `answer`, which is success until set, and counts how often it
// was asked.
class FakeStreamer final : public StreamerRight {
  public:
    tsr::Result<void> answer;
    int calls = 0;
    boost::asio::awaitable<tsr::Result<void>> ensure_streamer_allowed() override {
        ++calls;
        co_return answer;
    }
};

// Renderer settings stand in as the compact text of what they are built
// from: the effective record with a fixed height sent as 512.
std::string render_key(const Settings& s) {
    Settings e = effective_settings(s);
    // Any fixed height becomes the same number, so records with 300 and 512 give equal keys; only
    // having a height or having none makes a difference.
    if (e.overlay_fixed_height) e.overlay_fixed_height = 512;
    return serialize_settings(e);
}

// Plays the renderer by remembering the key of the last applied record. Each answer can be set on
// its own, so a test can let one step pass and the next one fail.
class FakeOverlay final : public OverlayControl {
  public:
    // False makes the comparison and the apply fail, as they do before a controller has been made.
    bool exists = true;
    // Compares unequal to every key while empty, so the fixture fills it with the default record's
    // key.
    std::optional<std::string> current;
    tsr::Result<void> overlay_state_answer;
    tsr::Result<void> validate_answer;
    // Keeps the argument of each call, so one comparison checks both the number of calls and that
    // the login was required.
    std::vector<bool> overlay_state_calls;
    int validations = 0;
    int applies = 0;

    boost::asio::awaitable<tsr::Result<bool>> render_settings_unchanged(const Settings& s) override {
        if (!exists) co_return std::unexpected(kNoController);
        co_return current == render_key(s);
    }
    boost::asio::awaitable<tsr::Result<void>> read_overlay_state(bool required) override {
        overlay_state_calls.push_back(required);
        co_return overlay_state_answer;
    }
    boost::asio::awaitable<tsr::Result<void>> validate_fixed(const Settings&) override {
        ++validations;
        co_return validate_answer;
    }
    boost::asio::awaitable<tsr::Result<void>> apply_render_settings(const Settings& saved) override {
        if (!exists) co_return std::unexpected(kNoController);
        ++applies;
        // Moves the baseline along: saving the same record again then counts as unchanged.
        current = render_key(saved);
        co_return tsr::Result<void>{};
    }
};

class CommandsTest : public ::testing::Test {
  protected:
    // The store starts from the default record without a file on disk, so a file that exists later
    // proves a save.
    void SetUp() override {
        dir_ = testing_support::fresh_test_folder("tsr-commands");
        store_ = std::make_unique<SettingsStore>(dir_ / "settings.json", default_settings(false), false);
        overlay_.current = render_key(default_settings(false));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Copies the runner as it is at this moment, which is why a test can exchange `runner_`
    // between two saves.
    SettingsCommandContext context() { return SettingsCommandContext{*store_, session_, streamer_, overlay_, runner_}; }
    tsr::Result<std::string> save(const Settings& s) {
        // save_settings keeps a reference to this context, so it has to live until the coroutine
        // has run to its end below.
        auto ctx = context();
        return testing::run_await(save_settings(ctx, s));
    }
    bool file_written() const { return fs::exists(dir_ / "settings.json"); }

    fs::path dir_;
    std::unique_ptr<SettingsStore> store_;
    FakeSession session_;
    FakeStreamer streamer_;
    FakeOverlay overlay_;
    AsyncBlockingRunner runner_ = run_inline;
};

TEST_F(CommandsTest, GetSettingsRepliesTheCurrentRecord) {
    EXPECT_EQ(get_settings(*store_), serialize_settings(default_settings(false)));
}

// Without a flagged change neither the session slot nor the streamer right is asked. The file is
// still written and the overlay still gets the record once.
TEST_F(CommandsTest, SavingTheSameRecordTouchesNothingButTheFile) {
    Settings s = default_settings(false);
    auto r = save(s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, serialize_settings(s));
    EXPECT_EQ(session_.locks, 0);
    EXPECT_EQ(streamer_.calls, 0);
    EXPECT_EQ(overlay_.validations, 0);
    EXPECT_EQ(overlay_.applies, 1);
    EXPECT_TRUE(file_written());
}

TEST_F(CommandsTest, RunningSessionRefusesFlaggedChanges) {
    session_.running = true;
    struct Case {
        std::function<void(Settings&)> change;
        std::optional<std::string> error;
    };
    // The volume is not watched and gets through. The case that changes region and word list
    // together must give the region's text.
    const std::vector<Case> cases{
        {[](Settings& s) { s.tts_synthesis_volume = 70; }, std::nullopt},
        {[](Settings& s) { s.translation_region = TranslationRegion::Eu; }, "请先停止翻译，再调整设置。"},
        {[](Settings& s) {
             s.translation_region = TranslationRegion::Na;
             s.custom_blocked_words = {"x"};
         },
         "请先停止翻译，再调整设置。"},
        {[](Settings& s) { s.custom_blocked_words = {"x"}; }, "停止翻译后再调整字幕设置。"},
        {[](Settings& s) { s.subtitle_profanity_filter_enabled = true; }, "停止翻译后再调整字幕设置。"},
        {[](Settings& s) { s.recognition_words_enabled = true; }, "停止翻译后再调整字幕设置。"},
        {[](Settings& s) { s.overlay_fixed_height = 512; }, "停止翻译后再调整字幕设置。"},
    };
    for (const auto& c : cases) {
        // Starts from the stored record, so the volume saved by the first case is no difference in
        // the later ones.
        Settings s = read_settings(*store_);
        c.change(s);
        auto r = save(s);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
        }
        // The slot is free again after a refusal as well as after a save.
        EXPECT_FALSE(session_.held);
    }
    // The first case reached the store; the refused regions Eu and Na left nothing behind.
    EXPECT_EQ(read_settings(*store_).tts_synthesis_volume, 70u);
    EXPECT_EQ(read_settings(*store_).translation_region, TranslationRegion::Domestic);
}

TEST_F(CommandsTest, SessionSlotStaysLockedUntilTheSettingsAreApplied) {
    bool held_while_saving = false;
    // Notes whether the slot is held just when the save job starts, then runs the job as usual.
    runner_ = [&](std::function<void()> job) {
        held_while_saving = session_.held;
        return run_inline(std::move(job));
    };
    Settings s = default_settings(false);
    // A changed word list is enough to make the command take the slot.
    s.custom_blocked_words = {"a"};
    ASSERT_TRUE(save(s));
    EXPECT_EQ(session_.locks, 1);
    EXPECT_TRUE(held_while_saving);
    EXPECT_FALSE(session_.held);
}

TEST_F(CommandsTest, DualSubtitlesNeedTheStreamerRight) {
    streamer_.answer = std::unexpected("请先登录");
    Settings s = default_settings(false);
    s.streamer_dual_subtitle_enabled = true;
    auto r = save(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "请先登录");
    EXPECT_FALSE(file_written());

    streamer_.answer = {};
    // The refused record was not stored, so the same change is still a change and the right is
    // asked for a second time.
    ASSERT_TRUE(save(s));
    EXPECT_EQ(streamer_.calls, 2);

    s.subtitle_profanity_filter_enabled = true;  // dual subtitles on: asked again
    streamer_.answer = std::unexpected("主播资格未开通或已暂停。");
    r = save(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "主播资格未开通或已暂停。");
    EXPECT_EQ(streamer_.calls, 3);

    // Both watched fields differ from the stored record, yet the count stays at 3 because the new
    // record has dual subtitles off.
    s.subtitle_profanity_filter_enabled = false;
    s.streamer_dual_subtitle_enabled = false;  // switching off needs no login
    ASSERT_TRUE(save(s));
    EXPECT_EQ(streamer_.calls, 3);
}

TEST_F(CommandsTest, FixedHeightIsTriedOnTheRendererFirst) {
    Settings s = default_settings(false);
    // Below the lower end of 160, so the save ends before the overlay is asked anything.
    s.overlay_fixed_height = 100;
    auto r = save(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "固定字幕高度须在 160–2160 像素之间。");
    EXPECT_EQ(overlay_.validations, 0);

    s.overlay_fixed_height = 300;
    overlay_.overlay_state_answer = std::unexpected("登录状态已变更，请重新操作。");
    r = save(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "登录状态已变更，请重新操作。");
    // One entry after two saves: the first save, with height 100, did not get as far as the login
    // check.
    EXPECT_EQ(overlay_.overlay_state_calls, std::vector<bool>{true});
    EXPECT_EQ(overlay_.validations, 0);

    overlay_.overlay_state_answer = {};
    overlay_.validate_answer = std::unexpected("字幕画布无法容纳固定高度");
    r = save(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "字幕画布无法容纳固定高度");
    EXPECT_FALSE(file_written());

    overlay_.validate_answer = {};
    r = save(s);
    ASSERT_TRUE(r) << r.error();
    // 300 was sent and accepted, but the stored record holds 512.
    EXPECT_EQ(read_settings(*store_).overlay_fixed_height, 512u);
    // One refused and one accepted trial; the saves stopped by the range or by the login state did
    // not reach the renderer.
    EXPECT_EQ(overlay_.validations, 2);

    // 300 against a stored 512: the layout flag is set, but the renderer
    // settings are the same, so nothing is tried.
    r = save(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(overlay_.validations, 2);
    // The reply shows the stored height and not the 300 that was sent again.
    EXPECT_NE(r->find(R"("overlayFixedHeight":512)"), std::string::npos);
}

TEST_F(CommandsTest, WithoutOverlayController) {
    overlay_.exists = false;
    Settings s = default_settings(false);
    s.overlay_fixed_height = 300;
    auto r = save(s);
    ASSERT_FALSE(r);
    // With a fixed height the comparison comes before the save, so the missing controller stops
    // the command with nothing written.
    EXPECT_EQ(r.error(), kNoController);
    EXPECT_FALSE(file_written());

    // Without a fixed height the record is saved; applying it then fails.
    s.overlay_fixed_height = std::nullopt;
    // Without a fixed height a new width sets no flag and needs no comparison, so the first
    // contact with the overlay is the apply after the save.
    s.overlay_width = 600;
    r = save(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoController);
    // The command reports an error, yet the new width is in the store: a failed apply does not
    // undo the save.
    EXPECT_EQ(read_settings(*store_).overlay_width, 600u);
    EXPECT_TRUE(file_written());
}

TEST_F(CommandsTest, ReplyIsTheStoredRecordAndSaveErrorsPassThrough) {
    Settings s = default_settings(false);
    s.overlay_width = 2000;
    auto r = save(s);
    ASSERT_TRUE(r);
    // The width of 2000 was reduced to 900 on its way into the store, and the reply shows the
    // reduced value.
    EXPECT_EQ(parse_settings_json(*r, false)->overlay_width, 900u);

    s.teammate_pause_shortcut = "Shift+P";
    r = save(s);
    ASSERT_FALSE(r);
    // An error of the save itself arrives without the prefix, which is kept for a job that could
    // not be run.
    EXPECT_EQ(r.error(), "暂停快捷键无效，请使用字母、数字或 F1–F12 单键，或 Ctrl / Alt 组合键。");

    // Fails without calling the job, like a worker pool that takes no more work.
    runner_ = [](std::function<void()>) -> boost::asio::awaitable<tsr::Result<void>> {
        co_return std::unexpected(std::string("pool closed"));
    };
    // A valid shortcut again, so the runner is the only thing left that can fail.
    s.teammate_pause_shortcut = "Ctrl+Alt+P";
    r = save(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "设置保存线程失败：pool closed");
    // The job did not run, so the store still has the shortcut it started with.
    EXPECT_EQ(read_settings(*store_).teammate_pause_shortcut, "Ctrl+Alt+E");
}

TEST(ReadSettingsArg, InvalidArguments) {
    json settings = json::parse(serialize_settings(default_settings(false)));
    auto ok = read_settings_arg(json{{"settings", settings}});
    ASSERT_TRUE(ok);
    // A record written as JSON text and read back must equal the one it came from.
    EXPECT_EQ(*ok, default_settings(false));

    auto missing = read_settings_arg(json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "command save_settings missing required key settings");

    json snake = settings;
    // Only the spelling of one name changes. The strict reader does not take the second spelling
    // and reports the first as missing.
    snake.erase("overlayWidth");
    snake["overlay_width"] = 420;
    auto refused = read_settings_arg(json{{"settings", snake}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid args `settings` for command `save_settings`: missing field `overlayWidth`");
}

// With the defaults this is an ordinary device: no cable, no role and no identity error.
AudioDevice device(std::string name, bool cable = false, std::optional<std::string> role = std::nullopt,
                   std::optional<std::string> identity_error = std::nullopt) {
    AudioDevice d;
    d.name = std::move(name);
    d.is_vb_cable = cable;
    d.audio_role = std::move(role);
    d.identity_error = std::move(identity_error);
    return d;
}

TEST_F(CommandsTest, CableStatusSetsAndClearsTutorialFlags) {
    // The teammates' voice from the cable, from the own receive endpoint, or
    // from one whose identity could not be confirmed.
    enum Teammates { Cable, OwnReceive, Unconfirmed };
    // The flags before, the flags expected after, and whether a file may be written. A case that
    // changes nothing has to leave the folder without one.
    struct Case {
        VbCableStatus status;
        bool listen_done, cable_done;  // before
        bool saves;
        bool listen_after, cable_after;
        // Also the index into teammate_names below, so the order of the enum and of that array
        // must stay the same.
        Teammates teammates = Cable;
    };
    auto cable = [](std::string state, bool listen, std::vector<std::string> errors) {
        VbCableStatus s;
        s.install_state = std::move(state);
        s.listen_configured = listen;
        s.identity_probe_errors = std::move(errors);
        return s;
    };
    // The rows to compare are those with "missing", listen false and cable check true: the cable
    // loses its check and saves, the own receive endpoint keeps it and writes nothing, and the
    // unconfirmed endpoint is treated like the cable. An "unknown" state changes nothing even with
    // the route configured.
    const std::vector<Case> cases{
        {cable("unknown", true, {}), false, true, false, false, true},
        {cable("installed", true, {}), true, false, false, true, false},
        {cable("installed", true, {}), false, true, true, true, true},
        {cable("installed", false, {"probe failed"}), true, true, false, true, true},
        {cable("missing", false, {}), false, false, false, false, false},
        {cable("missing", false, {}), false, true, true, false, false},
        {cable("missing", false, {}), true, false, true, false, false},
        {cable("missing", false, {}), false, true, false, false, true, OwnReceive},
        {cable("missing", false, {}), true, true, true, false, true, OwnReceive},
        {cable("missing", false, {}), false, true, true, false, false, Unconfirmed},
        {cable("installed", true, {}), false, true, true, true, true, OwnReceive},
    };
    const std::vector<AudioDevice> inputs{
        device("Microphone"),
        device("Tessarin Receive Output", false, "receive"),
        device("Tessarin Receive (unconfirmed)", false, "receive", "identity unknown"),
    };
    // The first name matches no entry of `inputs`, so the lookup finds nothing. The third is found
    // but carries an identity error, so it does not count as the own endpoint.
    const char* teammate_names[] = {"CABLE Output", "Tessarin Receive Output", "Tessarin Receive (unconfirmed)"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        // Removes what the case before may have saved; otherwise its file would be taken for this
        // case's.
        fs::remove_all(dir_ / "settings.json");
        Settings before = default_settings(false);
        before.tutorial_listen_done = c.listen_done;
        before.tutorial_cable_check_done = c.cable_done;
        before.cable_device_name = teammate_names[c.teammates];
        SettingsStore store(dir_ / "settings.json", before, false);
        auto r = sync_settings_with_cable_status(store, c.status, inputs);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->tutorial_listen_done, c.listen_after);
        EXPECT_EQ(r->tutorial_cable_check_done, c.cable_after);
        EXPECT_EQ(file_written(), c.saves);
        // Holds with and without a save: the returned record is what the store gives.
        EXPECT_EQ(read_settings(store), *r);
    }

    // A folder with something in it stands where the file should go, so each write to this path
    // fails.
    fs::create_directories(dir_ / "blocked" / "settings.json" / "x");
    Settings done = default_settings(false);
    // Gives the missing route a flag to clear; with nothing to clear the step would return before
    // trying to save.
    done.tutorial_cable_check_done = true;
    SettingsStore failing(dir_ / "blocked" / "settings.json", done, false);
    auto r = sync_settings_with_cable_status(failing, cable("missing", false, {}), {});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

TEST(FindAudioDeviceByName, ExactBeforeContaining) {
    const std::vector<AudioDevice> list{device("Headset Microphone (USB)"), device("Microphone"),
                                        device("CABLE Output (VB-Audio Virtual Cable)", true)};
    // The first entry contains the word too, but the exact name at index 1 wins over it.
    EXPECT_EQ(find_audio_device_by_name(list, "  MICROPHONE "), 1u);
    EXPECT_EQ(find_audio_device_by_name(list, "headset"), 0u);
    EXPECT_EQ(find_audio_device_by_name(list, "VB-Audio"), 2u);  // taken as "cable output"
    EXPECT_EQ(find_audio_device_by_name(list, " \u3000"), std::nullopt);
    EXPECT_EQ(find_audio_device_by_name(list, "speakers"), std::nullopt);
}

// Each part starts from the default record and spoils one name, so the parts do not depend on each
// other's saved result.
TEST_F(CommandsTest, DeviceSelectionRepairs) {
    // The order matters: the receive endpoint with the identity error stands before the confirmed
    // one, so a repair that ignored the error would choose the wrong entry.
    const std::vector<AudioDevice> inputs{
        device("Microphone (Realtek)"),
        device("CABLE Output (VB-Audio Virtual Cable)", true),
        device("Tessarin Receive (broken)", false, "receive", "identity unknown"),
        device("Tessarin Receive", false, "receive"),
    };
    // The cable's entry comes before the plain "Speakers", which the headphone part below relies
    // on.
    const std::vector<AudioDevice> outputs{device("Speakers (Cable)", true), device("Speakers"),
                                           device("Tessarin Send", false, "send")};

    Settings s = default_settings(false);
    s.cable_device_name = "microphone (realtek)";  // an ordinary microphone
    s.tutorial_cable_check_done = true;
    auto r = repair_device_selection(*store_, s, inputs, outputs);
    ASSERT_TRUE(r);
    // The microphone was found in the list but is neither a cable nor a receive endpoint, so the
    // default cable name takes its place and the check done on the old device is dropped.
    EXPECT_EQ(r->cable_device_name, "CABLE Output");
    EXPECT_FALSE(r->tutorial_cable_check_done);
    // A repaired record is also the stored one.
    EXPECT_EQ(read_settings(*store_), *r);

    s = default_settings(false);
    s.cable_device_name = "Gone Device";  // missing: the own driver's receive endpoint takes its place
    r = repair_device_selection(*store_, s, inputs, outputs);
    ASSERT_TRUE(r);
    // The entry at index 2 is passed over for its error. The new name also occurs in that entry's
    // name, but the exact match at index 3 is found first, so the second lookup leaves the choice
    // alone.
    EXPECT_EQ(r->cable_device_name, "Tessarin Receive");

    s = default_settings(false);
    // Matches the cable at index 1 by containment, and a cable endpoint is not accepted as
    // microphone.
    s.mic_device_name = "CABLE Output";
    s.tutorial_mic_check_done = true;
    r = repair_device_selection(*store_, s, inputs, outputs);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mic_device_name, "");
    EXPECT_FALSE(r->tutorial_mic_check_done);

    s = default_settings(false);
    s.headphone_device_name = " speakers ";
    s.tutorial_headphone_check_done = true;
    // Set as well because clearing the headphone name resets the microphone check along with the
    // headphone check.
    s.tutorial_mic_check_done = true;
    r = repair_device_selection(*store_, s, inputs, outputs);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headphone_device_name, "");  // the earlier containing entry is the cable
    EXPECT_FALSE(r->tutorial_headphone_check_done || r->tutorial_mic_check_done);

    s = default_settings(false);
    s.cable_device_name = "Gone Device";
    r = repair_device_selection(*store_, s, {}, outputs);  // no inputs at all: nothing to choose from
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cable_device_name, "Gone Device");
}

TEST_F(CommandsTest, DeviceSelectionWithoutChangesDoesNotSave) {
    fs::create_directories(dir_ / "blocked" / "settings.json" / "x");
    // This store cannot write, so a success below proves that no save was tried.
    SettingsStore failing(dir_ / "blocked" / "settings.json", default_settings(false), false);
    Settings s = default_settings(false);
    s.mic_device_name = "Microphone";
    s.headphone_device_name = "Speakers";
    s.overlay_width = 12345;  // passed on as given, unrepaired, when nothing changes
    const std::vector<AudioDevice> inputs{device("CABLE Output", true), device("Microphone")};
    const std::vector<AudioDevice> outputs{device("Speakers")};
    auto r = repair_device_selection(failing, s, inputs, outputs);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, s);

    // The same cable in lower case is still recognised, which turns the record into a changed one.
    s.mic_device_name = "cable output";
    r = repair_device_selection(failing, s, inputs, outputs);
    ASSERT_FALSE(r);  // a change must be saved, and the save fails
}

TEST_F(CommandsTest, VoiceQueryPairs) {
    Settings s = default_settings(false);
    s.communication_language = "ko";
    // voice_query takes the language from the store, so the record has to be saved before the
    // call.
    ASSERT_TRUE(persist_settings(*store_, s));
    ClientRuntimeConfig config;
    config.client_version = "1.6.6";
    EXPECT_EQ(voice_query(config, *store_),
              (std::vector<std::pair<std::string, std::string>>{{"client_version", "1.6.6"},
                                                                {"communication_language", "ko"}}));
}

}  // namespace
}  // namespace tsr
