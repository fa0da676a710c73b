#pragma once
// The program's shortcuts are desktop entries: Name, the quoted client path in
// Exec, the icon, and the window class of the client's windows so the
// desktop groups them with the running client.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr::package {

std::string desktop_entry_text(const std::filesystem::path& client, const std::filesystem::path& icon);

// The program an entry starts: the first word of its Exec line, unquoted and
// unescaped; nullopt when there is none.
std::optional<std::string> desktop_entry_target(std::string_view text);

// The same entry starting `client` instead, its other lines kept.
std::string retarget_desktop_entry(std::string_view text, const std::filesystem::path& client);

// Exec's quoting: the path in double quotes with \, ", ` and $ escaped, and
// the backslashes doubled again for the file's string rule.
std::string quote_exec_argument(std::string_view arg);

// Written beside and renamed into place with `mode`.
tsr::Result<void, Error> write_desktop_entry(const std::filesystem::path& path, std::string_view text,
                                                     unsigned mode);

}  // namespace tsr::package
