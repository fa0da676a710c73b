/*
 * Table tests for the checks made before a translation starts: the general preconditions, the
 * microphone choice, and the scene and glossary names. The shared fixtures describe a state that
 * passes the preconditions, and each precondition row alters a fresh copy of it, so the expected
 * text comes from that row's change alone. The precondition and glossary checks answer with
 * nullopt when nothing stands in the way, while the microphone and scene checks return a value or
 * an error text. The user-facing texts are compared in full, so a change of wording must be made
 * here too.
 */
#include "client/translator/start_checks.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace start_checks_test {

// The role, the cable flag and the identity error are independent: VB-Cable is marked by the flag
// without a role, the driver's endpoints by a role without the flag.
AudioDevice device(std::string name, std::optional<std::string> role = std::nullopt, bool cable = false,
                   std::optional<std::string> identity_error = std::nullopt) {
    AudioDevice d;
    d.name = std::move(name);
    d.audio_role = std::move(role);
    d.is_vb_cable = cable;
    d.identity_error = std::move(identity_error);
    return d;
}

// One device for each kind the checks tell apart: plain microphone, VB-Cable, receive endpoint,
// send endpoint, and a device whose identity could not be read. The names are matched by the
// settings in the rows, so renaming one changes what a row tests.
const std::vector<AudioDevice> kDevices{
    device("Desk Microphone"),
    device("CABLE Output", std::nullopt, true),
    device("Tessarin Receive Output", "receive"),
    device("Tessarin Send Output", "send"),
    device("Unsure Mic", std::nullopt, false, "no identity"),
};

// The baseline that must pass untouched, as the first row asserts. A newly added precondition has
// to be satisfied here, or unrelated rows start failing with its text.
Settings ready_settings() {
    Settings s;
    s.me_enabled = true;
    s.cable_enabled = true;
    s.teammate_pause_shortcut = "Ctrl+P";
    s.cable_device_name = "CABLE Output";
    s.mic_device_name = "Desk Microphone";
    s.ptt_vk_code = 0x77;
    s.tts_enabled = true;
    // Keeps the send endpoint out of play: only the rows that turn this on also supply a text for
    // a missing endpoint.
    s.tts_output_to_game = false;
    s.tutorial_headphone_check_done = s.tutorial_mic_check_done = s.tutorial_cable_check_done = true;
    s.tutorial_windowed_done = s.tutorial_game_audio_done = true;
    return s;
}

// The two flags are checked separately: clearing usable gives the cable error, clearing
// listen_configured only adds a step to the tutorial text.
VbCableStatus usable_cable() {
    VbCableStatus c;
    c.usable = true;
    c.listen_configured = true;
    return c;
}

