/*
 * Decides from settings, cable state and the device list whether a translation may start, and
 * answers with the first reason against it as text. The main path goes from channels and the pause
 * shortcut to the teammates' device and set-up steps, then to the microphone and talk key, so the
 * order of the tests decides which message appears. Device problems carry a prefix and a kind in
 * front of their text. The scene and glossary checks look only at ids and stand apart from that
 * path.
 */
#include "client/translator/start_checks.hpp"

#include <array>

#include "client/win_audio.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

namespace {

constexpr std::string_view kIdentityTitle = "音频设备身份检测未完成";
constexpr std::string_view kIdentityMessage = "无法确认所选音频设备的身份，请刷新设备后重试。";

struct SetupStep {
    std::string_view name;
    bool Settings::*done;  // null: the listen route
};
// The order here is the order of names in the message. "自动监听" is also matched by its text in
// check_start_preconditions, so a new wording must be changed in both places.
constexpr std::array<SetupStep, 6> kSetupSteps{{
    {"自动监听", nullptr},
    {"耳机检查", &Settings::tutorial_headphone_check_done},
    {"麦克风检查", &Settings::tutorial_mic_check_done},
    {"VB-CABLE 声音检查", &Settings::tutorial_cable_check_done},
    {"无边窗口化", &Settings::tutorial_windowed_done},
    {"游戏语音输出", &Settings::tutorial_game_audio_done},
}};

constexpr std::array<std::string_view, 12> kScenes{"r6",  "cs2",   "ow2",    "apex",    "pubg",     "chat",
                                                   "study", "video", "rivals", "meeting", "valorant", "arc-raiders"};

// Gives a view into the argument, which must outlive it. Only ASCII whitespace is cut, and a blank
// string gives an empty view.
std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

// The pointer leads into the caller's span; null means no device was found under that name.
const AudioDevice* find_device(std::span<const AudioDevice> devices, std::string_view name) {
    auto at = find_audio_device_by_name(devices, name);
    return at ? &devices[*at] : nullptr;
}

}  // namespace

// Colons are not escaped, so `kind` and `title` must not contain one if the fields are to stay
// separable.
std::string device_setup_error(std::string_view kind, std::string_view title, std::string_view message) {
    std::string out = "AUDIO_DEVICE_SETUP_REQUIRED:";
    out.append(kind).append(":").append(title).append(":").append(message);
    return out;
}

// The listen step follows the state passed in, not the saved tutorial_listen_done.
std::vector<std::string> missing_setup_steps(const Settings& settings, bool listen_configured) {
    std::vector<std::string> out;
    for (const auto& step : kSetupSteps) {
        const bool done = step.done ? settings.*step.done : listen_configured;
        if (!done) out.emplace_back(step.name);
    }
    return out;
}

tsr::Result<AudioDevice> check_microphone_selection(std::span<const AudioDevice> devices,
                                                                   const Settings& settings) {
    // A blank name means nothing was chosen yet, which gets a different text from a saved device
    // that has gone.
    if (trimmed(settings.mic_device_name).empty())
        return std::unexpected(
            device_setup_error("microphone", "还没配置麦克风", "请选择你实际说话使用的麦克风，再开始翻译。"));
    const AudioDevice* found = find_device(devices, settings.mic_device_name);
    if (!found)
        return std::unexpected(device_setup_error("microphone", "找不到麦克风",
                                                  "设置里保存的麦克风当前不可用，请重新选择后再开始翻译。"));
    // Tested before the role, so the virtual-endpoint message appears only for a device whose
    // identity was established.
    if (found->identity_error)
        return std::unexpected(device_setup_error("microphone", kIdentityTitle, kIdentityMessage));
    if (found->audio_role || found->is_vb_cable)
        return std::unexpected(
            device_setup_error("microphone", "麦克风不能选择虚拟音频端点", "请选择你实际说话使用的实体麦克风。"));
    return *found;
}

