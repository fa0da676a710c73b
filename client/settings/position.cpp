/*
 * Keeps the caption position in a small JSON file in the settings file's folder. Loading turns a
 * failed read or unusable text into no position, while saving reports its error and replaces the
 * file as a whole.
 */
#include "client/settings/position.hpp"

#include <mutex>

#include "client/settings/reader.hpp"
#include "client/settings/store.hpp"
#include "common/result.hpp"
#include "platform/atomic_file.hpp"

namespace tsr {

std::filesystem::path subtitle_position_path(const SettingsStore& store) {
    return store.settings_path().parent_path() / "subtitle-position.json";
}

std::optional<OverlayPosition> load_subtitle_position(const SettingsStore& store) {
    // Two small numbers; anything larger is no position of ours.
    constexpr std::uint64_t kPositionFileMax = 4096;
    auto bytes = platform::read_whole_file(subtitle_position_path(store), kPositionFileMax);
    if (!bytes) return std::nullopt;
    return read_subtitle_position_text(*bytes);
}

tsr::Result<void, Error> save_subtitle_position(SettingsStore& store, std::optional<OverlayPosition> position) {
    std::string text = position ? "{\"x\":" + std::to_string(position->x) +
                                      ",\"bottom\":" + std::to_string(position->bottom) + "}"
                                : "null";
    // Saves share one temporary file name, so two at once could write into each other's text. The
    // mutex belongs to the store, so callers must share that store.
    std::lock_guard one_at_a_time(store.position_file_mutex());
    return platform::replace_file_atomically(subtitle_position_path(store), text, "json.tmp");
}

}  // namespace tsr