TEST(StartChecks, PreconditionsGiveTheirTextsInOrder) {
    struct Case {
        const char* what;
        std::function<void(Settings&, VbCableStatus&)> change;
        bool source = false;
        // What the send-endpoint callback answers in this row; empty means nothing is missing.
        std::optional<std::string> send_missing;
        std::optional<std::string> expected;
        bool driver_gone = false;  // the own driver's endpoints are not listed
    };
    // After this prefix come a stage, a title and a detail, parted by colons, for example "cable:"
    // then the title, ":" and the explanation.
    const std::string kSetup = "AUDIO_DEVICE_SETUP_REQUIRED:";
    const Case cases[] = {
        {"everything ready", [](Settings&, VbCableStatus&) {}, false, {}, std::nullopt},
        {"no channel", [](Settings& s, VbCableStatus&) { s.me_enabled = s.cable_enabled = false; }, false, {},
         "至少保留一个翻译通道。"},
        {"no pause shortcut", [](Settings& s, VbCableStatus&) { s.teammate_pause_shortcut = "  "; }, false, {},
         "请先在翻译设置中绑定“暂停队友翻译”快捷键，再启动翻译。"},
        {"no pause shortcut, dual subtitles",
         [](Settings& s, VbCableStatus&) {
             // An empty shortcut counts as missing just as the two spaces in the row above do;
             // with dual subtitles on, the text names the subtitle shortcut instead.
             s.teammate_pause_shortcut = "";
             s.streamer_dual_subtitle_enabled = true;
         },
         false, {}, "请先在翻译设置中绑定“暂停字幕监听”快捷键，再启动翻译。"},
        {"cable not usable",
         [](Settings&, VbCableStatus& c) {
             c.usable = false;
             c.message = "驱动未安装";
         },
         false, {}, "VB-Cable 尚未可用：驱动未安装"},
        {"all six steps missing",
         [](Settings& s, VbCableStatus& c) {
             // The first of the six steps comes from the cable status, the other five from
             // tutorial flags, and the text lists them in a fixed order.
             c.listen_configured = false;
             s.tutorial_headphone_check_done = s.tutorial_mic_check_done = s.tutorial_cable_check_done = false;
             s.tutorial_windowed_done = s.tutorial_game_audio_done = false;
         },
         false, {},
         "请先完成设置教程：还需要完成自动监听、耳机检查、麦克风检查、VB-CABLE 声音检查、无边窗口化、游戏语音输出。"},
        {"own receive endpoint needs no listen route and no cable",
         [](Settings& s, VbCableStatus& c) {
             c = VbCableStatus{};
             s.cable_device_name = "Tessarin Receive Output";
             s.tutorial_mic_check_done = false;
         },
         false, {}, "请先完成设置教程：还需要完成麦克风检查。"},
        {"a chosen source skips the cable checks",
         [](Settings& s, VbCableStatus& c) {
             // "Nowhere" is not in the device list, so this row can pass only because a source was
             // chosen.
             c = VbCableStatus{};
             s.cable_device_name = "Nowhere";
         },
         true, {}, std::nullopt},
        {"the own driver's receive endpoint gone, the cable absent too: the driver is what is missing",
         [](Settings& s, VbCableStatus& c) {
             // The saved name has a leading space and lower-case letters. It must still be
             // recognised as the driver's endpoint, and the text shows it trimmed but with its
             // letters unchanged.
             c = VbCableStatus{};
             s.cable_device_name = " tessarin receive output";
         },
         false, {},
         kSetup + "driver:找不到 Tessarin 音频驱动的端点:队友声音设备“tessarin receive output”属于 Tessarin "
                  "音频驱动，它的端点现在不在了（驱动被移除，或声音服务重启后没有载入它们）。请以管理员身份运行"
                  "“tessarin-client --setup-tessarin-audio”重新安装驱动后重新检测；或者在“设备”页改用 "
                  "VB-Cable 的 CABLE Output。",
         true},
        {"teammate device gone", [](Settings& s, VbCableStatus&) { s.cable_device_name = "Gone Device"; }, false, {},
         kSetup + "cable:找不到队友声音设备:设置里保存的队友声音设备当前不可用，请重新选择一个可用设备。"},
        {"teammate device is a send endpoint",
         [](Settings& s, VbCableStatus&) { s.cable_device_name = "Tessarin Send Output"; }, false, {},
         kSetup + "cable:队友声音设备不支持接收:请选择 Tessarin 接收端点或 CABLE Output，不能选择发送端点。"},
        {"teammate device without identity",
         [](Settings& s, VbCableStatus&) { s.cable_device_name = "Unsure Mic"; }, false, {},
         kSetup + "cable:音频设备身份检测未完成:无法确认所选音频设备的身份，请刷新设备后重试。"},
        {"game microphone missing", [](Settings& s, VbCableStatus&) { s.tts_output_to_game = true; }, false,
         "找不到 Tessarin 发送端点", "找不到 Tessarin 发送端点"},
        {"streamers do not need the game microphone",
         [](Settings& s, VbCableStatus&) {
             // The callback does report a missing endpoint here, and streamer mode must make that
             // report irrelevant.
             s.tts_output_to_game = true;
             s.streamer_mode = true;
         },
         false, "找不到 Tessarin 发送端点", std::nullopt},
        {"no push-to-talk key", [](Settings& s, VbCableStatus&) { s.ptt_vk_code = 0; }, false, {},
         "还没绑定按住说话键：请先绑定一个键再开始，或者关闭“翻译我的语音”。"},
        {"dual subtitles need no key",
         [](Settings& s, VbCableStatus&) {
             // Zero stands for no key bound; the row above shows the same value refused without
             // dual subtitles.
             s.ptt_vk_code = 0;
             s.streamer_dual_subtitle_enabled = true;
         },
         false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        Settings s = ready_settings();
        VbCableStatus cable = usable_cable();
        c.change(s, cable);
        auto send = [&] { return c.send_missing; };
        std::vector<AudioDevice> devices = kDevices;
        // Removes the receive and the send endpoint together, since both carry a role, and leaves
        // VB-Cable and the microphones listed.
        if (c.driver_gone) std::erase_if(devices, [](const AudioDevice& d) { return d.audio_role.has_value(); });
        EXPECT_EQ(check_start_preconditions(s, cable, devices, c.source, send), c.expected) << c.what;
    }
}

TEST(StartChecks, MicrophoneSelection) {
    const std::string kSetup = "AUDIO_DEVICE_SETUP_REQUIRED:microphone:";
    const std::pair<const char*, std::string> cases[] = {
        {" ", kSetup + "还没配置麦克风:请选择你实际说话使用的麦克风，再开始翻译。"},
        {"Lost Mic", kSetup + "找不到麦克风:设置里保存的麦克风当前不可用，请重新选择后再开始翻译。"},
        {"Unsure Mic", kSetup + "音频设备身份检测未完成:无法确认所选音频设备的身份，请刷新设备后重试。"},
        {"Tessarin Receive Output", kSetup + "麦克风不能选择虚拟音频端点:请选择你实际说话使用的实体麦克风。"},
        {"CABLE Output", kSetup + "麦克风不能选择虚拟音频端点:请选择你实际说话使用的实体麦克风。"},
    };
    // One object serves all rows because each row overwrites the only field it sets.
    Settings s;
    for (const auto& [name, expected] : cases) {
        s.mic_device_name = name;
        auto r = check_microphone_selection(kDevices, s);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), expected) << name;
    }
    // Surrounding spaces and letter case are ignored in the match, and the result carries the
    // listed device's own spelling.
    s.mic_device_name = "  desk microphone ";
    auto found = check_microphone_selection(kDevices, s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Desk Microphone");
}

