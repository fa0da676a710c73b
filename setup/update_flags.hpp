#pragma once
// The updater flags of the installer's command line ("/UPDATE", "/NS", "/R",
// "/ARGS" and what follows it), and their text for the package and for the
// fallback window, quoted and split by the Windows command-line rules.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.hpp"

namespace tsr::setup {

struct UpdateFlags {
    std::vector<std::string> pass_through;
    bool update = false;
    bool restart = false;
    bool no_shortcuts = false;
    bool operator==(const UpdateFlags&) const = default;
};

// `args` holds the program path first. After "--native-install" as the
// second argument, the flags start after its folder.
UpdateFlags parse_update_flags(std::span<const std::string> args);

// The process's flags, read once on first use.
const UpdateFlags& update_flags();

// Empty outside update mode; else "/UPDATE", " /NS", " /R", then " /ARGS"
// and each pass-through argument quoted.
std::string build_update_args(const UpdateFlags& flags);

// The third argument of "--native-install": taken unchanged when it is an
// absolute path.
std::optional<std::string> absolute_dir_argument(const std::optional<std::string>& arg);

}  // namespace tsr::setup
