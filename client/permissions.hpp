#pragma once
// Which window may call which of the shell's built-in operations. The table
// is resolved from three grant sets over the facility catalogue; the client's
// own commands are not in it and are open to every local page.
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/webview_shell.hpp"

namespace tsr {

// A window-label pattern: "*" stands for any run of characters (also none),
// every other character for itself, case-sensitive, matched against the
// whole label.
class GlobPattern {
  public:
    // Fails on an empty pattern.
    static tsr::Result<GlobPattern> compile(std::string_view text);
    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

bool glob_match(std::string_view pattern, std::string_view text);

struct OperationGrant {
    platform::PageOrigin origin = platform::PageOrigin::Local;
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
};

struct WindowPermissionTable {
    // operation name ("plugin:window|center") -> grants, in grant-set order
    std::map<std::string, std::vector<std::shared_ptr<const OperationGrant>>, std::less<>> allowed;
    std::map<std::string, std::vector<std::shared_ptr<const OperationGrant>>, std::less<>> denied;
    bool checks_own_commands = false;
};

struct GrantSet {
    std::string_view name;
    std::vector<std::string_view> windows;
    std::vector<std::string_view> permissions;  // "core:default", "core:window:allow-center", …
};

// The client's three grant sets: main, history, subtitle setup.
std::vector<GrantSet> client_grant_sets();

// Expands the permissions of each set into rows; fails on an unknown
// permission or a pattern that does not compile.
tsr::Result<WindowPermissionTable> resolve_permission_table(const std::vector<GrantSet>& sets);

// The grants that admit the call, or the refusal text.
tsr::Result<std::vector<std::shared_ptr<const OperationGrant>>> check_operation(
    const WindowPermissionTable& table, std::string_view operation, std::string_view window_label,
    std::string_view webview_label, platform::PageOrigin origin);

// Whether an own command may run: always for a local page; a remote page is
// checked like a built-in operation, which the table never grants.
tsr::Result<void> check_own_command(const WindowPermissionTable& table, std::string_view command,
                                                   std::string_view window_label, platform::PageOrigin origin);

}  // namespace tsr
