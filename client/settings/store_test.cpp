/*
 * Runs loading, migration, validation and saving of settings against real files below a per-test
 * folder, and checks that three views agree: the value a save returns, the record held by the
 * store and the bytes of settings.json. Tests of the start go through load_settings or
 * load_settings_in, which build the store themselves. Tests of saving mostly build one directly
 * with fresh_store, so no file exists until a save is accepted. Failures are checked from the
 * other side: the record and what stood on disk must be as before. The last test saves from
 * several threads and compares file and record once all have finished.
 */
#include "client/settings/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "client/diagnostics.hpp"
#include "client/settings/json_form.hpp"
#include "client/settings/reader.hpp"
#include "client/testing/test_folder.hpp"
#include "common/result.hpp"
#include "platform/atomic_file.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;

// The exact bytes of a first save in the non-streamer edition. Tests compare it as text, so key
// order, two-space indent, `1.0` rather than `1`, `null` for an absent height and the missing
// final newline all count. A new or changed default has to be entered here too.
constexpr const char* kDefaultFile = R"({
  "foreignStreamer": false,
  "cableDeviceName": "CABLE Output",
  "micDeviceName": "",
  "headphoneDeviceName": "",
  "teammatePauseShortcut": "Ctrl+Alt+E",
  "overlayLockShortcut": "Ctrl+Alt+Q",
  "pttVkCode": 0,
  "pttVkCode2": 0,
  "ttsReplayVkCode": 0,
  "historyToggleVkCode": 0,
  "screenshotTranslateVkCode": 0,
  "screenshotToggleVkCode": 0,
  "screenshotTranslateModifiers": 0,
  "screenshotToggleModifiers": 0,
  "meEnabled": true,
  "cableEnabled": true,
  "subtitleProfanityFilterEnabled": false,
  "recognitionWordsEnabled": false,
  "customBlockedWordsEnabled": false,
  "customBlockedWords": [],
  "pttAutoCopyEnabled": true,
  "ttsEnabled": true,
  "ttsOutputToGame": false,
  "ttsSynthesisVolume": 50,
  "ttsRate": 1.0,
  "streamerMode": false,
  "streamerDualSubtitleEnabled": false,
  "summaryContentEnabled": false,
  "communicationLanguage": "en",
  "translationModel": "pro",
  "translationRegion": "domestic",
  "uiLanguage": "zh",
  "tutorialListenDone": false,
  "tutorialHeadphoneCheckDone": false,
  "tutorialMicCheckDone": false,
  "tutorialCableCheckDone": false,
  "tutorialGameAudioDone": false,
  "tutorialWindowedDone": false,
  "tutorialTeammateVolumeDone": false,
  "featureTourDismissed": false,
  "overlayWidth": 420,
  "overlayHeight": 160,
  "overlayFixedHeight": null,
  "overlayScale": 100,
  "overlayOpacity": 24,
  "overlayCableColor": "#fbfcfd",
  "overlayMeColor": "#9be7ff"
})";

// Gives each test its own folder, so a file left by one test can't be picked up as an older
// settings file by another.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = testing_support::fresh_test_folder("tsr-settings");
    }
    // The variable belongs to the whole process. It is cleared after each test, also after those
    // that did not set it, so a later test can't resolve its storage folder into a removed one.
    void TearDown() override {
        ::unsetenv("TESSARIN_LOCALAPPDATA");
        fs::remove_all(root_);
    }
    // The stream is a temporary that closes at the end of its statement, so the bytes are in the
    // file before the caller goes on. Binary mode keeps them exactly as given, which the malformed
    // inputs below rely on.
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A failed read gives the text `<missing>` instead of an error, so comparing before and after
    // also notices a file that appeared or vanished. The limit is 64 << 20, that is 67,108,864
    // bytes.
    static std::string read(const fs::path& p) { return platform::read_whole_file(p, 64 << 20).value_or("<missing>"); }
    // Skips the load step: the record starts as the defaults and nothing is written, so a test can
    // take the existence of settings.json as proof that a save got through.
    std::shared_ptr<SettingsStore> fresh_store(bool streamer = false) {
        return std::make_shared<SettingsStore>(root_ / "s" / "settings.json", default_settings(streamer), streamer);
    }
    // Directory iteration has no fixed order, hence the sort. The folder must exist, or the
    // iterator throws.
    std::vector<fs::path> kept_copies(const fs::path& folder) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().starts_with("settings.json.bad-")) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path root_;
};

