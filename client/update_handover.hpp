#pragma once
// The self-updater's last step: the verified installer written into a fresh
// private folder and started in update mode with the client's own arguments,
// so that it restarts the client the same way once it has installed.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "runtime/update_folder.hpp"

namespace tsr {

// "/UPDATE", "/NS", "/R", "/ARGS", then each argument.
std::vector<std::string> update_installer_arguments(const std::vector<std::string>& client_args);

// Writes `installer` as "tessarin-setup" (0700) and starts it, directly when
// this process is the administrator, else through pkexec; not waited for.
// The installer removes the folder when it ends.
tsr::Result<void> hand_over_update(std::string_view installer,
                                                  const std::vector<std::string>& client_args);

}  // namespace tsr
