#pragma once
// Command lines of the package and its uninstaller. Options are whole
// arguments compared without regard to case; the folder option ("/D=" for the
// package, "_?=" for the uninstaller) counts only as the last argument, and
// "/ARGS" hands every later argument to the client unchanged.
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tsr::package {

struct PackageOptions {
    bool silent = false;             // /S
    bool passive = false;            // /P
    bool no_shortcuts = false;       // /NS
    bool update = false;             // /UPDATE
    bool restart = false;            // /R
    bool webview_attempted = false;  // /WEBVIEWATTEMPTED
    std::optional<std::vector<std::string>> client_args;  // /ARGS ...
    std::optional<std::string> install_dir;               // /D=

    bool unattended() const { return silent || passive; }
    bool operator==(const PackageOptions&) const = default;
};

struct UninstallOptions {
    bool silent = false;   // /S
    bool passive = false;  // /P
    bool update = false;   // /UPDATE
    std::optional<std::string> in_place_dir;  // _?=

    bool unattended() const { return silent || passive; }
    bool operator==(const UninstallOptions&) const = default;
};

// `args` are the arguments after the program name.
PackageOptions parse_package_options(std::span<const std::string> args);
UninstallOptions parse_uninstall_options(std::span<const std::string> args);

}  // namespace tsr::package
