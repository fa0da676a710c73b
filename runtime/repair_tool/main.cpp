// tessarin-runtime-repair: the web runtime's repair window and its worker.
// It links no web view, so it runs when the web runtime itself is broken.
//   --window --mode M --host-executable PATH [--directory DIR]
//   --worker --directory DIR
//   --setup-window --host-executable PATH [--directory DIR]
// The folder defaults to this program's own.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/elevated_libraries.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "runtime/repair_window.hpp"
#include "runtime/repair_worker.hpp"
#include "runtime/setup_window.hpp"

namespace {

std::string option(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return {};
}

bool flag(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == name) return true;
    return false;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tessarin-runtime-repair --window --mode install|repair|startup --host-executable PATH "
                 "[--directory DIR]\n       tessarin-runtime-repair --worker --directory DIR\n");
    return 2;
}

}  // namespace

int main() {
    // Its windows run as root for the desktop user too.
    tsr::platform::prepare_elevated_program();
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args = tsr::platform::process_arguments();
    const auto self = tsr::platform::current_executable_path();
    if (!self) return 1;
    std::filesystem::path dir = option(args, "--directory");
    if (dir.empty()) dir = self->parent_path();

    if (flag(args, "--worker")) {
        // Ending the window, or its whole group, never ends the worker.
        (void)tsr::platform::start_new_session();
        tsr::RepairWorkerOptions o;
        o.directory = dir;
        auto data = tsr::platform::known_folder(tsr::platform::KnownFolder::ProgramData);
        auto temp = tsr::platform::known_folder(tsr::platform::KnownFolder::Temp);
        if (!data || !temp) return 1;
        (void)tsr::platform::create_folders(*data / "tessarin" / "locks");
        o.lock_file = *data / "tessarin" / "locks" / "webview2-update.lock";
        o.temp_root = *temp;
        if (const char* u = std::getenv("TESSARIN_RUNTIME_UPDATER"); u && *u) o.updater = u;
        o.download_url = TSR_RUNTIME_DOWNLOAD_URL;
        o.pubkey_base64 = TSR_RUNTIME_PUBKEY;
        if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) o.ca_file = ca;
        return tsr::run_repair_worker(o);
    }
    if (flag(args, "--window")) {
        tsr::RepairWindowOptions o;
        o.mode = option(args, "--mode");
        o.host = option(args, "--host-executable");
        if ((o.mode != "install" && o.mode != "repair" && o.mode != "startup") || o.host.empty()) return usage();
        o.directory = dir;
        o.self = *self;
        o.manual_download_url = TSR_RUNTIME_MANUAL_URL;
        return tsr::run_repair_window(o);
    }
    if (flag(args, "--setup-window")) {
        tsr::SetupWindowOptions o;
        o.host = option(args, "--host-executable");
        if (o.host.empty()) return usage();
        o.directory = dir;
        if (const char* u = std::getenv("TESSARIN_SETUP_UPDATE_ARGS")) o.update_args = u;
        return tsr::run_setup_window(o);
    }
    return usage();
}
