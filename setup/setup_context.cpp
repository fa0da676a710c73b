/*
 * Supplies the fixed data the installer window is built from, and decides which built-in shell
 * calls its page may make. The shell options join the identity, the content policy and one window
 * with page assets that wrap records compiled into the program. The permission check splits a
 * call's name into facility and command and looks the pair up in the grant table by binary search,
 * so the table's sort order is part of its correctness. Nothing here changes after start-up, and
 * the functions need no order of calls between them.
 */
#include "setup/setup_context.hpp"

#include <algorithm>

#include "setup/fallback.hpp"

namespace tsr::embedded {
// An array of unknown bound: its length comes from setup_pages_count alone, and a count above the
// real one would make the span read past the end.
extern const tsr::platform::EmbeddedAssetRecord setup_pages[];
extern const std::size_t setup_pages_count;
}  // namespace tsr::embedded

namespace tsr::setup {

// The shell's default sets of eight facilities, and of the window facility
// its queries plus the five operations the page performs: close, minimize,
// move, resize and a drag by the pointer. Sorted by facility and command.
const std::array<BuiltinGrant, 97> kSetupBuiltinGrants{{
    {"app", "bundle_type"}, {"app", "identifier"}, {"app", "name"}, {"app", "register_listener"},
    {"app", "remove_listener"}, {"app", "shell_version"}, {"app", "supports_multiple_windows"}, {"app", "version"},
    {"event", "emit"}, {"event", "emit_to"}, {"event", "listen"}, {"event", "unlisten"},
    {"image", "from_bytes"}, {"image", "from_path"}, {"image", "new"}, {"image", "rgba"}, {"image", "size"},
    {"menu", "append"}, {"menu", "create_default"}, {"menu", "get"}, {"menu", "insert"}, {"menu", "is_checked"},
    {"menu", "is_enabled"}, {"menu", "items"}, {"menu", "new"}, {"menu", "popup"}, {"menu", "prepend"},
    {"menu", "remove"}, {"menu", "remove_at"}, {"menu", "set_accelerator"}, {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"}, {"menu", "set_as_window_menu"}, {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_checked"}, {"menu", "set_enabled"}, {"menu", "set_icon"}, {"menu", "set_text"}, {"menu", "text"},
    {"path", "basename"}, {"path", "dirname"}, {"path", "extname"}, {"path", "is_absolute"}, {"path", "join"},
    {"path", "normalize"}, {"path", "resolve"}, {"path", "resolve_directory"},
    {"resources", "close"},
    {"tray", "get_by_id"}, {"tray", "new"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_icon_with_as_template"}, {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"}, {"tray", "set_temp_dir_path"}, {"tray", "set_title"},
    {"tray", "set_tooltip"}, {"tray", "set_visible"},
    {"webview", "get_all_webviews"}, {"webview", "internal_toggle_devtools"}, {"webview", "webview_position"},
    {"webview", "webview_size"},
    {"window", "activity_name"}, {"window", "available_monitors"}, {"window", "close"}, {"window", "current_monitor"},
    {"window", "cursor_position"}, {"window", "get_all_windows"}, {"window", "inner_position"},
    {"window", "inner_size"}, {"window", "internal_toggle_maximize"}, {"window", "is_always_on_top"},
    {"window", "is_closable"}, {"window", "is_decorated"}, {"window", "is_enabled"}, {"window", "is_focused"},
    {"window", "is_fullscreen"}, {"window", "is_maximizable"}, {"window", "is_maximized"},
    {"window", "is_minimizable"}, {"window", "is_minimized"}, {"window", "is_resizable"}, {"window", "is_visible"},
    {"window", "minimize"}, {"window", "monitor_from_point"}, {"window", "outer_position"}, {"window", "outer_size"},
    {"window", "primary_monitor"}, {"window", "scale_factor"}, {"window", "scene_identifier"},
    {"window", "set_position"}, {"window", "set_size"}, {"window", "start_dragging"}, {"window", "theme"},
    {"window", "title"},
}};

// Refuses unless every test passes. The match is exact: "plugin:window|close" becomes "window" and
// "close" and is found, while "plugin:window|CLOSE" or a trailing space finds nothing.
bool setup_builtin_allowed(std::string_view operation, std::string_view window_label, platform::PageOrigin origin) {
    constexpr std::string_view prefix = "plugin:";
    if (origin != platform::PageOrigin::Local || window_label != "main" || !operation.starts_with(prefix)) return false;
    operation.remove_prefix(prefix.size());
    // The first bar splits the name. A later one stays in the command part, where no table entry
    // can match it.
    const auto bar = operation.find('|');
    if (bar == std::string_view::npos) return false;
    const BuiltinGrant wanted{operation.substr(0, bar), operation.substr(bar + 1)};
    // Must be the order the table is sorted in: facility first, then command. An entry placed out
    // of this order could be missed by the search and refused although it is listed.
    auto less = [](const BuiltinGrant& a, const BuiltinGrant& b) {
        return a.facility != b.facility ? a.facility < b.facility : a.command < b.command;
    };
    return std::binary_search(kSetupBuiltinGrants.begin(), kSetupBuiltinGrants.end(), wanted, less);
}

// The provider gets a view, not a copy. The records have static storage, so they outlast any shell
// that holds the provider.
std::shared_ptr<const platform::AssetProvider> setup_page_assets() {
    return std::make_shared<platform::EmbeddedAssets>(
        std::span<const platform::EmbeddedAssetRecord>(embedded::setup_pages, embedded::setup_pages_count));
}

platform::ShellOptions setup_shell_options(std::shared_ptr<const platform::AssetProvider> assets) {
    platform::ShellOptions o;
    o.identity = {std::string(kSetupProductName), std::string(kSetupVersion), std::string(kSetupIdentifier)};
    platform::WindowConfig w;
    // The same label that setup_builtin_allowed compares with. Changed here alone, it would make
    // every built-in call of the page fail.
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(kSetupProductName);
    w.width = 600;
    w.height = 420;
    w.resizable = false;
    // Without a frame the page has to offer closing, minimizing and dragging itself, through the
    // granted window operations.
    w.decorations = false;
    w.transparent = true;
    w.shadow = false;
    w.center = true;
    w.focus = true;
    o.windows = {w};
    o.assets = std::move(assets);
    o.content_policy = std::string(kSetupContentPolicy);
    // A path without an asset gets the index page instead of an error.
    o.unknown_paths_serve_index = true;
    return o;
}

}  // namespace tsr::setup
