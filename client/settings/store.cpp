#include "client/settings/store.hpp"

#include <array>
#include <system_error>
#include <unordered_set>

#include "client/diagnostics.hpp"
#include "client/settings/json_form.hpp"
#include "client/settings/reader.hpp"
#include "client/settings/shortcut.hpp"
#include "common/text.hpp"
#include "common/text_case.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/session_user.hpp"

namespace tsr {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxBlockedWords = 100;

struct CanonicalShortcuts {
    std::string pause;
    std::string lock;
};

// The save checks, in order, on the record as given.
std::expected<CanonicalShortcuts, std::string> validate_for_save(const Settings& s) {
    if (s.overlay_fixed_height && (*s.overlay_fixed_height < 160 || *s.overlay_fixed_height > 2160))
        return std::unexpected("固定字幕高度须在 160–2160 像素之间。");
    auto pause = normalize_shortcut(s.teammate_pause_shortcut);
    if (!pause) return std::unexpected("暂停快捷键无效，请使用字母、数字或 F1–F12 单键，或 Ctrl / Alt 组合键。");
    auto lock = normalize_shortcut(s.overlay_lock_shortcut);
    if (!lock) return std::unexpected("锁定快捷键无效，请使用字母、数字或 F1–F12 单键，或 Ctrl / Alt 组合键。");
    if (!pause->empty() && *pause == *lock) return std::unexpected("暂停与锁定快捷键不能相同。");

    if (is_invalid_chat_hotkey(s.screenshot_translate_vk_code, s.screenshot_translate_modifiers) ||
        is_invalid_chat_hotkey(s.screenshot_toggle_vk_code, s.screenshot_toggle_modifiers))
        return std::unexpected("聊天翻译按键无效。");
    if (hotkeys_conflict(s.screenshot_translate_vk_code, s.screenshot_translate_modifiers,
                         s.screenshot_toggle_vk_code, s.screenshot_toggle_modifiers))
        return std::unexpected("聊天翻译的两个快捷键冲突，请更换按键。");

    const std::array<std::uint32_t, 4> singles{s.ptt_vk_code, s.ptt_vk_code_2, s.tts_replay_vk_code,
                                               s.history_toggle_vk_code};
    const std::array<ShortcutKeys, 2> shortcuts{parse_shortcut_keys(*pause), parse_shortcut_keys(*lock)};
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

    if (shortcut_conflicts_with_keys(*pause, singles) || shortcut_conflicts_with_keys(*lock, singles))
        return std::unexpected("快捷键与说话、重播、历史记录或聊天翻译按键冲突，请更换按键。");
    return CanonicalShortcuts{std::move(*pause), std::move(*lock)};
}

// Copies an unreadable settings file beside itself so that replacing it loses
// nothing: settings.json.bad-<unix seconds>, with a counter when taken.
std::expected<fs::path, std::string> keep_copy_of(const fs::path& path, const platform::Clock& clock) {
    const std::string stem = path.filename().string() + ".bad-" + std::to_string(platform::unix_seconds(clock.system_now()));
    std::error_code ec;
    for (int n = 1; n <= 100; ++n) {
        fs::path copy = path.parent_path() / (n == 1 ? stem : stem + "-" + std::to_string(n));
        if (fs::copy_file(path, copy, fs::copy_options::none, ec)) return copy;
        if (ec != std::errc::file_exists) return std::unexpected("copy " + path.string() + ": " + ec.message());
    }
    return std::unexpected("copy " + path.string() + ": too many earlier copies");
}

}  // namespace

SettingsStore::SettingsStore(fs::path settings_path, Settings initial, bool streamer_edition)
    : path_(std::move(settings_path)), streamer_(streamer_edition), current_(std::move(initial)) {}

void SettingsStore::set_blocked_words_trial(BlockedWordsTrial trial) {
    std::lock_guard save(save_mutex_);
    trial_ = std::move(trial);
}

Settings read_settings(const SettingsStore& store) {
    std::shared_lock read(store.lock_);
    return store.current_;
}

