/*
 * Pins down who may call what, using the table built from the client's real grant sets. The
 * matcher and the row contents are checked first, then the decisions for a grid of window labels
 * and operations, then remote origins, own commands and faulty sets. client_table resolves the
 * table once and shares it as const, so the tests do not depend on their order; the last one
 * builds small tables of its own.
 */
#include "client/permissions.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

using platform::PageOrigin;

const WindowPermissionTable& client_table() {
    static const WindowPermissionTable table = *resolve_permission_table(client_grant_sets());
    return table;
}

bool allowed(std::string_view op, std::string_view label, PageOrigin origin = PageOrigin::Local) {
    return check_operation(client_table(), op, label, label, origin).has_value();
}

// The rows with several stars or repeated letters exercise the backtracking: *x against xxx
// succeeds once the star has taken two characters, and a*a against a fails because one letter
// cannot fill both ends.
TEST(GlobMatch, WholeLabelStarAnyRunCaseSensitive) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"main", "main", true},         {"main", "main2", false},
        {"main", "Main", false},        {"main", "", false},
        {"subtitle-setup-*", "subtitle-setup-", true},
        {"subtitle-setup-*", "subtitle-setup-3-0", true},
        {"subtitle-setup-*", "subtitle-setup", false},
        {"subtitle-setup-*", "Subtitle-setup-1", false},
        {"a*b*c", "axxbyyc", true},     {"a*b*c", "axxbyy", false},
        {"*", "", true},                {"a*", "a", true},
        {"*x", "xxx", true},            {"a*a", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    EXPECT_FALSE(GlobPattern::compile("").has_value());
}

TEST(PermissionTable, ResolvedRows) {
    const auto& t = client_table();
    // The default sets give 92 rows: 8 path, 4 event, 28 window, 4 webview, 8 app, 5 image, 1
    // resources, 22 menu and 12 tray. The explicit permissions add 14 window rows, 1 webview, 1
    // process and 4 updater, which makes 112. Changing the length of a default set or the main
    // grant set moves this number.
    EXPECT_EQ(t.allowed.size(), 112u);
    EXPECT_TRUE(t.denied.empty());
    EXPECT_FALSE(t.checks_own_commands);
    for (const auto& [op, grants] : t.allowed) {
        bool event_row = op == "plugin:event|listen" || op == "plugin:event|unlisten";
        // Listen and unlisten come from all three sets, the other rows from main alone. The size
        // is asserted, not expected, because the indexing below relies on it.
        ASSERT_EQ(grants.size(), event_row ? 3u : 1u) << op;
        std::vector<std::string> first;
        for (const auto& p : grants[0]->windows) first.push_back(p.text());
        EXPECT_EQ(first, (std::vector<std::string>{"main", "auth-register", "auth-reset"})) << op;
        if (event_row) {
            // Grants keep the order of client_grant_sets, so main is at 0, history at 1 and
            // subtitle-setup at 2.
            EXPECT_EQ(grants[1]->windows.at(0).text(), "history");
            EXPECT_EQ(grants[2]->windows.at(0).text(), "subtitle-setup-*");
        }
        for (const auto& g : grants) {
            EXPECT_EQ(g->origin, PageOrigin::Local);
            EXPECT_TRUE(g->webviews.empty());
        }
    }
    // One shared grant per grant set.
    EXPECT_EQ(t.allowed.at("plugin:window|center")[0], t.allowed.at("plugin:path|join")[0]);
}

