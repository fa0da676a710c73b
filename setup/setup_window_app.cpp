/*
 * Builds the installer window, connects its page to the installer's commands and runs it until
 * there is an exit code. The host's callbacks refer to a shell pointer that is still null when
 * they are made; it is set once the shell exists and before it starts. Page calls then take one of
 * two ways: built-in operations pass the grant table and go to the shell, the others go to the
 * command handler if they come from the local page. A shell that cannot be created or started
 * gives nullopt.
 */
#include "setup/setup_window_app.hpp"

#include <cstdlib>
#include <thread>

#include "platform/desktop_user.hpp"
#include "platform/folder_dialog.hpp"
#include "platform/known_folders.hpp"
#include "platform/shell_module.hpp"
#include "setup/carried.hpp"
#include "setup/setup_commands.hpp"
#include "setup/setup_context.hpp"

#ifndef TSR_VB_AUDIO_SITE
#define TSR_VB_AUDIO_SITE "https://vb-audio.com"
#endif

namespace tsr::setup {

namespace fs = std::filesystem;

namespace {

// True says only that the program was started. How it ends is not reported to anyone.
bool start_for_desktop_user(const fs::path& program, std::vector<std::string> args) {
    platform::ChildSpec launch;
    launch.program = program;
    launch.args = std::move(args);
    auto child = platform::spawn_as_desktop_user(launch);
    if (!child) return false;
    // Reaped when it ends; the installer does not wait for it.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return true;
}

}  // namespace

std::optional<int> run_setup_window_app(const SetupHost& host) {
    ChosenInstallDir chosen;
    // The lambdas below capture this by reference. A captured copy would stay null after the shell
    // is created.
    platform::Shell* shell = nullptr;

    SetupWindowHost w;
    w.setup = &host;
    w.chosen = &chosen;
    w.emit = [&shell](std::string_view event, const json& payload) {
        shell->emit_to("main", std::string(event), payload);
    };
    w.exit = [&shell](int code) { shell->quit(code); };
    w.spawn_task = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    w.start_as_user = start_for_desktop_user;
    w.public_desktop = platform::known_folder(platform::KnownFolder::PublicDesktop).value_or(fs::path{});
    w.vendor_site = TSR_VB_AUDIO_SITE;
    if (const char* script = std::getenv("TESSARIN_TEST_FOLDER_PICKS"); script && *script) {
        w.pick_folder = scripted_folder_picker(script);
    } else {
        w.pick_folder = [&shell](const std::string& title, const fs::path& start,
                                 std::function<void(std::optional<fs::path>)> done) {
            // Title, start folder and callback are copied, because the posted work may run after
            // this function object has returned and its reference parameters are gone.
            shell->post([title, start, done] { platform::open_folder_dialog(title, start, done); });
        };
    }

    platform::ShellOptions options = setup_shell_options(setup_page_assets());
    options.handlers.on_call = [&shell, &w](platform::PageCall call) {
        // Any name with this prefix is settled in this branch, allowed or not, and never reaches
        // the installer's own commands.
        if (call.cmd.starts_with("plugin:")) {
            if (!setup_builtin_allowed(call.cmd, call.window, call.origin)) {
                call.reply.err(call.cmd + " not allowed on window \"" + call.window + "\"");
                return;
            }
            shell->run_builtin(call);
            return;
        }
        // The built-in branch has its own origin check in setup_builtin_allowed; this one covers
        // the installer's commands.
        if (call.origin != platform::PageOrigin::Local) {
            call.reply.err("Command " + call.cmd + " not allowed for a remote page");
            return;
        }
        if (!handle_setup_command(w, call)) call.reply.err("Command " + call.cmd + " not found");
    };
    options.handlers.on_window_event = [&shell](std::string_view, platform::WindowEventKind kind) {
        // The installer's only window: once it is gone, so is the installer.
        if (kind == platform::WindowEventKind::Destroyed) shell->quit(0);
        return block_close_while_installing(kind);
    };

    const char* info = std::getenv("TESSARIN_LOOPBACK_INFO");
    // The windows come from the module the installer carries, which brings
    // WebKit along; the loopback transport needs neither.
    const fs::path self = host.self;
    auto created = (info && *info) ? platform::create_loopback_shell(std::move(options), info)
                                   : platform::create_gtk_shell_from_module(
                                         [self](const fs::path& out) {
                                             return write_carried_entry(self, kCarriedShell, out);
                                         },
                                         std::move(options));
    if (!created) return std::nullopt;
    // Declared after `chosen` and `w`, so the shell is destroyed before the state its handlers
    // refer to.
    std::unique_ptr<platform::Shell> owned = std::move(*created);
    // Has to come before start(): from then on a handler may run, and the handlers use the pointer
    // without a null check.
    shell = owned.get();
    if (!shell->start()) return std::nullopt;
    return shell->run();
}

}  // namespace tsr::setup
