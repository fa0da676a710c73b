/*
 * Builds the host that the steps below work from, and carries the install through when the web
 * window cannot be shown. The host holds the registry, the installer's own path and callables that
 * write carried entries out of it. When the start-up check finds no runtime, control goes to the
 * fallback window, a separate program fed through a JSON file and its environment. If that window
 * fails, the next way is a silent update or the package's own wizard.
 */
#include "common/result.hpp"
#include "setup/fallback.hpp"


#include "platform/files.hpp"
#include "platform/launch_removing.hpp"
#include "platform/process.hpp"
#include "platform/web_runtime.hpp"
#include "runtime/install_processes.hpp"
#include "runtime/setup_window_model.hpp"
#include "runtime/webview2.hpp"
#include "setup/carried.hpp"
#include "setup/install_dir.hpp"

namespace tsr::embedded {
extern const unsigned char app_icon[];
extern const std::size_t app_icon_size;
extern const unsigned char app_config[];
extern const std::size_t app_config_size;
}  // namespace tsr::embedded

namespace tsr::setup {

namespace fs = std::filesystem;


SetupHost system_setup_host() {
    SetupHost h;
    h.registry = std::shared_ptr<platform::Registry>(platform::make_system_registry());
    h.self = platform::current_executable_path().value_or(fs::path{});
    h.runtime_sources = RuntimeVersionSources{
        platform::loadable_web_runtime_version, [] {
            return minimum_runtime_version(std::string_view(reinterpret_cast<const char*>(embedded::app_config),
                                                            embedded::app_config_size));
        }};
    h.runtime_window.icon_png =
        std::string(reinterpret_cast<const char*>(embedded::app_icon), embedded::app_icon_size);
    h.runtime_window.host_executable = platform::current_executable_path;
    // A copy, captured by value below: the callables outlive this function's `h` and must not
    // refer to it.
    const fs::path self = h.self;
    // The repair program travels inside the installer and is written into
    // the tool folder.
    h.runtime_window.window_program = [self](const fs::path& dir) -> tsr::Result<fs::path> {
        const fs::path out = dir / kRepairProgramName;
        if (auto w = write_carried_entry(self, kCarriedRepair, out); !w)
            return std::unexpected(std::string("无法写入运行环境工具。"));
        return out;
    };
    // A plain pointer into the shared registry; it stays valid only while some copy of the host
    // still holds `registry`.
    h.install.registry = h.registry.get();
    h.install.flags = update_flags();
    h.install.write_package = [self](const fs::path& out) { return write_carried_entry(self, kCarriedPackage, out); };
    // An unreadable index does not stop the host from being built; the size text then stays empty.
    if (auto index = read_carried_index(self)) h.install.expected_size_text = index->installed_size;
    h.install.processes_running = [](const fs::path& dir) { return install_processes_running(dir); };
    return h;
}

bool client_running(const SetupHost& host) {
    auto r = install_processes_running(find_install_dir(*host.registry));
    return !r || *r;
}

bool close_running_client(const SetupHost& host) { return stop_install_processes(find_install_dir(*host.registry)); }

bool startup_runtime_check(const SetupHost& host) {
    ensure_webview2_runtime(host.runtime_sources, host.runtime_window);
    // Read only after ensure_webview2_runtime returns, so a runtime installed in that step counts.
    // A version that is present but old also gives false.
    if (read_runtime_status(host.runtime_sources).installed_version) return false;
    run_native_setup_window(host);
    return true;
}

namespace {

// True only when the window program was started and exited successfully. Any earlier failure, or a
// bad exit, gives false, and run_native_setup_window takes the next way.
bool fallback_window_ran(const SetupHost& host) {
    auto dir = prepare_runtime_tool_dir(host.runtime_window.icon_png);
    if (!dir) return false;
    auto program = host.runtime_window.window_program(dir->path());
    if (!program) return false;
    SetupInfoFile info;
    info.app_exe = std::string(kClientName);
    info.auto_update = host.install.flags.update;
    info.install_dir = find_install_dir(*host.registry).string();
    info.running = client_running(host);
    info.version = std::string(kSetupVersion);
    {
        // The inner scope closes the file before the child starts, so the program finds it
        // complete.
        auto out = platform::open_file(dir->path() / kSetupJsonFile, platform::OpenFor::CreateNew);
        if (!out || !platform::write_all(out->get(), setup_json_text(info))) return false;
    }
    platform::SpawnOptions o;
    o.argv = {program->string(), "--setup-window", "--host-executable", host.self.string(), "--directory",
              dir->path().string()};
    o.env[std::string(kSetupUpdateArgsVariable)] = build_update_args(host.install.flags);
    auto child = platform::spawn(o);
    if (!child) return false;
    // Waiting is required: returning would drop `dir` and remove the folder while the program
    // still runs from it.
    auto status = child->wait();
    // The folder goes with `dir` in every case.
    return status && status->success();
}

}  // namespace

void run_native_setup_window(const SetupHost& host) {
    if (fallback_window_ran(host)) return;
    if (auto r = run_fallback_install(host); !r) show_runtime_error(r.error());
}

tsr::Result<void> run_fallback_install(const SetupHost& host) {
    if (host.install.flags.update) {
        // Uses the same lookup that run_install checks an update's target against, so the two
        // agree. The null sink drops the events and leaves only the result.
        if (run_install(find_install_dir_to_change(*host.registry), nullptr, host.install)) return {};
        return std::unexpected(std::string("更新没有完成，请重新运行安装包。"));
    }
    // A fresh folder only root can change: nothing elevated runs from a
    // place the user could have prepared.
    auto dir = TSR_TRY(make_private_folder(kInstallDirPrefix));
    const fs::path wizard = dir / (std::string(kDefaultFolderName) + "-setup-" + std::string(kSetupVersion));
    auto written = host.install.write_package(wizard);
    // No wizard will start from this folder now, so it goes before the error is passed on.
    if (!written) (void)platform::remove_tree(dir);
    TSR_CHECK(written);
    // The wizard outlives the installer; its copy goes once the wizard ends.
    auto started = platform::launch_detached_removing({wizard.string(), "/WEBVIEWATTEMPTED"}, wizard);
    if (!started) return std::unexpected(started.error().text());
    return {};
}

}  // namespace tsr::setup