TEST(StartChecks, ScenesAndGlossaries) {
    // The language changes the result for valorant only among these scenes: "ja" adds a suffix
    // there but leaves arc-raiders as it is.
    EXPECT_EQ(validate_scene("valorant", "ja"), "valorant-ja");
    EXPECT_EQ(validate_scene("valorant", "en"), "valorant");
    EXPECT_EQ(validate_scene("arc-raiders", "ja"), "arc-raiders");
    // Scene names are case-sensitive, unlike device names: "Valorant" is refused although
    // "valorant" passes.
    for (const char* refused : {"Valorant", "CS2", "", "fortnite"})
        EXPECT_EQ(validate_scene(refused, "en"), std::unexpected(std::string("此场景尚未启用"))) << refused;

    const std::string kGlossary = "游戏词库仅支持直播 / 视频场景中的无畏契约和 Apex 英雄";
    EXPECT_EQ(validate_video_glossary("apex", std::nullopt), std::nullopt);
    EXPECT_EQ(validate_video_glossary("video", "apex"), std::nullopt);
    EXPECT_EQ(validate_video_glossary("video", "valorant"), std::nullopt);
    // The scene and the glossary must both fit: here the glossary is a supported one in the wrong
    // scene, and in the next line the scene is right but the glossary is not.
    EXPECT_EQ(validate_video_glossary("apex", "apex"), kGlossary);
    EXPECT_EQ(validate_video_glossary("video", "cs2"), kGlossary);
}

}  // namespace
}  // namespace tsr
