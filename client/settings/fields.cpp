/*
 * Builds the constant table that ties each JSON key of the settings record to the Settings member
 * holding its value. The rows hold pointers to members rather than values, so one table serves any
 * Settings object: write_settings walks it, applies each pointer to the object it was given and
 * picks the JSON form from the pointer's type. Row order is therefore output order, and moving a
 * row moves the key in both the compact and the pretty text. The table has no mutable state.
 */
#include "client/settings/fields.hpp"

namespace tsr::settings_fields {

namespace {
// Named values for the last column, so that a row reads without looking up the bool. The flag is
// independent of the second name: ttsOutputToGame, for instance, has a snake_case name and is
// still kDefaulted, so neither column can be derived from the other.
constexpr bool kRequired = true;
constexpr bool kDefaulted = false;
}  // namespace

// The variant alternative in the third column is chosen by the member's declared type, so a member
// whose type FieldRef does not list fails to compile here. translationModel has no member behind
// it and carries an empty ModelSlot instead. Keep the 46 in step with the rows here and in the
// header: a surplus row is a compile error, but a missing one compiles and leaves a last element
// with an empty key and a null member pointer, which write_settings would then dereference.
const std::array<Field, 46> kFields{{
    {"cableDeviceName", "cable_device_name", &Settings::cable_device_name, kRequired},
    {"micDeviceName", "mic_device_name", &Settings::mic_device_name, kRequired},
    {"headphoneDeviceName", "headphone_device_name", &Settings::headphone_device_name, kRequired},
    {"teammatePauseShortcut", "", &Settings::teammate_pause_shortcut, kDefaulted},
    {"overlayLockShortcut", "", &Settings::overlay_lock_shortcut, kDefaulted},
    {"pttVkCode", "ptt_vk_code", &Settings::ptt_vk_code, kRequired},
    {"pttVkCode2", "ptt_vk_code_2", &Settings::ptt_vk_code_2, kRequired},
    {"ttsReplayVkCode", "tts_replay_vk_code", &Settings::tts_replay_vk_code, kRequired},
    {"historyToggleVkCode", "history_toggle_vk_code", &Settings::history_toggle_vk_code, kRequired},
    {"screenshotTranslateVkCode", "", &Settings::screenshot_translate_vk_code, kDefaulted},
    {"screenshotToggleVkCode", "", &Settings::screenshot_toggle_vk_code, kDefaulted},
    {"screenshotTranslateModifiers", "", &Settings::screenshot_translate_modifiers, kDefaulted},
    {"screenshotToggleModifiers", "", &Settings::screenshot_toggle_modifiers, kDefaulted},
    {"meEnabled", "me_enabled", &Settings::me_enabled, kRequired},
    {"cableEnabled", "cable_enabled", &Settings::cable_enabled, kRequired},
    {"subtitleProfanityFilterEnabled", "", &Settings::subtitle_profanity_filter_enabled, kDefaulted},
    {"recognitionWordsEnabled", "", &Settings::recognition_words_enabled, kDefaulted},
    {"customBlockedWordsEnabled", "", &Settings::custom_blocked_words_enabled, kDefaulted},
    {"customBlockedWords", "", &Settings::custom_blocked_words, kDefaulted},
    {"pttAutoCopyEnabled", "ptt_auto_copy_enabled", &Settings::ptt_auto_copy_enabled, kRequired},
    {"ttsEnabled", "tts_enabled", &Settings::tts_enabled, kRequired},
    {"ttsOutputToGame", "tts_output_to_game", &Settings::tts_output_to_game, kDefaulted},
    {"ttsSynthesisVolume", "tts_synthesis_volume", &Settings::tts_synthesis_volume, kRequired},
    {"ttsRate", "tts_rate", &Settings::tts_rate, kRequired},
    {"streamerMode", "streamer_mode", &Settings::streamer_mode, kRequired},
    {"streamerDualSubtitleEnabled", "streamer_dual_subtitle_enabled", &Settings::streamer_dual_subtitle_enabled,
     kDefaulted},
    {"summaryContentEnabled", "summary_content_enabled", &Settings::summary_content_enabled, kDefaulted},
    {"communicationLanguage", "communication_language", &Settings::communication_language, kRequired},
    {"translationModel", "", ModelSlot{}, kDefaulted},
    {"translationRegion", "", &Settings::translation_region, kDefaulted},
    {"uiLanguage", "ui_language", &Settings::ui_language, kRequired},
    {"tutorialListenDone", "tutorial_listen_done", &Settings::tutorial_listen_done, kRequired},
    {"tutorialHeadphoneCheckDone", "tutorial_headphone_check_done", &Settings::tutorial_headphone_check_done,
     kRequired},
    {"tutorialMicCheckDone", "tutorial_mic_check_done", &Settings::tutorial_mic_check_done, kRequired},
    {"tutorialCableCheckDone", "tutorial_cable_check_done", &Settings::tutorial_cable_check_done, kRequired},
    {"tutorialGameAudioDone", "tutorial_game_audio_done", &Settings::tutorial_game_audio_done, kRequired},
    {"tutorialWindowedDone", "tutorial_windowed_done", &Settings::tutorial_windowed_done, kRequired},
    {"tutorialTeammateVolumeDone", "tutorial_teammate_volume_done", &Settings::tutorial_teammate_volume_done,
     kRequired},
    {"featureTourDismissed", "feature_tour_dismissed", &Settings::feature_tour_dismissed, kRequired},
    {"overlayWidth", "overlay_width", &Settings::overlay_width, kRequired},
    {"overlayHeight", "overlay_height", &Settings::overlay_height, kRequired},
    {"overlayFixedHeight", "", &Settings::overlay_fixed_height, kDefaulted},
    {"overlayScale", "overlay_scale", &Settings::overlay_scale, kRequired},
    {"overlayOpacity", "overlay_opacity", &Settings::overlay_opacity, kRequired},
    {"overlayCableColor", "overlay_cable_color", &Settings::overlay_cable_color, kRequired},
    {"overlayMeColor", "overlay_me_color", &Settings::overlay_me_color, kRequired},
}};

}  // namespace tsr::settings_fields
