/*
 * Keeps the settings record in memory and in settings.json, and keeps the two in step. A save
 * checks the record as given, repairs and cleans it, replaces the file, and changes the record in
 * memory last, so a failed save leaves the old settings in force. save_mutex_ puts saves in line,
 * while lock_ guards the current record for short reads and the final swap; where both are needed,
 * save_mutex_ is taken first. Loading falls back from the file to older places and then to
 * defaults, and moves a damaged file aside before writing over its name.
 */
#include "client/settings/store.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "client/diagnostics.hpp"
#include "client/settings/json_form.hpp"
#include "client/settings/reader.hpp"
#include "client/settings/shortcut.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace tsr {

namespace fs = std::filesystem;

namespace {

// Bounds of the record's free texts, in characters: whatever a save accepts
// fits the reader's limit on the file with room to spare.
constexpr std::size_t kMaxBlockedWordChars = 100;
// In characters, not bytes: a name of 512 Chinese characters fits, though it takes 1536 bytes in
// UTF-8.
constexpr std::size_t kMaxDeviceNameChars = 512;
constexpr std::size_t kMaxColourChars = 64;

// Pairs a text field with its limit and the message shown when it is exceeded. The member pointer
// lets one loop in persist_locked check the whole table, so a new free text needs a row here and a
// share in kLargestSettingsFile.
struct TextBound {
    std::string Settings::*field;
    std::size_t max_chars;
    const char* message;
};
constexpr TextBound kTextBounds[] = {
    {&Settings::cable_device_name, kMaxDeviceNameChars, "队友语音输入设备名称最多 512 个字符"},
    {&Settings::mic_device_name, kMaxDeviceNameChars, "麦克风名称最多 512 个字符"},
    {&Settings::headphone_device_name, kMaxDeviceNameChars, "耳机 / 扬声器名称最多 512 个字符"},
    {&Settings::overlay_cable_color, kMaxColourChars, "队友字幕颜色最多 64 个字符"},
    {&Settings::overlay_me_color, kMaxColourChars, "我的字幕颜色最多 64 个字符"},
};

// Both texts in the form normalize_shortcut gives, handed back so that the save stores what was
// checked and not what was typed.
struct CanonicalShortcuts {
    std::string pause;
    std::string lock;
};

// The save checks, in order, on the record as given.
tsr::Result<CanonicalShortcuts> validate_for_save(const Settings& s) {
    // An unset height passes. A height out of range is refused with a message and not quietly
    // corrected.
    if (s.overlay_fixed_height && (*s.overlay_fixed_height < 160 || *s.overlay_fixed_height > 2160))
        return std::unexpected("固定字幕高度须在 160–2160 像素之间。");
    // Has to run before normalize_settings, which replaces an unreadable shortcut by its default;
    // the player would then never hear that the text was wrong.
    auto pause = normalize_shortcut(s.teammate_pause_shortcut);
    if (!pause) return std::unexpected("暂停快捷键无效，请使用字母、数字或 F1–F12 单键，或 Ctrl / Alt 组合键。");
    auto lock = normalize_shortcut(s.overlay_lock_shortcut);
    if (!lock) return std::unexpected("锁定快捷键无效，请使用字母、数字或 F1–F12 单键，或 Ctrl / Alt 组合键。");
    // Compared in canonical form, so "Alt+Ctrl+E" and "Ctrl+Alt+E" count as equal. Two empty
    // shortcuts may stand side by side, as both are unbound.
    if (!pause->empty() && *pause == *lock) return std::unexpected("暂停与锁定快捷键不能相同。");

    if (is_invalid_chat_hotkey(s.screenshot_translate_vk_code, s.screenshot_translate_modifiers) ||
        is_invalid_chat_hotkey(s.screenshot_toggle_vk_code, s.screenshot_toggle_modifiers))
        return std::unexpected("聊天翻译按键无效。");
    if (hotkeys_conflict(s.screenshot_translate_vk_code, s.screenshot_translate_modifiers,
                         s.screenshot_toggle_vk_code, s.screenshot_toggle_modifiers))
        return std::unexpected("聊天翻译的两个快捷键冲突，请更换按键。");

    const std::array<std::uint32_t, 4> singles{s.ptt_vk_code, s.ptt_vk_code_2, s.tts_replay_vk_code,
                                               s.history_toggle_vk_code};
    // The lenient parser is enough here: both texts have passed normalize_shortcut, so a key of 0
    // means an empty shortcut.
    const std::array<ShortcutKeys, 2> shortcuts{parse_shortcut_keys(*pause), parse_shortcut_keys(*lock)};
    // Tests one chat hotkey against the other bindings. The single keys go in with modifiers 0, so
    // a push-to-talk key of 17 clashes with the hotkey Ctrl+B as well.
    auto hotkey_taken = [&](std::uint32_t g, std::uint32_t m) {
        if (g == 0) return false;
        for (auto key : singles)
            if (key != 0 && hotkeys_conflict(g, m, key, 0)) return true;
        for (auto k : shortcuts)
            if (k.key != 0 && hotkeys_conflict(g, m, k.key, k.modifiers)) return true;
        return false;
    };
    if (hotkey_taken(s.screenshot_translate_vk_code, s.screenshot_translate_modifiers) ||
        hotkey_taken(s.screenshot_toggle_vk_code, s.screenshot_toggle_modifiers))
        return std::unexpected("聊天翻译按键与其他快捷键冲突，请更换按键。");

    // The chat hotkeys were compared with both shortcuts above; what is left is the single keys
    // against the shortcuts.
    if (shortcut_conflicts_with_keys(*pause, singles) || shortcut_conflicts_with_keys(*lock, singles))
        return std::unexpected("快捷键与说话、重播、历史记录或聊天翻译按键冲突，请更换按键。");
    return CanonicalShortcuts{std::move(*pause), std::move(*lock)};
}

// A settings file holds 47 plain values and at most 100 blocked words.
constexpr std::uint64_t kSettingsFileMax = 1u << 20;

// The most the file can take: every bounded text at its bound, each
// character written as a six-byte escape, and the rest of the record (keys,
// numbers, switches, the two short shortcuts) well within 8 KiB.
constexpr std::uint64_t kLargestSettingsFile =
    kMaxBlockedWords * (kMaxBlockedWordChars * 6 + 16) + 3 * kMaxDeviceNameChars * 6 + 2 * kMaxColourChars * 6 + 8192;
// With 100 words the sum is 61600 + 9216 + 768 + 8192 = 79776 bytes, and four times that is
// 319104, below 1048576. Raising a limit too far stops the build here, before a file could be
// saved that a later start refuses.
static_assert(kLargestSettingsFile * 4 < kSettingsFileMax, "a saved settings file must fit its reader with room");

// Moves an unreadable settings file aside so that replacing it loses nothing:
// settings.json.bad-<unix seconds>, with a counter when taken. A rename, never
// a copy: whatever stands there (a link, a pipe, a file of any size) keeps
// its bytes, and the same damaged file is never kept twice.
tsr::Result<fs::path> keep_aside(const fs::path& path, const platform::Clock& clock) {
    const std::string stem = path.filename().string() + ".bad-" + std::to_string(platform::unix_seconds(clock.system_now()));
    // Tries the plain name first, then "-2" up to "-100". A name already in use moves on to the
    // next one, while another error ends the loop, since a new name would not help.
    for (int n = 1; n <= 100; ++n) {
        fs::path aside = path.parent_path() / (n == 1 ? stem : stem + "-" + std::to_string(n));
        auto moved = platform::rename_file(path, aside, false);
        if (moved) return aside;
        if (moved.error().code != EEXIST) return std::unexpected(platform::describe_file_error(moved.error(), path));
    }
    return std::unexpected("keep " + path.string() + " aside: too many earlier ones");
}

// Unusable lets the loader move the file aside and write a new one; LeftAlone forbids both.
enum class FileRead { Record, Missing, Unusable, LeftAlone };

// Why a settings file gives no record: gone, damaged (kept aside and
// replaced), or something that is not ours to move (a folder there) or a
// failure that says nothing about the file (left as it is, unsaved).
std::pair<FileRead, std::optional<Settings>> read_settings_at(const fs::path& path, bool streamer_edition,
                                                              std::string& why) {
    auto bytes = platform::read_file(path, kSettingsFileMax);
    if (bytes) {
        // Checked before parsing, so bytes that are not UTF-8 count as damage to the file.
        if (!is_valid_utf8(*bytes)) return {FileRead::Unusable, std::nullopt};
        auto record = parse_settings_json(*bytes, streamer_edition);
        // Braces evaluate from left to right, so the state is read from record before record is
        // moved.
        return {record ? FileRead::Record : FileRead::Unusable, std::move(record)};
    }
    why = platform::describe_file_error(bytes.error(), path);
    switch (bytes.error().code) {
        // The read may report no file although something stands at the name. That must not pass
        // for Missing, or the first save would replace it without keeping it.
        case ENOENT: return {platform::file_exists(path) ? FileRead::Unusable : FileRead::Missing, std::nullopt};
        case ELOOP:
        case ENXIO:
        case EFBIG:
        case EACCES:
        case EPERM: return {FileRead::Unusable, std::nullopt};
        // Errors outside the list may pass, such as a failing disk, so the file is not judged by
        // them.
        default: return {FileRead::LeftAlone, std::nullopt};
    }
}

}  // namespace