TEST_F(StoreTest, FirstStartWritesThePrettyDefaults) {
    ::setenv("TESSARIN_LOCALAPPDATA", root_.c_str(), 1);
    // With the variable set, the storage folder becomes root_ joined with the id, which keeps the
    // test out of the user's real data folder.
    auto store = load_settings("tsr-test-client", false);
    const fs::path file = root_ / "tsr-test-client" / "settings.json";
    EXPECT_EQ(store->settings_path(), file);
    EXPECT_EQ(read(file), kDefaultFile);
    EXPECT_EQ(read_settings(*store), default_settings(false));
    // The temporary file has to be gone after a successful save, having been renamed onto
    // settings.json.
    EXPECT_FALSE(fs::exists(root_ / "tsr-test-client" / "settings.json.tmp"));
}

TEST_F(StoreTest, FileFormOfListsNumbersAndTexts) {
    Settings s = default_settings(false);
    // The three words cover text kept as raw UTF-8, a quote with a backslash, and a real tab
    // character, which must come out as the two characters `\t`.
    s.custom_blocked_words = {"甲乙", "a\"b\\c", "tab\there"};
    s.tts_rate = 1.25;
    s.overlay_fixed_height = 512;
    s.translation_region = TranslationRegion::Asia;
    s.mic_device_name = "麦克风 (USB)";
    const std::string text = settings_file_text(s);
    // The pattern includes line breaks and indent, so it pins one list entry per line at four
    // spaces, with the closing bracket back at two.
    EXPECT_NE(text.find("  \"customBlockedWords\": [\n    \"甲乙\",\n    \"a\\\"b\\\\c\",\n    \"tab\\there\"\n  ],\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"ttsRate\": 1.25,\n"), std::string::npos);
    EXPECT_NE(text.find("\"overlayFixedHeight\": 512,\n"), std::string::npos);
    EXPECT_NE(text.find("\"translationRegion\": \"asia\",\n"), std::string::npos);
    EXPECT_NE(text.find("\"micDeviceName\": \"麦克风 (USB)\",\n"), std::string::npos);
    EXPECT_EQ(parse_settings_json(text, false), s);  // the file reads back strictly to the same record

    // The compact form carries the same keys in the same order without line breaks or spaces
    // between tokens. Checking start, middle and end avoids repeating the whole text.
    const std::string compact = serialize_settings(s);
    EXPECT_EQ(compact.find_first_of("\n"), std::string::npos);
    EXPECT_TRUE(compact.starts_with(R"({"foreignStreamer":false,"cableDeviceName":"CABLE Output",)"));
    EXPECT_NE(compact.find(R"("customBlockedWords":["甲乙","a\"b\\c","tab\there"],)"), std::string::npos);
    EXPECT_TRUE(compact.ends_with(R"("overlayCableColor":"#fbfcfd","overlayMeColor":"#9be7ff"})"));

    // JSON has no NaN, so the writer must put `null` there; printing the number as it is would
    // make the whole file unparsable.
    s.tts_rate = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(serialize_settings(s).find(R"("ttsRate":null,)"), std::string::npos);
}

TEST_F(StoreTest, MigrationTriesOlderFilesInOrder) {
    const fs::path storage = root_ / "tsr-app-client";
    const std::array<fs::path, 3> older{root_ / "tsr-app" / "settings.json",
                                        root_ / "tsr-app" / "tsr-app" / "settings.json",
                                        root_ / "games.tessarin.client" / "settings.json"};
    // The candidates come from the storage folder's own name with its ending removed:
    // `tsr-app-client` gives `tsr-app`, looked up beside the storage folder, then once more nested
    // in itself, and last the fixed folder name.
    EXPECT_EQ(older_settings_candidates(storage), std::vector<fs::path>(older.begin(), older.end()));
    EXPECT_EQ(older_settings_candidates(root_ / "tsr-app-streamer")[0], root_ / "tsr-app" / "settings.json");
    // A name without a known ending has no older layout. The next check covers a name that is
    // nothing but the ending, where the remaining base would be empty.
    EXPECT_TRUE(older_settings_candidates(root_ / "tsr-app").empty());
    EXPECT_TRUE(older_settings_candidates(root_ / "-client").empty());

    // Which older files exist (and whether the first is broken) -> whose width is taken.
    struct Case {
        // Indexed like `older`: present[1] says whether the nested `tsr-app/tsr-app` file is
        // written.
        std::array<bool, 3> present;
        bool first_broken;
        std::uint32_t width;
    };
    // File i holds width 501 + i, so the width names the file that was used. In the fourth row the
    // first file has an unknown region, is refused as a whole, and the second one's 502 is taken.
    // With no file at all the default 420 remains.
    for (const auto& c : std::vector<Case>{{{true, true, true}, false, 501},
                                           {{false, true, true}, false, 502},
                                           {{false, false, true}, false, 503},
                                           {{true, true, false}, true, 502},
                                           {{false, false, false}, false, 420}}) {
        // Each round must start empty: the settings.json saved by the round before would be read
        // first, and the older files would not be tried.
        fs::remove_all(root_);
        for (int i = 0; i < 3; ++i)
            if (c.present[i])
                write(older[i], i == 0 && c.first_broken ? "{\"translationRegion\":\"mars\"}"
                                                         : "{\"overlay_width\":" + std::to_string(501 + i) + "}");
        // Files absent in this row are recorded as `<missing>`, so the comparison at the end also
        // shows that loading did not create them.
        std::array<std::string, 3> before;
        for (int i = 0; i < 3; ++i) before[i] = read(older[i]);
        auto load = load_settings_in(storage, false);
        EXPECT_EQ(read_settings(*load.store).overlay_width, c.width) << c.width;
        // Checks the file as well as the record, because a migrated result has to be saved at once
        // and not wait for the user's first change.
        EXPECT_EQ(parse_settings_json(read(storage / "settings.json"), false)->overlay_width, c.width);
        EXPECT_FALSE(load.kept_copy);  // no settings.json was there to lose
        for (int i = 0; i < 3; ++i) EXPECT_EQ(read(older[i]), before[i]);  // older files are never changed
    }
}

TEST_F(StoreTest, UnreadableSettingsFileIsKeptBeforeBeingReplaced) {
    const fs::path storage = root_ / "tsr-app-client";
    write(storage / "settings.json", "[]");
    write(root_ / "tsr-app" / "settings.json", R"({"overlayWidth":640,"meEnabled":false})");
    // A fixed clock makes the name of the kept copy predictable, as it ends in the seconds since
    // the epoch, here 1700000000. It also lets the second load fall into the same second.
    platform::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

    auto load = load_settings_in(storage, false, clock);
    ASSERT_TRUE(load.kept_copy);
    EXPECT_EQ(*load.kept_copy, storage / "settings.json.bad-1700000000");
    EXPECT_EQ(read(*load.kept_copy), "[]");
    Settings s = read_settings(*load.store);
    // The broken file does not lead straight to the defaults: the older file is still tried, and
    // gives 640 instead of 420.
    EXPECT_EQ(s.overlay_width, 640u);
    EXPECT_FALSE(s.me_enabled);
    EXPECT_EQ(read(storage / "settings.json"), settings_file_text(s));
    EXPECT_EQ(read(root_ / "tsr-app" / "settings.json"), R"({"overlayWidth":640,"meEnabled":false})");

    // A second broken file in the same second gets its own copy.
    write(storage / "settings.json", "{\"translationModel\":\"turbo\"}");
    // The first copy already holds the name for this second, so the new one gets `-2`. Reusing the
    // name would destroy the earlier copy.
    load = load_settings_in(storage, false, clock);
    ASSERT_TRUE(load.kept_copy);
    EXPECT_EQ(*load.kept_copy, storage / "settings.json.bad-1700000000-2");
    EXPECT_EQ(read(*load.kept_copy), "{\"translationModel\":\"turbo\"}");
    EXPECT_EQ(kept_copies(storage).size(), 2u);

    // A readable file is not copied.
    load = load_settings_in(storage, false, clock);
    // The load before replaced the broken file with a readable one, so this start finds its own
    // output and the number of copies stays at two.
    EXPECT_FALSE(load.kept_copy);
    EXPECT_EQ(kept_copies(storage).size(), 2u);
}

// Whatever stands at settings.json in the user's folder (a link to another
// file, a pipe, a link to a device, a file far over any settings file's
// size) is moved aside unread, so the start neither blocks nor reads it,
// and what it pointed at is never copied or touched.
TEST_F(StoreTest, WhatIsNoSettingsFileIsMovedAsideUnreadNeverCopied) {
    const fs::path local = root_ / "local", outside = root_ / "outside";
    ::setenv("TESSARIN_LOCALAPPDATA", local.c_str(), 1);
    // Nothing is planted in the older folders belonging to `x-client`, so with the planted entry
    // moved aside unread the result must be the plain defaults.
    const fs::path storage = local / "x-client", file = storage / "settings.json";
    write(outside / "secret", "not settings of this user");
    struct Case {
        const char* what;
        std::function<void()> plant;
        fs::file_type kept;
    };
    // Opening a pipe for reading would wait for a writer, and /dev/zero has no end, so the load
    // must judge the entry before reading it. In the last case the inner braces close the stream
    // before the file is stretched to 400 << 20 = 419,430,400 bytes.
    const std::vector<Case> cases{
        {"a link to another file", [&] { fs::create_symlink(outside / "secret", file); }, fs::file_type::symlink},
        {"a dangling link", [&] { fs::create_symlink(outside / "nowhere", file); }, fs::file_type::symlink},
        {"a link to a device", [&] { fs::create_symlink("/dev/zero", file); }, fs::file_type::symlink},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"a file of 400 MiB", [&] { { std::ofstream(file) << "{"; } fs::resize_file(file, 400u << 20); },
         fs::file_type::regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(storage);
        fs::create_directories(storage);
        c.plant();
        const auto started = std::chrono::steady_clock::now();
        auto load = load_settings_in(storage, false);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        ASSERT_TRUE(load.kept_copy) << load.copy_error.value_or("");
        // symlink_status looks at the entry itself, while status would follow the link and report
        // its target. So this shows that the link was moved, not replaced by a copy of what it
        // points to.
        EXPECT_EQ(fs::symlink_status(*load.kept_copy).type(), c.kept);
        EXPECT_EQ(kept_copies(storage).size(), 1u);
        EXPECT_EQ(read(file), kDefaultFile);
        // Saving through the link would have overwritten this file, and in the dangling case would
        // have created `nowhere`. Both must stay as they were, so the new settings.json has to be
        // a file of its own.
        EXPECT_EQ(read(outside / "secret"), "not settings of this user");
        EXPECT_FALSE(fs::exists(outside / "nowhere"));
        // The next start finds its own file: nothing more is kept.
        EXPECT_FALSE(load_settings_in(storage, false).kept_copy);
        EXPECT_EQ(kept_copies(storage).size(), 1u);
    }
}

TEST_F(StoreTest, BrokenFileWithoutOlderFolderGivesDefaultsAndACopy) {
    const fs::path storage = root_ / "plain-folder";
    // The object alone would be valid, but the text after it makes the whole file unreadable:
    // width 500 is not taken over. `plain-folder` has no older candidates, so the streamer
    // edition's defaults follow.
    write(storage / "settings.json", "{\"overlayWidth\":500} trailing");
    auto load = load_settings_in(storage, true);
    EXPECT_EQ(read_settings(*load.store), default_settings(true));
    ASSERT_EQ(kept_copies(storage).size(), 1u);
    EXPECT_EQ(read(kept_copies(storage)[0]), "{\"overlayWidth\":500} trailing");
}

TEST_F(StoreTest, NonUtf8FileIsUnreadable) {
    const fs::path storage = root_ / "x-client";
    // The byte 0xff can't occur in UTF-8. The JSON around it is well formed, so only the encoding
    // check can refuse this file.
    write(storage / "settings.json", "{\"micDeviceName\":\"\xff\"}");
    auto load = load_settings_in(storage, false);
    EXPECT_TRUE(load.kept_copy);
    EXPECT_EQ(read_settings(*load.store), default_settings(false));
}

TEST_F(StoreTest, UncopyableSettingsFileIsLeftAlone) {
    const fs::path storage = root_ / "x-client";
    // A folder stands where the file should be, and its content shows later that nothing was
    // removed. The load still has to return a usable store, holding the defaults in memory.
    fs::create_directories(storage / "settings.json" / "inner");
    auto load = load_settings_in(storage, false);
    EXPECT_TRUE(load.copy_error);
    EXPECT_FALSE(load.kept_copy);
    EXPECT_TRUE(fs::is_directory(storage / "settings.json" / "inner"));
    EXPECT_EQ(read_settings(*load.store), default_settings(false));
}

TEST_F(StoreTest, ValidationMessagesInOrder) {
    struct Case {
        std::function<void(Settings&)> change;
        const char* message;
    };
    // Each row starts from valid defaults and changes as little as its message needs. A row that
    // breaks two rules at once fixes the order of the checks, since only the first message is
    // returned.
    const std::vector<Case> cases{
        {[](Settings& s) { s.overlay_fixed_height = 159; }, "固定字幕高度须在 160–2160 像素之间。"},
        {[](Settings& s) { s.overlay_fixed_height = 2161; }, "固定字幕高度须在 160–2160 像素之间。"},
        {[](Settings& s) {
             // Height and shortcut are both wrong here; the height message must win.
             s.overlay_fixed_height = 0;
             s.teammate_pause_shortcut = "bad";
         },
         "固定字幕高度须在 160–2160 像素之间。"},
        {[](Settings& s) { s.teammate_pause_shortcut = "Shift+A"; },
         "暂停快捷键无效，请使用字母、数字或 F1–F12 单键，或 Ctrl / Alt 组合键。"},
        {[](Settings& s) {
             // The lower-case spelling is refused as invalid before the two shortcuts are
             // compared, so the message is not the one for equal shortcuts.
             s.teammate_pause_shortcut = "Ctrl+Alt+E";
             s.overlay_lock_shortcut = "ctrl+alt+e";
         },
         "锁定快捷键无效，请使用字母、数字或 F1–F12 单键，或 Ctrl / Alt 组合键。"},
        {[](Settings& s) {
             // The texts differ, but both mean the same combination, so the comparison has to work
             // on the parsed form and not on the strings.
             s.teammate_pause_shortcut = "Alt+Ctrl+E";
             s.overlay_lock_shortcut = "Ctrl+Alt+E";
         },
         "暂停与锁定快捷键不能相同。"},
        {[](Settings& s) { s.screenshot_translate_vk_code = 300; }, "聊天翻译按键无效。"},
        {[](Settings& s) { s.screenshot_toggle_modifiers = 8; }, "聊天翻译按键无效。"},
        {[](Settings& s) {
             // 16 is the Windows key code of Shift, a modifier key itself, and is refused in
             // combination with a further modifier.
             s.screenshot_translate_vk_code = 16;
             s.screenshot_translate_modifiers = 1;
         },
         "聊天翻译按键无效。"},
        {[](Settings& s) {
             // A key without modifiers collides with the same key under any modifier tried here:
             // bare A (65) against A with modifier 2. Two different modifier sets on A do not
             // collide, as the test of accepted saves shows.
             s.screenshot_translate_vk_code = 65;
             s.screenshot_toggle_vk_code = 65;
             s.screenshot_toggle_modifiers = 2;
         },
         "聊天翻译的两个快捷键冲突，请更换按键。"},
        {[](Settings& s) {
             // 17 is the Ctrl key and modifier 1 is Ctrl. Pressing Ctrl+B for one action would
             // already set off the other on the way, so the pair is refused although the main keys
             // differ.
             s.screenshot_translate_vk_code = 17;
             s.screenshot_toggle_vk_code = 66;
             s.screenshot_toggle_modifiers = 1;
         },
         "聊天翻译的两个快捷键冲突，请更换按键。"},
        {[](Settings& s) {
             // The same clash as above, but against the talk key, which lies outside the chat
             // translation pair and so gives the other message.
             s.ptt_vk_code = 17;
             s.screenshot_translate_vk_code = 66;
             s.screenshot_translate_modifiers = 1;
         },
         "聊天翻译按键与其他快捷键冲突，请更换按键。"},
        {[](Settings& s) {
             s.screenshot_toggle_vk_code = 69;  // bare E against the pause shortcut
         },
         "聊天翻译按键与其他快捷键冲突，请更换按键。"},
        {[](Settings& s) {
             s.screenshot_translate_vk_code = 81;
             s.screenshot_translate_modifiers = 3;  // Ctrl+Alt+Q, the lock shortcut
         },
         "聊天翻译按键与其他快捷键冲突，请更换按键。"},
        {[](Settings& s) { s.ptt_vk_code = 69; }, "快捷键与说话、重播、历史记录或聊天翻译按键冲突，请更换按键。"},
        {[](Settings& s) { s.history_toggle_vk_code = 165; },
         "快捷键与说话、重播、历史记录或聊天翻译按键冲突，请更换按键。"},
        {[](Settings& s) {
             // 101 different words are one over the limit. The list is switched off by default, so
             // the limit holds whether or not it is in use.
             for (int i = 0; i < 101; ++i) s.custom_blocked_words.push_back("w" + std::to_string(i));
         },
         "屏蔽词库最多保存 100 条"},
        // Free texts have bounds, counted in characters.
        {[](Settings& s) {
             // One character over the limit at 101, though 303 bytes in UTF-8. The valid first
             // word makes sure that later entries are checked too.
             std::string word;
             for (int i = 0; i < 101; ++i) word += "词";
             s.custom_blocked_words = {"ok", word};
         },
         "每个屏蔽词最多 100 个字符"},
        {[](Settings& s) { s.cable_device_name = std::string(513, 'c'); }, "队友语音输入设备名称最多 512 个字符"},
        {[](Settings& s) { s.mic_device_name = std::string(513, 'm'); }, "麦克风名称最多 512 个字符"},
        {[](Settings& s) { s.headphone_device_name = std::string(513, 'h'); }, "耳机 / 扬声器名称最多 512 个字符"},
        {[](Settings& s) { s.overlay_cable_color = std::string(65, '#'); }, "队友字幕颜色最多 64 个字符"},
        {[](Settings& s) { s.overlay_me_color = std::string(65, '#'); }, "我的字幕颜色最多 64 个字符"},
    };
    for (const auto& c : cases) {
        // A new store for each case, so that a save wrongly accepted in one row can't change the
        // record the next row is compared with.
        auto store = fresh_store();
        Settings s = default_settings(false);
        c.change(s);
        auto r = persist_settings(*store, s);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
        // Validation has to finish before anything is written, so a refused first save leaves no
        // file behind.
        EXPECT_FALSE(fs::exists(store->settings_path()));
        EXPECT_EQ(read_settings(*store), default_settings(false));
    }
}

TEST_F(StoreTest, AcceptedSavesAreRepairedAndStored) {
    auto store = fresh_store();
    struct Case {
        std::function<void(Settings&)> change;
        std::function<bool(const Settings&)> check;
    };
    // Covers the repairs on the way in. Heights at both ends of the accepted range, 160 and 2160,
    // are stored as 512, while an absent height stays absent. Width 2000 is not refused but
    // brought down to 900.
    const std::vector<Case> cases{
        {[](Settings& s) { s.overlay_fixed_height = 160; }, [](const Settings& s) { return s.overlay_fixed_height == 512u; }},
        {[](Settings& s) { s.overlay_fixed_height = 2160; }, [](const Settings& s) { return s.overlay_fixed_height == 512u; }},
        {[](Settings& s) { s.overlay_fixed_height = std::nullopt; }, [](const Settings& s) { return !s.overlay_fixed_height; }},
        {[](Settings& s) { s.overlay_width = 2000; }, [](const Settings& s) { return s.overlay_width == 900; }},
        {[](Settings& s) {
             // Two empty shortcuts are equal as texts, yet must not count as a conflict or as
             // invalid.
             s.teammate_pause_shortcut = "";
             s.overlay_lock_shortcut = "";
         },
         [](const Settings& s) { return s.teammate_pause_shortcut.empty() && s.overlay_lock_shortcut.empty(); }},
        {[](Settings& s) { s.overlay_lock_shortcut = "Shift+Alt+L"; },
         [](const Settings& s) { return s.overlay_lock_shortcut == "Alt+Shift+L"; }},
        {[](Settings& s) {
             // The counterpart to the refused bare key: A with modifier 1 and A with modifier 2
             // can be told apart, so both are kept.
             s.screenshot_translate_vk_code = 65;
             s.screenshot_translate_modifiers = 1;
             s.screenshot_toggle_vk_code = 65;
             s.screenshot_toggle_modifiers = 2;
         },
         [](const Settings& s) { return s.screenshot_toggle_modifiers == 2; }},
        {[](Settings& s) { s.custom_blocked_words = {" Foo ", "foo", "", "FOO ", "bar"}; },
         [](const Settings& s) { return s.custom_blocked_words == std::vector<std::string>{"Foo", "bar"}; }},
        {[](Settings& s) {
             // 105 entries go in, but W0 to W4 repeat w0 to w4 when case is ignored. That leaves
             // 100, so cleaning must come before the count is checked.
             for (int i = 0; i < 100; ++i) s.custom_blocked_words.push_back("w" + std::to_string(i));
             for (int i = 0; i < 5; ++i) s.custom_blocked_words.push_back("W" + std::to_string(i));
         },
         [](const Settings& s) { return s.custom_blocked_words.size() == 100; }},
    };
    for (const auto& c : cases) {
        Settings s = default_settings(false);
        c.change(s);
        auto r = persist_settings(*store, s);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(c.check(*r));
        // The caller gets the repaired record, so it must match what the store and the file now
        // hold, not what was passed in.
        EXPECT_EQ(read_settings(*store), *r);
        EXPECT_EQ(read(store->settings_path()), settings_file_text(*r));
    }
}

// Whatever a save accepts, the next start reads back: every free text at its
// bound, in the characters that take the most room in the file.
TEST_F(StoreTest, ASaveAtEveryBoundIsReadBackWhole) {
    auto store = fresh_store();
    Settings s = default_settings(false);
    for (int i = 0; i < 100; ++i) {
        // The number in front keeps the 100 words distinct, or cleaning would drop them as
        // repeats. Word 0 is one digit and 99 control characters, 1 + 99 * 6 = 595 bytes in the
        // file; all words together take 59,050.
        std::string word = std::to_string(i);
        while (word.size() < 100) word += '\x01';  // six bytes each in the file
        s.custom_blocked_words.push_back(word);
    }
    s.cable_device_name = std::string(512, '\x02');
    s.mic_device_name = std::string(512, '"');
    std::string emoji;
    // Each emoji is one character but four bytes in UTF-8 and two UTF-16 units. 512 of them must
    // pass, so the limit can't be counting either of those.
    for (int i = 0; i < 512; ++i) emoji += "😀";
    s.headphone_device_name = emoji;
    s.overlay_cable_color = std::string(64, '\x03');
    s.overlay_me_color = std::string(64, '\\');
    auto saved = persist_settings(*store, s);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->custom_blocked_words.size(), 100u);
    // An unreadable file would give an empty optional, which is unequal to any record, so this
    // also fails if the reader's size limit is below what a save may write.
    EXPECT_EQ(read_settings_file(store->settings_path(), false), *saved);
}

TEST(CleanBlockedWords, TrimsAndDropsCaseInsensitiveRepeats) {
    // The ideographic space U+3000 is trimmed like an ordinary one, and the first spelling of a
    // word is the one kept. Case is ignored beyond ASCII, so `äbc` repeats `ÄBC`, but ß is not
    // expanded to ss, so `Straße` and `STRASSE` both stay.
    EXPECT_EQ(clean_blocked_words({"\u3000词\u3000", "词", " ", "Straße", "STRASSE", "straße", "ÄBC", "äbc"}),
              (std::vector<std::string>{"词", "Straße", "STRASSE", "ÄBC"}));
}

TEST_F(StoreTest, WordListTrialOnlyWhenTheEnabledListChanges) {
    auto store = fresh_store();
    std::vector<std::vector<std::string>> tried;
    bool refuse = false;
    // The trial captures by reference: it records each list it is given, and setting `refuse`
    // later changes its answer without installing a new one.
    store->set_blocked_words_trial([&](const std::vector<std::string>& words) -> tsr::Result<void> {
        tried.push_back(words);
        if (refuse) return std::unexpected("matcher too large");
        return {};
    });
    Settings s = default_settings(false);
    s.custom_blocked_words = {"a"};
    ASSERT_TRUE(persist_settings(*store, s));  // switch off: not tried
    EXPECT_TRUE(tried.empty());

    s.custom_blocked_words_enabled = true;
    // The words are the same as in the save before; turning the switch on is what makes the trial
    // necessary, as the list was stored untried.
    ASSERT_TRUE(persist_settings(*store, s));  // switched on: tried
    ASSERT_EQ(tried.size(), 1u);
    ASSERT_TRUE(persist_settings(*store, s));  // same list, still on: not tried again
    EXPECT_EQ(tried.size(), 1u);

    refuse = true;
    s.custom_blocked_words = {"a", " b "};
    auto r = persist_settings(*store, s);
    ASSERT_FALSE(r);
    // The user sees a fixed message; the trial's own error text is not passed on.
    EXPECT_EQ(r.error(), "屏蔽词库无法加载，请减少词条后重试。");
    EXPECT_EQ(tried.back(), (std::vector<std::string>{"a", "b"}));  // the cleaned list is tried
    // The trial runs before the swap, so after a refusal the last accepted list is still in force.
    EXPECT_EQ(read_settings(*store).custom_blocked_words, std::vector<std::string>{"a"});
}

TEST_F(StoreTest, FailedWriteChangesNothing) {
    ::setenv("TESSARIN_LOCALAPPDATA", root_.c_str(), 1);
    auto store = fresh_store();
    Settings first = default_settings(false);
    first.overlay_width = 500;
    ASSERT_TRUE(persist_settings(*store, first));
    const std::string before = read(store->settings_path());

    // The temporary file cannot be created.
    fs::create_directories(platform::atomic_temp_path(store->settings_path()) / "x");
    Settings next = first;
    next.overlay_width = 600;
    auto r = persist_settings(*store, next);
    ASSERT_FALSE(r);
    // The player reads why in words; the log has the step, the file and the
    // system's own text.
    EXPECT_EQ(r.error(), "设置保存失败：这里是一个文件夹，不是文件。");
    // The log is found by storage id, and `s` is the name of the folder fresh_store uses. The
    // variable set at the top places it below root_.
    const std::string log = read(log_file_path("s"));
    EXPECT_NE(log.find("settings_save_failed remove the old " + platform::atomic_temp_path(store->settings_path()).string() +
                       ": Is a directory"),
              std::string::npos)
        << log;
    EXPECT_EQ(read(store->settings_path()), before);
    EXPECT_EQ(read_settings(*store).overlay_width, 500u);
    // Clears the obstacle so that the next part fails for its own reason.
    fs::remove_all(platform::atomic_temp_path(store->settings_path()));

    // The rename fails: the target is a folder that is not empty.
    auto blocked = std::make_shared<SettingsStore>(root_ / "b" / "settings.json", first, false);
    fs::create_directories(root_ / "b" / "settings.json" / "inner");
    // This save gets further than the one before: the temporary file can be written and only the
    // last step fails, so the cleanup of that file is tested as well.
    r = persist_settings(*blocked, next);
    ASSERT_FALSE(r);
    EXPECT_EQ(read_settings(*blocked).overlay_width, 500u);
    EXPECT_TRUE(fs::is_directory(root_ / "b" / "settings.json" / "inner"));
    EXPECT_FALSE(fs::exists(root_ / "b" / "settings.json.tmp"));  // no partial file is left
}

TEST_F(StoreTest, ConcurrentSavesLeaveFileAndStoreInAgreement) {
    auto store = fresh_store();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                Settings s = default_settings(false);
                // Each save gets a width of its own: thread t uses 400 + 20t up to 414 + 20t, for
                // example 423 for t = 1, i = 3. The highest, 514, is below the 900 at which widths
                // are cut, so the values stay distinct.
                s.overlay_width = 400 + t * 20 + i;
                // Long writes widen any overlap.
                for (int w = 0; w < 100; ++w)
                    s.custom_blocked_words.push_back(std::to_string(w) + std::string(40 + 10 * t, 'a' + t));
                // Failures are counted in an atomic and judged after the join. The longest word
                // has 2 + 90 = 92 characters and there are exactly 100, so validation has no
                // reason to refuse a save.
                if (!persist_settings(*store, s)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Which save comes last is open, but file and record must come from the same one. If writing
    // and swapping were not under one lock, one thread could win the file and another the record.
    EXPECT_EQ(read(store->settings_path()), settings_file_text(read_settings(*store)));
}

}  // namespace
}  // namespace tsr
