#pragma once
// The installer window's fixed application context: identity, the one
// window "main", the page's content policy and assets, and the table of the
// shell's built-in operations the page may call. The installer's own
// commands are not in the table.
#include <array>
#include <memory>
#include <string_view>

#include "platform/webview_shell.hpp"

namespace tsr::setup {

inline constexpr std::string_view kSetupProductName = "岚音桥安装程序";
inline constexpr std::string_view kSetupIdentifier = "games.tessarin.setup";
inline constexpr std::string_view kSetupContentPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'";

struct BuiltinGrant {
    std::string_view facility;
    std::string_view command;
};

// Every built-in operation window "main" may call, by facility and command.
extern const std::array<BuiltinGrant, 97> kSetupBuiltinGrants;

// Whether a built-in call ("plugin:window|close") is allowed: one of the
// table's operations, from the program's own page, in window "main".
bool setup_builtin_allowed(std::string_view operation, std::string_view window_label, platform::PageOrigin origin);

// The page assets compiled into the installer.
std::shared_ptr<const platform::AssetProvider> setup_page_assets();

// The shell options of the installer window, without handlers.
platform::ShellOptions setup_shell_options(std::shared_ptr<const platform::AssetProvider> assets);

}  // namespace tsr::setup
