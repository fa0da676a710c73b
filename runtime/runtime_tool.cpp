/*
 * Creates the private tool folder, starts the repair window on it and follows the window to its
 * end. run_runtime_window prepares the folder, resolves the host and window programs, spawns the
 * window and only then gives up ownership of the folder. In mode "install" it polls the events
 * file and may stop waiting; in other modes it blocks until the window exits.
 */
#include "common/result.hpp"
#include "runtime/runtime_tool.hpp"

#include <csignal>
#include <thread>

#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "runtime/repair_progress.hpp"

namespace tsr {

namespace fs = std::filesystem;

RuntimeToolDir::~RuntimeToolDir() {
    // The path is empty after release() or a move, so the folder is removed by at most one holder.
    if (path_.empty()) return;
    (void)platform::remove_tree(path_);
}

fs::path RuntimeToolDir::release() { return std::exchange(path_, fs::path{}); }

tsr::Result<RuntimeToolDir> prepare_runtime_tool_dir(std::string_view icon_png) {
    auto temp = platform::known_folder(platform::KnownFolder::Temp);
    if (!temp) return std::unexpected(std::string("无法准备运行环境工具。"));
    auto made = platform::make_fresh_folder(*temp, kRuntimeToolPrefix);
    if (!made) return std::unexpected(std::string("无法准备运行环境工具。"));
    // Ownership starts before the checks below, so each failing return also removes the folder.
    RuntimeToolDir dir{*made};
    // Only its owner may read or change what the elevated window will run.
    auto info = platform::file_info(dir.path());
    // info was read before set_mode runs, so the folder must already have been 0700 when it was
    // created; the call cannot make up for a wider mode.
    if (!platform::set_mode(dir.path(), 0700) || !info || info->type != platform::FileType::Folder ||
        (info->mode & 0777) != 0700 || info->owner != platform::effective_uid())
        return std::unexpected(std::string("无法保护运行环境工具目录。"));
    auto icon = platform::open_file(dir.path() / kRuntimeIconFile, platform::OpenFor::CreateNew);
    if (!icon || !platform::write_all(icon->get(), icon_png)) return std::unexpected(std::string("无法写入运行环境工具。"));
    // The return moves dir and empties the local path, so the local destructor leaves the folder
    // alone.
    return dir;
}

tsr::Result<void> write_stop_waiting(const fs::path& detach_file) {
    auto out = platform::open_file(detach_file, platform::OpenFor::Truncate);
    if (!out || !platform::write_all(out->get(), kRuntimeDetachText)) return std::unexpected("无法写入 " + detach_file.string());
    return {};
}

bool remove_runtime_tool_dir(const fs::path& dir, const fs::path& temp) {
    // Normalizing works on the text alone: ".." is folded away but links are not followed. A
    // trailing slash on just one of the paths leads to false, because the parent then differs from
    // temp.
    const fs::path d = dir.lexically_normal();
    if (d.parent_path() != temp.lexically_normal() || !d.filename().string().starts_with(kRuntimeToolPrefix))
        return false;
    return platform::remove_tree(d).has_value();
}

tsr::Result<fs::path> repair_program_beside(const std::optional<fs::path>& host) {
    if (!host) return std::unexpected(std::string("无法定位客户端。"));
    // Only builds the path; whether the program exists shows when it is spawned.
    return host->parent_path() / kRepairProgramName;
}

namespace {

double seconds_since(const platform::Clock& clock, std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(clock.steady_now() - start).count();
}

// Ends the window as a close: SIGTERM, then SIGKILL when it has not gone.
void end_window(platform::Child& window, std::chrono::milliseconds grace) {
    // If the signal cannot be sent there is nothing to wait for. Otherwise the window gets the
    // grace period, and the wait after SIGKILL collects its exit status.
    if (!window.signal(SIGTERM)) return;
    auto done = window.wait_for(grace);
    if (done && *done) return;
    (void)window.signal(SIGKILL);
    (void)window.wait();
}

}  // namespace

tsr::Result<void> run_runtime_window(std::string_view mode, const RuntimeWindowHost& host) {
    // Until release() below, dir still owns the folder, so a failed lookup or spawn leaves nothing
    // behind.
    auto dir = TSR_TRY(prepare_runtime_tool_dir(host.icon_png));
    auto exe = host.host_executable ? host.host_executable() : std::nullopt;
    if (!exe) return std::unexpected(std::string("无法定位客户端。"));
    auto program = TSR_TRY(host.window_program(dir.path()));

    platform::SpawnOptions o;
    o.argv = {program.string(), "--window", "--mode", std::string(mode), "--host-executable", exe->string(),
              "--directory", dir.path().string()};
    auto window = platform::spawn(o);
    if (!window) return std::unexpected(std::string("无法打开运行环境修复窗口。"));
    // The window and its worker own the folder from here on.
    const fs::path folder = dir.release();

    if (mode != "install") {
        // Here the window's exit status is the result: anything but success is reported as an
        // error.
        auto status = window->wait();
        if (!status) return std::unexpected(std::string("无法获取修复窗口状态。"));
        if (!status->success()) return std::unexpected(std::string("无法打开运行环境工具，请使用微软官方安装程序修复。"));
        return {};
    }

    // Clock and pause can be replaced through the host, and both fall back to the real ones. Times
    // given to the follower are seconds since this start.
    const platform::Clock& clock = host.clock ? *host.clock : platform::system_clock();
    auto sleep = host.sleep ? host.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    const auto start = clock.steady_now();
    InstallFollower follower;
    while (true) {
        auto ended = window->try_wait();
        if (!ended) return std::unexpected(std::string("无法获取更新窗口状态。"));
        // In "install" mode any end of the window counts as success, whatever its exit status.
        if (*ended) return {};
        const double now = seconds_since(clock, start);
        // An unreadable events file just skips the update; should_stop is still asked, so elapsed
        // time alone can count.
        if (auto content = read_tool_file(folder / kRuntimeEventsFile)) follower.observe(*content, now);
        if (follower.should_stop(now)) {
            (void)write_stop_waiting(folder / kRuntimeDetachFile);
            // The detach file is written first, so a worker that outlives the window can still
            // find the request and remove the folder.
            end_window(*window, host.term_grace);
            return {};
        }
        sleep(std::chrono::milliseconds(100));
    }
}

}  // namespace tsr