// An empty result means the start may go on.
std::optional<std::string> check_start_preconditions(
    const Settings& s, const VbCableStatus& cable, std::span<const AudioDevice> devices, bool source_chosen,
    const std::function<std::optional<std::string>()>& find_send_endpoints) {
    if (!s.me_enabled && !s.cable_enabled && !s.streamer_mode) return "至少保留一个翻译通道。";
    if (trimmed(s.teammate_pause_shortcut).empty()) {
        const std::string_view label = s.streamer_dual_subtitle_enabled ? "暂停字幕监听" : "暂停队友翻译";
        return "请先在翻译设置中绑定“" + std::string(label) + "”快捷键，再启动翻译。";
    }
    // A chosen source replaces the teammates' device, so the cable, set-up and device tests are
    // all skipped.
    if (!source_chosen) {
        const AudioDevice* teammate = find_device(devices, s.cable_device_name);
        const bool own_receive = is_own_receive_endpoint(devices, s.cable_device_name);
        // The teammates' voice came through the own driver, whose endpoints
        // are gone: that is what is missing, not VB-Cable.
        if (s.cable_enabled && !teammate && names_own_driver_endpoint(s.cable_device_name))
            return device_setup_error(
                "driver", "找不到 Tessarin 音频驱动的端点",
                "队友声音设备“" + std::string(trimmed(s.cable_device_name)) +
                    "”属于 Tessarin 音频驱动，它的端点现在不在了（驱动被移除，或声音服务重启后没有载入它们）。"
                    "请以管理员身份运行“tessarin-client --setup-tessarin-audio”重新安装驱动后重新检测；"
                    "或者在“设备”页改用 VB-Cable 的 CABLE Output。");
        // The own receive endpoint does not need VB-Cable, so its state matters only for other
        // devices.
        if (!own_receive && s.cable_enabled && !cable.usable) return "VB-Cable 尚未可用：" + cable.message;
        auto steps = missing_setup_steps(s, cable.listen_configured);
        // The listen route belongs to the cable setup and is not demanded with the own endpoint;
        // the other five steps still are.
        if (own_receive) std::erase(steps, std::string("自动监听"));
        if (s.cable_enabled) {
            if (!steps.empty()) {
                std::string text = "请先完成设置教程：还需要完成";
                // The separator goes before each name but the first: two missing steps read
                // "耳机检查、无边窗口化".
                for (std::size_t i = 0; i < steps.size(); ++i) text += (i ? "、" : "") + steps[i];
                return text + "。";
            }
            if (!teammate)
                return device_setup_error("cable", "找不到队友声音设备",
                                          "设置里保存的队友声音设备当前不可用，请重新选择一个可用设备。");
            if (teammate->identity_error) return device_setup_error("cable", kIdentityTitle, kIdentityMessage);
            if (!own_receive && !teammate->is_vb_cable)
                return device_setup_error("cable", "队友声音设备不支持接收",
                                          "请选择 Tessarin 接收端点或 CABLE Output，不能选择发送端点。");
        }
    }
    if (s.me_enabled || s.streamer_mode) {
        if (auto mic = check_microphone_selection(devices, s); !mic) return mic.error();
        // The send pair is looked for only when speech output goes into the game outside streamer
        // mode.
        if (s.tts_enabled && s.tts_output_to_game && !s.streamer_mode && find_send_endpoints)
            if (auto missing = find_send_endpoints()) return missing;
        // One bound key of the two is enough, 0 meaning unbound; dual subtitles need none.
        if (!s.streamer_dual_subtitle_enabled && s.ptt_vk_code == 0 && s.ptt_vk_code_2 == 0)
            return "还没绑定按住说话键：请先绑定一个键再开始，或者关闭“翻译我的语音”。";
    }
    return std::nullopt;
}

// Input must be a listed id: "valorant" with "ja" gives "valorant-ja", but "valorant-ja" itself is
// refused.
tsr::Result<std::string> validate_scene(std::string_view scene_id, std::string_view language) {
    for (std::string_view scene : kScenes) {
        if (scene != scene_id) continue;
        if (scene == "valorant" && language == "ja") return std::string("valorant-ja");
        return std::string(scene);
    }
    return std::unexpected(std::string("此场景尚未启用"));
}

// Here an empty result means accepted. Glossary "apex" passes with scene "video" but not with
// scene "apex".
std::optional<std::string> validate_video_glossary(std::string_view scene_id,
                                                   const std::optional<std::string>& glossary) {
    if (!glossary) return std::nullopt;
    if ((*glossary == "apex" || *glossary == "valorant") && scene_id == "video") return std::nullopt;
    return "游戏词库仅支持直播 / 视频场景中的无畏契约和 Apex 英雄";
}

// Expects the id as the pages send it; the converted "valorant-ja" would give false.
bool is_valorant_scene(std::string_view scene_id) { return scene_id == "valorant"; }

bool is_everyday_scene(std::string_view scene_id) {
    return scene_id == "chat" || scene_id == "study" || scene_id == "video" || scene_id == "meeting";
}

}  // namespace tsr
