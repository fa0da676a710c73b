#pragma once
// Starting a program from a copy written only for that run.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tsr::platform {

// As launch_detached, and once the program has ended a detached watcher
// removes `file` and then its folder when that is empty: the copy does not
// outlive its run.
SysResult<void> launch_detached_removing(const std::vector<std::string>& argv, const std::filesystem::path& file);

}  // namespace tsr::platform
