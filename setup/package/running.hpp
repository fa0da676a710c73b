#pragma once
// Programs of the installation that are running: found by the executable
// file's inode (or its path, when the file was replaced under them), stopped
// with SIGTERM and, 3 s later, SIGKILL.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_table.hpp"
#include "setup/package/run_context.hpp"

namespace tsr::package {

std::vector<pid_t> processes_running(const std::filesystem::path& file);

// Every occurrence of `search` in `text` replaced.
std::string replace_text(std::string_view text, std::string_view search, std::string_view replacement);

// The message with the display name put in.
std::string running_message(std::string_view message, std::string_view display_name);

// False when the run must abort (exit code 2): the user chose Cancel, or a
// process could not be stopped. Unattended runs do not ask; a silent run's
// failure names message A, a visible one's message C.
bool check_running_program(const std::filesystem::path& file, std::string_view display_name, bool silent, bool unattended,
                           RunHost& host);

}  // namespace tsr::package
