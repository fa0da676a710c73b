#pragma once
// The GTK windows of the shell as a module of their own: a program that must
// start where the web view's libraries are missing (the installer) carries
// the module and loads it only when it opens a window. The module takes the
// shell's core from the program that loads it.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "platform/webview_shell.hpp"

namespace tsr::platform {

inline constexpr const char* kShellModuleEntry = "tsr_create_gtk_shell";
// Takes the options; a null result leaves its reason in `error`.
using ShellModuleEntry = Shell* (*)(ShellOptions* options, std::string* error);

// Has `write_module` put the module into an anonymous memory file, loads it
// from there and creates the GTK shell through it. Fails when the module
// cannot be written or loaded (its libraries missing), or the shell cannot
// be made.
tsr::Result<std::unique_ptr<Shell>> create_gtk_shell_from_module(
    const std::function<tsr::Result<void>(const std::filesystem::path& out)>& write_module,
    ShellOptions options);

}  // namespace tsr::platform
