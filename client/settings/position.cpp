#include "client/settings/position.hpp"

#include <mutex>

#include "client/settings/reader.hpp"
#include "client/settings/store.hpp"
#include "platform/atomic_file.hpp"

namespace tsr {

namespace {

std::optional<OverlayPosition> position_from(const JsonWithTopKeys& parsed) {
    const json& v = parsed.value;
    std::optional<std::int32_t> x, bottom;
    if (v.is_array()) {
        if (v.size() != 2) return std::nullopt;
        x = json_i32(v[0]);
        bottom = json_i32(v[1]);
    } else if (v.is_object()) {
        int x_seen = 0, bottom_seen = 0;
        for (const auto& k : parsed.top_keys) {
            x_seen += k == "x";
            bottom_seen += k == "bottom";
        }
        if (x_seen != 1 || bottom_seen != 1) return std::nullopt;
        x = json_i32(v.at("x"));
        bottom = json_i32(v.at("bottom"));
    }
    if (!x || !bottom) return std::nullopt;
    return OverlayPosition{*x, *bottom};
}

}  // namespace

std::filesystem::path subtitle_position_path(const SettingsStore& store) {
    return store.settings_path().parent_path() / "subtitle-position.json";
}

std::optional<OverlayPosition> load_subtitle_position(const SettingsStore& store) {
    auto bytes = platform::read_whole_file(subtitle_position_path(store));
    if (!bytes) return std::nullopt;
    auto parsed = parse_json_with_top_keys(*bytes);
    if (!parsed) return std::nullopt;
    return position_from(*parsed);
}

std::expected<void, std::string> save_subtitle_position(SettingsStore& store, std::optional<OverlayPosition> position) {
    std::string text = position ? "{\"x\":" + std::to_string(position->x) +
                                      ",\"bottom\":" + std::to_string(position->bottom) + "}"
                                : "null";
    std::lock_guard one_at_a_time(store.position_file_mutex());
    return platform::replace_file_atomically(subtitle_position_path(store), text, "json.tmp");
}

}  // namespace tsr
