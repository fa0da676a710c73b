#pragma once
// The user's settings record: one flat value that the pages edit, the file
// keeps and every subsystem reads from a copy. Its JSON keys are camelCase.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsr {

enum class TranslationRegion : std::uint8_t { Domestic, Eu, Na, Asia };

// The only translation model is "pro"; "fast" is still read and means the same.
// The record stores nothing for it and every writer emits "pro".
inline constexpr std::string_view kTranslationModelName = "pro";

std::string_view translation_region_name(TranslationRegion r);

// The most custom blocked words the settings keep and a session takes.
inline constexpr std::size_t kMaxBlockedWords = 100;

struct Settings {
    // Never read from JSON; only a session's own copy sets it.
    bool foreign_streamer = false;
    std::string cable_device_name;
    std::string mic_device_name;
    std::string headphone_device_name;
    std::string teammate_pause_shortcut;
    std::string overlay_lock_shortcut;
    std::uint32_t ptt_vk_code = 0;
    std::uint32_t ptt_vk_code_2 = 0;
    std::uint32_t tts_replay_vk_code = 0;
    std::uint32_t history_toggle_vk_code = 0;
    std::uint32_t screenshot_translate_vk_code = 0;
    std::uint32_t screenshot_toggle_vk_code = 0;
    std::uint32_t screenshot_translate_modifiers = 0;
    std::uint32_t screenshot_toggle_modifiers = 0;
    bool me_enabled = true;
    bool cable_enabled = true;
    bool subtitle_profanity_filter_enabled = false;
    bool recognition_words_enabled = false;
    bool custom_blocked_words_enabled = false;
    std::vector<std::string> custom_blocked_words;
    bool ptt_auto_copy_enabled = true;
    bool tts_enabled = true;
    bool tts_output_to_game = false;
    std::uint32_t tts_synthesis_volume = 50;
    double tts_rate = 1.0;
    bool streamer_mode = false;
    bool streamer_dual_subtitle_enabled = false;
    bool summary_content_enabled = false;
    std::string communication_language;
    TranslationRegion translation_region = TranslationRegion::Domestic;
    std::string ui_language;
    bool tutorial_listen_done = false;
    bool tutorial_headphone_check_done = false;
    bool tutorial_mic_check_done = false;
    bool tutorial_cable_check_done = false;
    bool tutorial_game_audio_done = false;
    bool tutorial_windowed_done = false;
    bool tutorial_teammate_volume_done = false;
    bool feature_tour_dismissed = false;
    std::uint32_t overlay_width = 420;
    std::uint32_t overlay_height = 160;
    std::optional<std::uint32_t> overlay_fixed_height;
    std::uint32_t overlay_scale = 100;
    std::uint32_t overlay_opacity = 24;
    std::string overlay_cable_color;
    std::string overlay_me_color;

    bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kDefaultCableDeviceName = "CABLE Output";
inline constexpr std::string_view kDefaultPauseShortcut = "Ctrl+Alt+E";
inline constexpr std::string_view kDefaultLockShortcut = "Ctrl+Alt+Q";

Settings default_settings(bool streamer_edition);

// Brings every value into range; idempotent, never fails.
void normalize_settings(Settings& s, bool streamer_edition);

// A chat-translation hotkey that cannot be registered: key above 255,
// modifiers above 7, or modifiers on no key / a modifier / a Windows key.
bool is_invalid_chat_hotkey(std::uint32_t key, std::uint32_t modifiers);

// The copy a session and the overlay work from.
Settings effective_settings(const Settings& s);
// The same, with the rules of the scene "video" when `mode` is exactly "video".
Settings effective_settings_for_mode(const Settings& s, std::string_view mode);

}  // namespace tsr