SettingsStore::SettingsStore(fs::path settings_path, Settings initial, bool streamer_edition)
    : path_(std::move(settings_path)), streamer_(streamer_edition), current_(std::move(initial)) {}

void SettingsStore::set_blocked_words_trial(BlockedWordsTrial trial) {
    // trial_ is read during a save under the same mutex, so it cannot be swapped halfway through
    // one.
    std::lock_guard save(save_mutex_);
    trial_ = std::move(trial);
}

Settings read_settings(const SettingsStore& store) {
    // Returns a copy made under the shared lock, so the caller holds one consistent record that
    // later saves do not change.
    std::shared_lock read(store.lock_);
    return store.current_;
}

std::vector<std::string> clean_blocked_words(const std::vector<std::string>& words) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const auto& w : words) {
        std::string_view trimmed = trim_unicode_white_space(w);
        if (trimmed.empty()) continue;
        // Words that differ in letter case alone count as one, and the first spelling stays:
        // "Foo", " foo" and "FOO" leave "Foo".
        if (!seen.insert(unicode_lower(trimmed)).second) continue;
        kept.emplace_back(trimmed);
    }
    return kept;
}

tsr::Result<Settings> persist_settings(SettingsStore& store, Settings s) {
    std::lock_guard save(store.save_mutex_);
    return persist_locked(store, std::move(s));
}

