#pragma once
// The running programs of the client family in an install folder: found by a
// walk of /proc, held by pidfds so a reused pid is never signalled, and
// stopped. The installer alone uses it.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"

namespace tsr {

inline constexpr std::array<std::string_view, 3> kClientFamily{"tessarin-client", "tessarin-opus-test",
                                                               "tessarin-subtitle"};

inline constexpr std::string_view kCannotInspectClient = "无法检查运行中的客户端，请关闭软件后重试。";
inline constexpr std::string_view kCannotLocateClient = "无法核对运行中的客户端位置。";

// strerror with the errno as eight upper-case hexadecimal digits:
// "Permission denied (0x0000000D)".
std::string process_error_text(int errno_value);

// The folder's real path; its own text when that cannot be had.
std::string normalize_process_path(const std::filesystem::path& dir);

struct FamilyProcess {
    pid_t pid = -1;
    platform::UniqueFd pidfd;
};

// The family's processes whose program lies directly in `dir`, or the
// search's error text. With `terminate`, each must also be one this process
// may signal.
std::expected<std::vector<FamilyProcess>, std::string> find_install_processes(const std::filesystem::path& dir,
                                                                              bool terminate);

std::expected<bool, std::string> install_processes_running(const std::filesystem::path& dir);

// Stops them all (SIGKILL), waiting up to `each` for every one to end; true
// when none is left afterwards.
bool stop_install_processes(const std::filesystem::path& dir,
                            std::chrono::milliseconds each = std::chrono::milliseconds(3000));

}  // namespace tsr
