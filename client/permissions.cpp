/*
 * Decides which window may call which built-in operation by turning permission strings into a
 * lookup table once and reading it on calls. resolve_permission_table passes the permissions of a
 * grant set through expand, which looks up the catalogue and yields names such as
 * plugin:window|center, and files one shared grant under those names. check_operation then looks
 * up the name and keeps the grants whose origin and label patterns fit the caller. The table must
 * be resolved before the checks, which take it as const.
 */
#include "client/permissions.hpp"
#include "common/result.hpp"

#include <array>
#include <set>

#include "common/text.hpp"

namespace tsr {

namespace {

using SV = std::string_view;

struct Facility {
    SV key;        // "core:window", "process", …
    SV call_name;  // the part between "plugin:" and "|"
    // Empty marks a row that only groups others; expand then reads default_set as full permission
    // strings instead of operation names.
    std::span<const SV> operations;
    std::span<const SV> default_set;  // operations; for "core": the member sets
};

// The order matters: the catalogue grants the first 8 by default, version through
// supports_multiple_windows. Inserting a name among them pushes the eighth out of the default set;
// a name appended at the end stays outside it.
constexpr std::array<SV, 16> kAppOps{"version", "name", "shell_version", "identifier", "bundle_type",
                                     "register_listener", "remove_listener", "supports_multiple_windows",
                                     "app_hide", "app_show", "default_window_icon", "exit",
                                     "fetch_data_store_identifiers", "remove_data_store", "set_app_theme",
                                     "set_dock_visibility"};
constexpr std::array<SV, 4> kEventOps{"listen", "unlisten", "emit", "emit_to"};
constexpr std::array<SV, 5> kImageOps{"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::array<SV, 22> kMenuOps{"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                                      "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text",
                                      "set_text", "is_enabled", "set_enabled", "set_accelerator",
                                      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
                                      "set_checked", "set_icon"};
constexpr std::array<SV, 8> kPathOps{"resolve_directory", "resolve", "normalize", "join",
                                     "dirname", "extname", "basename", "is_absolute"};
constexpr std::array<SV, 1> kResourcesOps{"close"};
constexpr std::array<SV, 12> kTrayOps{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                      "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                      "set_icon_with_as_template", "set_show_menu_on_left_click"};
constexpr std::array<SV, 18> kWebviewOps{"get_all_webviews", "webview_position", "webview_size",
                                         "internal_toggle_devtools", "set_webview_background_color",
                                         "clear_all_browsing_data", "create_webview", "create_webview_window",
                                         "print", "reparent", "set_webview_auto_resize", "set_webview_focus",
                                         "set_webview_position", "set_webview_size", "set_webview_zoom",
                                         "webview_close", "webview_hide", "webview_show"};
// The default set is the first 28 names, up to internal_toggle_maximize. The count in the type
// must match the list: one that is too large still compiles and leaves empty names at the end.
constexpr std::array<SV, 79> kWindowOps{
    // the default set: queries
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
    "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize",
    // granted to the main grant set besides the default set
    "center", "close", "hide", "minimize", "request_user_attention", "set_background_color", "set_max_size",
    "set_min_size", "set_resizable", "set_shadow", "set_size", "start_dragging", "toggle_maximize",
    "unmaximize",
    // never granted
    "create", "destroy", "maximize", "set_always_on_bottom", "set_always_on_top", "set_badge_count",
    "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
    "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
    "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events",
    "set_maximizable", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
    "set_simple_fullscreen", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
    "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_resize_dragging", "unminimize"};
constexpr std::array<SV, 2> kProcessOps{"exit", "restart"};
constexpr std::array<SV, 4> kUpdaterOps{"check", "download", "install", "download_and_install"};
// These are permissions, not operations: expand calls itself on them, so a new core facility joins
// core:default by being listed here as well as in the catalogue.
constexpr std::array<SV, 9> kCoreDefault{"core:path:default",   "core:event:default", "core:window:default",
                                         "core:webview:default", "core:app:default",  "core:image:default",
                                         "core:resources:default", "core:menu:default", "core:tray:default"};

// Keyed by facility; "core" has no operations of its own.
constexpr std::array<Facility, 12> kCatalogue{{
    {"core", "", {}, kCoreDefault},
    {"core:app", "app", kAppOps, std::span<const SV>(kAppOps).first(8)},
    {"core:event", "event", kEventOps, kEventOps},
    {"core:image", "image", kImageOps, kImageOps},
    {"core:menu", "menu", kMenuOps, kMenuOps},
    {"core:path", "path", kPathOps, kPathOps},
    {"core:resources", "resources", kResourcesOps, kResourcesOps},
    {"core:tray", "tray", kTrayOps, kTrayOps},
    {"core:webview", "webview", kWebviewOps, std::span<const SV>(kWebviewOps).first(4)},
    {"core:window", "window", kWindowOps, std::span<const SV>(kWindowOps).first(28)},
    {"process", "process", kProcessOps, kProcessOps},
    {"updater", "updater", kUpdaterOps, kUpdaterOps},
}};

const Facility* facility_by_key(SV key) {
    for (const auto& f : kCatalogue)
        if (f.key == key) return &f;
    return nullptr;
}

// Builds the table key from call_name, not key: core:window with center gives
// plugin:window|center, the spelling a caller has to use.
std::string operation_name(const Facility& f, SV op) {
    std::string out = "plugin:";
    out += f.call_name;
    out += '|';
    out += op;
    return out;
}

// Permissions spell operations with dashes and the catalogue with underscores, so set_min_size has
// to become set-min-size before the two can be compared.
std::string dashed(SV op) {
    std::string s(op);
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

// Expands one permission into (deny?, operation name) pairs.
tsr::Result<void> expand(SV permission, std::vector<std::pair<bool, std::string>>& out, int depth) {
    // The members of core:default are reached at depth 1, well below the limit; the guard ends the
    // recursion if a set is ever made to contain itself.
    if (depth > 8) return std::unexpected("permission sets nest too deeply at " + std::string(permission));
    // "<facility>:default", "<facility>:allow-<op>", "<facility>:deny-<op>"
    auto colon = permission.rfind(':');
    // The split is at the last colon because keys can contain one themselves:
    // core:window:allow-center gives core:window and allow-center, while process:allow-restart
    // gives process and allow-restart.
    if (colon == SV::npos) return std::unexpected("unknown permission " + std::string(permission));
    SV facility_key = permission.substr(0, colon), rest = permission.substr(colon + 1);
    const Facility* f = facility_by_key(facility_key);
    if (!f) return std::unexpected("unknown permission " + std::string(permission));
    if (rest == "default") {
        for (SV member : f->default_set) {
            if (f->operations.empty()) {
                if (auto r = expand(member, out, depth + 1); !r) return r;
            } else {
                out.emplace_back(false, operation_name(*f, member));
            }
        }
        return {};
    }
    // At most one prefix fits. A fitting prefix with an operation the facility lacks, such as
    // allow-fly, finds no match and falls through to the error at the end.
    for (bool deny : {false, true}) {
        SV prefix = deny ? "deny-" : "allow-";
        if (!rest.starts_with(prefix)) continue;
        SV wanted = rest.substr(prefix.size());
        for (SV op : f->operations) {
            if (dashed(op) == wanted) {
                out.emplace_back(deny, operation_name(*f, op));
                return {};
            }
        }
    }
    return std::unexpected("unknown permission " + std::string(permission));
}

}  // namespace

// Walks both strings at once and, on a mismatch, goes back to the last star and lets it swallow
// one more character. For *x against xxx the star takes nothing, then one x, then two, and the
// third x ends both strings together.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point for the last "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // The star is tested before the literal comparison so that a star in the text cannot use
        // up the pattern's star as a plain character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Leftover stars were skipped above, as they can match nothing; any other leftover means the
    // text ran out early, as with a*a against a.
    return p == pattern.size();
}

tsr::Result<GlobPattern> GlobPattern::compile(std::string_view text) {
    // An empty pattern would match just the empty label, so it is refused here rather than stored.
    if (text.empty()) return std::unexpected(std::string("an empty window pattern"));
    GlobPattern g;
    g.text_ = std::string(text);
    return g;
}

bool GlobPattern::matches(std::string_view label) const { return glob_match(text_, label); }

std::vector<GrantSet> client_grant_sets() {
    return {
        GrantSet{"main",
                 {"main", "auth-register", "auth-reset"},
                 {"core:default", "core:webview:allow-set-webview-background-color", "core:window:allow-center",
                  "core:window:allow-close", "core:window:allow-hide", "core:window:allow-minimize",
                  "core:window:allow-request-user-attention", "core:window:allow-set-background-color",
                  "core:window:allow-set-max-size", "core:window:allow-set-min-size",
                  "core:window:allow-set-resizable", "core:window:allow-set-shadow", "core:window:allow-set-size",
                  "core:window:allow-start-dragging", "core:window:allow-toggle-maximize",
                  "core:window:allow-unmaximize", "process:allow-restart", "updater:default"}},
        GrantSet{"history", {"history"}, {"core:event:allow-listen", "core:event:allow-unlisten"}},
        GrantSet{"subtitle-setup", {"subtitle-setup-*"}, {"core:event:allow-listen", "core:event:allow-unlisten"}},
    };
}

tsr::Result<WindowPermissionTable> resolve_permission_table(const std::vector<GrantSet>& sets) {
    WindowPermissionTable table;
    for (const auto& set : sets) {
        auto grant = std::make_shared<OperationGrant>();
        for (SV w : set.windows) {
            auto g = TSR_TRY(GlobPattern::compile(w));
            grant->windows.push_back(std::move(g));
        }
        // The whole set is expanded before its rows are added, and an error returns at once; the
        // partly filled table is local and goes with it.
        std::vector<std::pair<bool, std::string>> ops;
        for (SV p : set.permissions)
            TSR_TRY(expand(p, ops, 0));
        std::set<std::string> seen;
        for (auto& [deny, op] : ops) {
            // Overlapping permissions can name one operation twice, such as core:default together
            // with core:event:allow-listen. The sign keeps an allow and a deny of the same
            // operation apart, so both get their row.
            if (!seen.insert((deny ? "-" : "+") + op).second) continue;  // one grant per set and row
            auto& rows = deny ? table.denied : table.allowed;
            rows[op].push_back(grant);
        }
    }
    return table;
}

tsr::Result<std::vector<std::shared_ptr<const OperationGrant>>> check_operation(
    const WindowPermissionTable& table, std::string_view operation, std::string_view window_label,
    std::string_view webview_label, platform::PageOrigin origin) {
    std::string refusal = "Command " + text_excerpt(operation) + " not allowed by ACL";
    // Checked before the allowed rows, so a denial from one set beats a grant from another, in
    // whichever order the sets came.
    if (table.denied.contains(operation)) return std::unexpected(refusal);
    auto row = table.allowed.find(operation);
    if (row == table.allowed.end()) return std::unexpected(refusal);
    std::vector<std::shared_ptr<const OperationGrant>> out;
    for (const auto& g : row->second) {
        // Grants made by resolve_permission_table keep the default Local origin, which is why a
        // Remote caller ends up with no match.
        if (g->origin != origin) continue;
        bool match = false;
        // Either kind of pattern is enough. Resolved grants have no webview patterns, so for them
        // the window label decides.
        for (const auto& p : g->webviews) match = match || p.matches(webview_label);
        for (const auto& p : g->windows) match = match || p.matches(window_label);
        if (match) out.push_back(g);
    }
    if (out.empty()) return std::unexpected(refusal);
    return out;
}

tsr::Result<void> check_own_command(const WindowPermissionTable& table, std::string_view command,
                                                   std::string_view window_label, platform::PageOrigin origin) {
    // A local page passes without a lookup unless checks_own_commands is set, which
    // resolve_permission_table leaves false. Otherwise the command is looked up under its bare
    // name, and resolved names all begin with plugin:, so a command such as get_settings finds no
    // row.
    if (origin == platform::PageOrigin::Local && !table.checks_own_commands) return {};
    TSR_TRY(check_operation(table, command, window_label, window_label, origin));
    return {};
}

}  // namespace tsr