TEST(PermissionTable, DecisionsOverEveryWindowLabel) {
    // The expected outcome per label, written out by hand instead of taken from the patterns, so
    // that a change in the patterns shows up as a failure.
    enum Group { Main, ListenOnly, Nothing };
    // The Nothing labels include near misses: another case, a trailing space, and subtitle-setup
    // without the dash that the pattern demands before its star.
    struct Label {
        const char* label;
        Group group;
    } labels[] = {
        {"main", Main},
        {"auth-register", Main},
        {"auth-reset", Main},
        {"history", ListenOnly},
        {"subtitle-setup-0-0", ListenOnly},
        {"subtitle-setup-12-1", ListenOnly},
        {"subtitle-setup-live-3", ListenOnly},
        {"subtitle-setup", Nothing},
        {"Subtitle-setup-0-0", Nothing},
        {"MAIN", Nothing},
        {"main ", Nothing},
        {"auth-login", Nothing},
        {"", Nothing},
    };
    // Which labels an operation is open to; NoWindow also covers names the catalogue does not
    // have, for which there is no row to find.
    enum Who { MainOnly, MainAndListeners, NoWindow };
    struct Op {
        const char* op;
        Who who;
    } ops[] = {
        {"plugin:event|listen", MainAndListeners},
        {"plugin:event|unlisten", MainAndListeners},
        {"plugin:event|emit", MainOnly},
        {"plugin:event|emit_to", MainOnly},
        {"plugin:window|close", MainOnly},
        {"plugin:window|hide", MainOnly},
        {"plugin:window|minimize", MainOnly},
        {"plugin:window|center", MainOnly},
        {"plugin:window|start_dragging", MainOnly},
        {"plugin:window|set_min_size", MainOnly},
        {"plugin:window|set_max_size", MainOnly},
        {"plugin:window|toggle_maximize", MainOnly},
        {"plugin:window|is_visible", MainOnly},
        {"plugin:window|internal_toggle_maximize", MainOnly},
        {"plugin:window|show", NoWindow},
        {"plugin:window|maximize", NoWindow},
        {"plugin:window|set_position", NoWindow},
        {"plugin:window|set_focus", NoWindow},
        {"plugin:window|set_title", NoWindow},
        {"plugin:window|set_always_on_top", NoWindow},
        {"plugin:window|create", NoWindow},
        {"plugin:window|destroy", NoWindow},
        {"plugin:webview|set_webview_background_color", MainOnly},
        {"plugin:webview|internal_toggle_devtools", MainOnly},
        {"plugin:webview|create_webview_window", NoWindow},
        {"plugin:webview|create_webview", NoWindow},
        {"plugin:path|resolve", MainOnly},
        {"plugin:app|version", MainOnly},
        {"plugin:app|exit", NoWindow},
        {"plugin:app|app_show", NoWindow},
        {"plugin:menu|popup", MainOnly},
        {"plugin:tray|set_tooltip", MainOnly},
        {"plugin:image|rgba", MainOnly},
        {"plugin:resources|close", MainOnly},
        {"plugin:process|restart", MainOnly},
        {"plugin:process|exit", NoWindow},
        {"plugin:updater|check", MainOnly},
        {"plugin:updater|download_and_install", MainOnly},
        {"plugin:window|no_such_operation", NoWindow},
        {"plugin:nosuch|listen", NoWindow},
        {"get_settings", NoWindow},
    };
    for (const auto& l : labels) {
        for (const auto& o : ops) {
            bool expect = (o.who == MainOnly && l.group == Main) ||
                          (o.who == MainAndListeners && (l.group == Main || l.group == ListenOnly));
            EXPECT_EQ(allowed(o.op, l.label), expect) << o.op << " from \"" << l.label << "\"";
        }
    }
}

TEST(PermissionTable, RemotePagesAndOwnCommands) {
    // Remote pages match no grant, and the refusal names the operation.
    auto r = check_operation(client_table(), "plugin:window|center", "main", "main", PageOrigin::Remote);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Command plugin:window|center not allowed by ACL");
    // Own commands are never looked up for local pages, whatever the window.
    for (const char* label : {"main", "history", "stranger"})
        EXPECT_TRUE(check_own_command(client_table(), "get_settings", label, PageOrigin::Local).has_value()) << label;
    // Fails for want of a row, since the table holds plugin: names and not client commands; the
    // refusal still carries the bare command name.
    auto remote = check_own_command(client_table(), "get_settings", "main", PageOrigin::Remote);
    ASSERT_FALSE(remote.has_value());
    EXPECT_EQ(remote.error(), "Command get_settings not allowed by ACL");
}

TEST(PermissionTable, UnknownPermissionsStopTheBuild) {
    auto bad = resolve_permission_table({GrantSet{"x", {"main"}, {"core:window:allow-fly"}}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "unknown permission core:window:allow-fly");
    // The permission is valid here, so the empty window pattern alone causes the failure.
    EXPECT_FALSE(resolve_permission_table({GrantSet{"x", {""}, {"core:default"}}}).has_value());
    // A deny permission lands in the denied rows and wins over a grant.
    auto t = resolve_permission_table({GrantSet{"a", {"main"}, {"core:window:default"}},
                                       GrantSet{"b", {"main"}, {"core:window:deny-is-visible"}}});
    ASSERT_TRUE(t.has_value());
    // The operation has a row in both maps, allowed from set a and denied from set b; the dashes
    // in deny-is-visible also have to map back to is_visible.
    EXPECT_FALSE(check_operation(*t, "plugin:window|is_visible", "main", "main", PageOrigin::Local).has_value());
    // The denial covers its one operation: title, from the same default set, stays open.
    EXPECT_TRUE(check_operation(*t, "plugin:window|title", "main", "main", PageOrigin::Local).has_value());
}

}  // namespace
}  // namespace tsr
