#pragma once
// The client's built-in application configuration: identity, the windows that
// exist from the start, the content policy of every page, the packaging
// values, the self-updater settings and the window permission table. The
// configuration document is compiled into the program; the context is built
// from it once per process and never changes.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/permissions.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/page_assets.hpp"
#include "platform/webview_shell.hpp"
#include "runtime/runtime_status.hpp"

namespace tsr {

using ConfiguredWindow = platform::WindowConfig;

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    bool operator==(const SemVer&) const = default;
};
tsr::Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
};

struct WindowIcon {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<ConfiguredWindow> windows;
    std::string content_policy;
    bool freeze_prototype = false;
    std::string dev_url;  // parsed form, ends in "/"
    std::string frontend_dist;
    json bundle;  // packaging settings as the document holds them
    std::map<std::string, json> plugins;
    PackageInfo package;
    std::optional<WindowIcon> default_icon;
    WindowPermissionTable permissions;
    std::shared_ptr<const platform::AssetProvider> assets;
    bool global_api_script = false;
};

inline constexpr std::string_view kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required "
    "--no-proxy-server";

// The configuration document stored in the program.
std::string_view embedded_app_config_text();

// Builds the context from the stored document and the caller's page assets.
tsr::Result<AppContext> generate_app_context(std::shared_ptr<const platform::AssetProvider> assets);
// The same from a given document, for tests.
tsr::Result<AppContext> app_context_from_document(std::string_view document,
                                                                 std::shared_ptr<const platform::AssetProvider> assets);

// Builds the context over the embedded pages (wrapped so that the font
// paths come from the files beside the program) on a thread with an 8 MiB
// stack. A context that cannot be built ends the process with exit code 101.
AppContext create_app_context();

// The content policy: six directives in a fixed order.
std::string build_content_policy(std::string_view api_origin, std::string_view media_origin,
                                 std::string_view ipc_origin, std::string_view asset_origin);
// "scheme://host[:port]" of a URL, or nullopt.
std::optional<std::string> url_origin(std::string_view url);

// The update check address with the running version put in.
std::optional<std::string> update_check_url(const AppContext& context);

// Windows the client opens later, with their pages and options.
std::optional<ConfiguredWindow> auth_window_config(std::string_view mode);
ConfiguredWindow subtitle_setup_window_config(std::string_view label, std::string_view lang);
ConfiguredWindow live_tools_window_config(std::string_view label, std::string_view lang);

}  // namespace tsr
