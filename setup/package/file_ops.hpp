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
tsr::Result<void> write_file_beside(const std::filesystem::path& dest, std::string_view bytes,
                                                   unsigned mode);

}  // namespace tsr::package
