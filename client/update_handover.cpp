/*
 * Writes the installer image into a new private folder and launches it, by a direct start or an
 * elevated one depending on the current user. The steps form a chain in which a failure after the
 * folder exists removes it again and returns a message for the user. After a successful launch the
 * folder is left in place, because the program runs from it.
 */
#include "client/update_handover.hpp"

#include <cstdio>

#include "common/result.hpp"
#include "platform/elevation.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "runtime/private_folder.hpp"

namespace tsr {

namespace fs = std::filesystem;

// With one client argument the result has five entries, the client's own being last.
std::vector<std::string> update_installer_arguments(const std::vector<std::string>& client_args) {
    std::vector<std::string> args{"/UPDATE", "/NS", "/R", "/ARGS"};
    args.insert(args.end(), client_args.begin(), client_args.end());
    return args;
}

tsr::Result<void> hand_over_update(std::string_view installer,
                                                  const std::vector<std::string>& client_args) {
    const fs::path dir = TSR_TRY_PREFIXED("无法准备更新目录：", make_private_folder(kUpdateFolderPrefix));
    const fs::path program = dir / kUpdateProgramName;
    // Run in a function of its own so that the descriptor is closed before the launch: Linux
    // refuses to execute a file that is still open for writing.
    auto written = [&]() -> platform::SysResult<void> {
        platform::UniqueFd fd = TSR_TRY(platform::open_file(program, platform::OpenFor::CreateNew, 0700));
        return platform::write_all(fd.get(), installer);
    }();
    if (!written) {
        (void)platform::remove_tree(dir);
        // The detailed error text goes to stderr, while the caller gets the readable sentence.
        std::fprintf(stderr, "[update] %s\n", written.error().text().c_str());
        return std::unexpected("无法写入更新安装程序：" + written.error().sentence());
    }
    const auto args = update_installer_arguments(client_args);
    bool started;
    if (platform::is_user_an_admin()) {
        // A direct start needs the program path as the first argument; the elevated start takes it
        // separately.
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        started = platform::launch_detached(argv).has_value();
    } else {
        started = platform::start_elevated(program, args);
    }
    // Reached from both ways of starting; no installer is running to clean up, so the folder is
    // removed here.
    if (!started) {
        (void)platform::remove_tree(dir);
        return std::unexpected(std::string("无法启动更新安装程序。"));
    }
    // The installer is the folder's owner from now on: it removes it when it ends.
    return {};
}

}  // namespace tsr