tsr::Result<Settings> update_settings(SettingsStore& store,
                                                     const std::function<void(Settings&)>& change) {
    std::lock_guard save(store.save_mutex_);
    // Read, change and save happen under one hold of save_mutex_, so two updates of different
    // fields cannot overwrite each other. Other saves wait while change runs.
    Settings s = read_settings(store);
    change(s);
    return persist_locked(store, std::move(s));
}

// The caller must hold save_mutex_. The returned record is the one that was stored, which may
// differ from s after the repair and the cleaning.
tsr::Result<Settings> persist_locked(SettingsStore& store, Settings s) {
    auto canonical = TSR_TRY(validate_for_save(s));
    s.teammate_pause_shortcut = std::move(canonical.pause);
    s.overlay_lock_shortcut = std::move(canonical.lock);
    normalize_settings(s, store.streamer_);

    s.custom_blocked_words = clean_blocked_words(s.custom_blocked_words);
    // Counted after cleaning, so blanks and repeated words do not use up the limit.
    if (s.custom_blocked_words.size() > kMaxBlockedWords) return std::unexpected("屏蔽词库最多保存 100 条");
    for (const auto& word : s.custom_blocked_words)
        if (char_count(word) > kMaxBlockedWordChars) return std::unexpected("每个屏蔽词最多 100 个字符");
    for (const auto& bound : kTextBounds)
        if (char_count(s.*bound.field) > bound.max_chars) return std::unexpected(bound.message);

    if (s.custom_blocked_words_enabled) {
        // The trial is skipped when the same list is already in force, so saving another setting
        // does not repeat it. The comparison works because both lists are cleaned, and lock_ is
        // let go before the trial so that readers need not wait for it.
        bool unchanged;
        {
            std::shared_lock read(store.lock_);
            unchanged = store.current_.custom_blocked_words_enabled &&
                        store.current_.custom_blocked_words == s.custom_blocked_words;
        }
        if (!unchanged && store.trial_ && !store.trial_(s.custom_blocked_words))
            return std::unexpected("屏蔽词库无法加载，请减少词条后重试。");
    }

    const std::string text = settings_file_text(s);
    // Never a file that the next start would refuse and move aside.
    if (text.size() > kSettingsFileMax) return std::unexpected("设置内容过长，无法保存。");
    if (auto written = platform::replace_file_atomically(store.path_, text, "json.tmp"); !written) {
        // The player reads why in words; the log keeps the step, the file and
        // the system's own text.
        append_log_line(store.path_.parent_path().filename().string(), "settings_save_failed", written.error().text);
        return std::unexpected("设置保存失败：" + written.error().shown() + "。");
    }

    // Copied before the exclusive lock is taken, so readers wait for a move and not for the
    // copying of strings and word lists.
    Settings copy = s;
    {
        std::unique_lock write(store.lock_);
        store.current_ = std::move(copy);
    }
    return s;
}