std::vector<std::string> clean_blocked_words(const std::vector<std::string>& words) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const auto& w : words) {
        std::string_view trimmed = trim_unicode_white_space(w);
        if (trimmed.empty()) continue;
        if (!seen.insert(unicode_lower(trimmed)).second) continue;
        kept.emplace_back(trimmed);
    }
    return kept;
}

std::expected<Settings, std::string> persist_settings(SettingsStore& store, Settings s) {
    std::lock_guard save(store.save_mutex_);
    return persist_locked(store, std::move(s));
}

std::expected<Settings, std::string> update_settings(SettingsStore& store,
                                                     const std::function<void(Settings&)>& change) {
    std::lock_guard save(store.save_mutex_);
    Settings s = read_settings(store);
    change(s);
    return persist_locked(store, std::move(s));
}

std::expected<Settings, std::string> persist_locked(SettingsStore& store, Settings s) {
    auto canonical = validate_for_save(s);
    if (!canonical) return std::unexpected(canonical.error());
    s.teammate_pause_shortcut = std::move(canonical->pause);
    s.overlay_lock_shortcut = std::move(canonical->lock);
    normalize_settings(s, store.streamer_);

    s.custom_blocked_words = clean_blocked_words(s.custom_blocked_words);
    if (s.custom_blocked_words.size() > kMaxBlockedWords) return std::unexpected("屏蔽词库最多保存 100 条");

    if (s.custom_blocked_words_enabled) {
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
    if (auto written = platform::replace_file_atomically(store.path_, text, "json.tmp"); !written)
        return std::unexpected(written.error());

    Settings copy = s;
    {
        std::unique_lock write(store.lock_);
        store.current_ = std::move(copy);
    }
    return s;
}

std::optional<Settings> read_settings_file(const fs::path& path, bool streamer_edition) {
    auto bytes = platform::read_whole_file(path);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return parse_settings_json(*bytes, streamer_edition);
}

std::vector<fs::path> older_settings_candidates(const fs::path& storage_folder) {
    const std::string name = storage_folder.filename().string();
    std::string base;
    for (std::string_view suffix : {"-client", "-streamer"}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            base = name.substr(0, name.size() - suffix.size());
            break;
        }
    }
    if (base.empty()) return {};
    const fs::path parent = storage_folder.parent_path();
    return {parent / base / "settings.json", parent / base / base / "settings.json",
            parent / "games.tessarin.client" / "settings.json"};
}

SettingsLoad load_settings_in(const fs::path& storage_folder, bool streamer_edition, const platform::Clock& clock) {
    std::error_code ec;
    platform::create_user_directories(storage_folder, ec);  // a failure shows in the first save

    const fs::path path = storage_folder / "settings.json";
    std::optional<Settings> record = read_settings_file(path, streamer_edition);
    const bool unreadable_file = !record && fs::exists(fs::symlink_status(path, ec));
    if (!record) {
        for (const auto& candidate : older_settings_candidates(storage_folder)) {
            record = read_settings_file(candidate, streamer_edition);
            if (record) break;
        }
    }
    if (!record) record = default_settings(streamer_edition);
    normalize_settings(*record, streamer_edition);

    SettingsLoad out;
    out.store = std::make_shared<SettingsStore>(path, std::move(*record), streamer_edition);
    if (unreadable_file) {
        auto copy = keep_copy_of(path, clock);
        if (!copy) {
            out.copy_error = copy.error();
            return out;
        }
        out.kept_copy = std::move(*copy);
    }
    (void)persist_settings(*out.store, read_settings(*out.store));
    return out;
}

std::shared_ptr<SettingsStore> load_settings(std::string storage_id, bool streamer_edition) {
    fs::path base = platform::known_folder(platform::KnownFolder::LocalAppData).value_or(fs::path("."));
    SettingsLoad load = load_settings_in(base / storage_id, streamer_edition);
    if (load.kept_copy)
        append_log_line(storage_id, "settings_file_unreadable",
                        "settings.json could not be read; a copy was kept at " + load.kept_copy->string());
    else if (load.copy_error)
        append_log_line(storage_id, "settings_file_unreadable",
                        "settings.json could not be read and was left as it is: " + *load.copy_error);
    return std::move(load.store);
}

}  // namespace tsr
