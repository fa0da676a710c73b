#include "client/update_handover.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/elevation.hpp"
#include "platform/process.hpp"
#include "runtime/private_folder.hpp"

namespace tsr {

namespace fs = std::filesystem;

std::vector<std::string> update_installer_arguments(const std::vector<std::string>& client_args) {
    std::vector<std::string> args{"/UPDATE", "/NS", "/R", "/ARGS"};
    args.insert(args.end(), client_args.begin(), client_args.end());
    return args;
}

std::expected<void, std::string> hand_over_update(std::string_view installer,
                                                  const std::vector<std::string>& client_args) {
    auto dir = make_private_folder(kUpdateFolderPrefix);
    if (!dir) return std::unexpected("无法准备更新目录：" + dir.error());
    const fs::path program = *dir / kUpdateProgramName;
    int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < installer.size();) {
        ssize_t n = ::write(fd, installer.data() + done, installer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<std::size_t>(n);
    }
    const int write_errno = errno;
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
        std::error_code ec;
        fs::remove_all(*dir, ec);
        return std::unexpected("无法写入更新安装程序：" + std::string(std::strerror(write_errno)));
    }
    const auto args = update_installer_arguments(client_args);
    bool started;
    if (platform::is_user_an_admin()) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        started = platform::launch_detached(argv).has_value();
    } else {
        started = platform::start_elevated(program, args);
    }
    if (!started) {
        std::error_code ec;
        fs::remove_all(*dir, ec);
        return std::unexpected(std::string("无法启动更新安装程序。"));
    }
    // The installer is the folder's owner from now on: it removes it when it ends.
    return {};
}

}  // namespace tsr