std::optional<Settings> read_settings_file(const fs::path& path, bool streamer_edition) {
    std::string why;
    // The reason is dropped: for an older file it makes no difference whether it is missing or
    // damaged, the next candidate is tried either way.
    return read_settings_at(path, streamer_edition, why).second;
}

std::vector<fs::path> older_settings_candidates(const fs::path& storage_folder) {
    const std::string name = storage_folder.filename().string();
    std::string base;
    for (std::string_view suffix : {"-client", "-streamer"}) {
        // The size test refuses a name that is nothing but the suffix, which would leave an empty
        // base. A folder "abc-client" gives the base "abc".
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            base = name.substr(0, name.size() - suffix.size());
            break;
        }
    }
    // Without a known suffix there is no older place to derive, so not even the fixed folder below
    // is tried.
    if (base.empty()) return {};
    const fs::path parent = storage_folder.parent_path();
    return {parent / base / "settings.json", parent / base / base / "settings.json",
            parent / "games.tessarin.client" / "settings.json"};
}

SettingsLoad load_settings_in(const fs::path& storage_folder, bool streamer_edition, const platform::Clock& clock) {
    (void)platform::create_folders(storage_folder);  // a failure shows in the first save

    const fs::path path = storage_folder / "settings.json";
    std::string why;
    auto [state, record] = read_settings_at(path, streamer_edition, why);
    if (!record) {
        // Runs for a damaged or unreachable file too, not just a missing one. The first candidate
        // that parses wins, and the older files themselves are left in place.
        for (const auto& candidate : older_settings_candidates(storage_folder)) {
            record = read_settings_file(candidate, streamer_edition);
            if (record) break;
        }
    }
    if (!record) record = default_settings(streamer_edition);
    // The store's first record never goes through a save check, so it is repaired here before
    // anyone can read it.
    normalize_settings(*record, streamer_edition);

    SettingsLoad out;
    out.store = std::make_shared<SettingsStore>(path, std::move(*record), streamer_edition);
    // Returns before the save below, which would replace a file that may be perfectly good. The
    // store still works in memory.
    if (state == FileRead::LeftAlone) {
        out.copy_error = why;
        return out;
    }
    if (state == FileRead::Unusable) {
        // A folder at the name is not a damaged file of ours to move.
        auto info = platform::file_info(path);
        if (info && info->type == platform::FileType::Folder) {
            out.copy_error = path.string() + " is a folder";
            return out;
        }
        // The save must not happen unless the rename worked, or the damaged file's bytes would be
        // lost.
        auto aside = keep_aside(path, clock);
        if (!aside) {
            out.copy_error = aside.error();
            return out;
        }
        out.kept_copy = std::move(*aside);
    }
    (void)persist_settings(*out.store, read_settings(*out.store));
    return out;
}

std::shared_ptr<SettingsStore> load_settings(std::string storage_id, bool streamer_edition) {
    // Without the known folder the settings go below the current directory, so a store is still
    // returned.
    fs::path base = platform::known_folder(platform::KnownFolder::LocalAppData).value_or(fs::path("."));
    SettingsLoad load = load_settings_in(base / storage_id, streamer_edition);
    if (load.kept_copy)
        append_log_line(storage_id, "settings_file_unreadable",
                        "settings.json could not be read; it was kept aside as " + load.kept_copy->string());
    else if (load.copy_error)
        append_log_line(storage_id, "settings_file_unreadable",
                        "settings.json could not be read and was left as it is: " + *load.copy_error);
    // A member of a local object is not moved by a plain return, so the move is written out.
    return std::move(load.store);
}

}  // namespace tsr
