#pragma once
// The running programs of the client family in an install folder: found by a
// walk of /proc, held by pidfds so a reused pid is never signalled, and
// stopped. The installer alone uses it.
#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/fd.hpp"
#include "platform/process_table.hpp"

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

// What the search reads of the system: /proc and pidfds, or a script in
// tests. Failures are errno values.
struct ProcessSource {
    struct Entry {
        pid_t pid = -1;
        std::string comm;  // the first 15 bytes of the program's name
    };
    std::function<tsr::Result<std::vector<Entry>, int>()> list;
    std::function<tsr::Result<platform::UniqueFd, int>(pid_t)> open;
    std::function<tsr::Result<std::string, int>(pid_t)> image;  // the program's path
    std::function<int(int pidfd, int sig)> signal;                 // 0 or errno
    std::function<bool(int pidfd, int timeout_ms)> ended;
};
const ProcessSource& system_process_source();

// The family's processes whose program lies directly in `dir`, or the
// search's error text. With `terminate`, each must also be one this process
// may signal.
tsr::Result<std::vector<FamilyProcess>> find_install_processes(
    const std::filesystem::path& dir, bool terminate, const ProcessSource& source = system_process_source());

tsr::Result<bool> install_processes_running(const std::filesystem::path& dir,
                                                           const ProcessSource& source = system_process_source());

// Stops them all (SIGKILL), waiting up to `each` for every one to end; true
// when none is left afterwards.
bool stop_install_processes(const std::filesystem::path& dir,
                            std::chrono::milliseconds each = std::chrono::milliseconds(3000),
                            const ProcessSource& source = system_process_source());

}  // namespace tsr
