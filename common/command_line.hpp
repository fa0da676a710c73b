#pragma once
// Command-line text by the Windows rules that the installer's updater flags
// keep: each argument quoted so CommandLineToArgvW reads it back unchanged,
// and the splitting that reads it.
#include <string>
#include <string_view>
#include <vector>

namespace tsr {

// One argument in double quotes, backslashes before a quote and at the end
// doubled, a quote escaped.
std::string quote_argument(std::string_view arg);

// The arguments of a command-line text, as CommandLineToArgvW splits those
// after the program name.
std::vector<std::string> split_command_line(std::string_view text);

}  // namespace tsr
