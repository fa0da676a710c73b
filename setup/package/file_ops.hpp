#pragma once
// Files the package puts in place.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr::package {

// Written beside the target and renamed over it, with `mode`; the parent
// folders are created. The temporary name is created exclusively and never
// followed, since some target folders are shared with the desktop user.
tsr::Result<void, Error> write_file_beside(const std::filesystem::path& dest, std::string_view bytes, unsigned mode);

// What the player reads of a file that could not be written: "无法写入文件："
// with the file and the system error in words. The step and the system's
// own text go to standard error.
std::string cannot_write_message(const std::filesystem::path& dest, const Error& error);

}  // namespace tsr::package
