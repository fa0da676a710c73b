#pragma once
// Fresh folders for programs that run elevated: made where only root can
// change the parent, so nothing elevated runs from a place the user could
// have prepared.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr {

// A fresh 0700 folder "<prefix>XXXXXX" under Temp when it is root's and
// others cannot write to it (or it is sticky), else under
// ProgramData/tessarin-translator/tmp. The error is the system's text with
// " (os error N)".
tsr::Result<std::filesystem::path> make_private_folder(std::string_view prefix);

}  // namespace tsr
