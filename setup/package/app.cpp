/*
 * Decides what the one program does when started. It serves two helper modes first, then checks
 * the payload it carries, gets administrator rights, and installs or uninstalls according to the
 * payload's kind. Silent runs go straight through the step functions with a console host. Visible
 * runs join a window, a wizard model and one worker thread: the window's handlers change the model
 * and redraw it, while the worker runs the steps and posts its log lines, questions and result
 * back to the window's thread.
 */
#include "common/result.hpp"
#include "setup/package/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/desktop_user.hpp"
#include "platform/dialogs.hpp"
#include "platform/elevation.hpp"
#include "platform/process.hpp"
#include "platform/standard_streams.hpp"
#include "platform/wizard_window.hpp"
#include "setup/package/install.hpp"
#include "setup/package/names.hpp"
#include "setup/package/uninstall.hpp"
#include "setup/package/user_modes.hpp"
#include "setup/package/wizard_model.hpp"

#ifndef TSR_STORAGE_ID
// Used when the build defines no value; the user data mode falls back on it when no identifier
// follows on the command line.
#define TSR_STORAGE_ID "tsr-translator-prod"
#endif

namespace tsr::package {

namespace fs = std::filesystem;

namespace {

// Silent runs: no windows, nothing on standard output (a caller may be
// reading it as its own event stream); errors go to standard error.
class ConsoleHost final : public RunHost {
  public:
    void detail(std::string_view) override {}
    // Nobody is there to answer, so a question counts as agreed.
    bool confirm(std::string_view) override { return true; }
    void error(std::string_view message) override {
        // Red on a terminal, as a console would show it; plain in a file.
        const bool tty = platform::standard_error_is_terminal();
        // The view need not end in a null byte, so its length goes along with the pointer.
        std::fprintf(stderr, "%s%.*s%s\n", tty ? "\033[31m" : "", static_cast<int>(message.size()), message.data(),
                     tty ? "\033[0m" : "");
        std::fflush(stderr);
    }
    // Gives up at once: Retry, with nobody there to change anything, could repeat the same write
    // forever.
    FileErrorAnswer file_error(std::string_view message) override {
        error(message);
        return FileErrorAnswer::Abort;
    }
};

// A run's questions from its worker thread, answered on the window's thread.
class WindowHost final : public RunHost {
  public:
    WindowHost(platform::WizardWindow& window, std::function<void(std::string)> log,
               std::function<void(double)> progress)
        : window_(window), log_(std::move(log)), progress_(std::move(progress)) {}
    void detail(std::string_view line) override {
        // The line is copied because the caller's view may be gone when the window's thread gets
        // to it. The host itself is captured by pointer and must outlive the posts.
        window_.post([this, l = std::string(line)] { log_(l); });
    }
    void progress(double fraction) override {
        window_.post([this, fraction] { progress_(fraction); });
    }
    // The box answers with a button's position, so 0 is OK.
    bool confirm(std::string_view message) override { return ask(platform::BoxKind::OkCancel, message) == 0; }
    void error(std::string_view message) override { ask(platform::BoxKind::Error, message); }
    FileErrorAnswer file_error(std::string_view message) override {
        int r = ask(platform::BoxKind::AbortRetryIgnore, message);
        // Positions are 0 Abort, 1 Retry, 2 Ignore; any other number counts as Abort.
        return r == 1 ? FileErrorAnswer::Retry : r == 2 ? FileErrorAnswer::Ignore : FileErrorAnswer::Abort;
    }

  private:
    // Blocks the calling thread until the window's thread has shown the box and set the answer. It
    // belongs on the worker: the window's own thread would wait for a post that it has to run
    // itself. The promise can be captured by reference because this frame stays while the answer
    // is awaited.
    int ask(platform::BoxKind kind, std::string_view message) {
        std::promise<int> answer;
        auto got = answer.get_future();
        window_.post([&, m = std::string(message)] { answer.set_value(window_.message_box(kind, m)); });
        return got.get();
    }
    platform::WizardWindow& window_;
    std::function<void(std::string)> log_;
    std::function<void(double)> progress_;
};

// A run's lines and progress go to the model, so that a page drawn again
// keeps them, and to the window.
template <class Model>
std::unique_ptr<WindowHost> window_host(platform::WizardWindow& window, const std::unique_ptr<Model>& model) {
    // The lambdas refer to the caller's unique_ptr and not to the model, so the pointer is read
    // only when a line arrives. The uninstaller depends on this, as it makes its host before its
    // model.
    return std::make_unique<WindowHost>(
        window,
        [&](std::string line) {
            model->add_log(line);
            window.append_log(line);
        },
        [&](double fraction) {
            model->set_progress(fraction);
            window.set_progress(fraction);
        });
}

// Draws the model's page, or ends the window's loop once the model is done.
template <class Model>
void show_or_quit(platform::WizardWindow& window, const Model& model) {
    if (model.closed()) {
        window.quit();
        return;
    }
    auto view = model.view();
    view.log_lines = model.log();
    window.show_page(view);
}

// Without administrator rights the program starts itself again through
// pkexec and ends with that copy's exit code.
int relaunch_elevated(const fs::path& self, std::span<const std::string> args) {
    platform::ChildSpec spec;
    // The outer env finds pkexec on PATH. The inner one already runs with administrator rights and
    // sets the display variables again, because pkexec starts its program with a minimal
    // environment. With only DISPLAY=:0 set, the command is env pkexec /usr/bin/env DISPLAY=:0,
    // then this program and its arguments.
    spec.program = "/usr/bin/env";
    spec.args = {"pkexec", "/usr/bin/env"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name)) spec.args.push_back(std::string(name) + "=" + v);
    spec.args.push_back(self.string());
    // The program name is left out, since the path in self has taken its place; args must hold at
    // least that name.
    spec.args.insert(spec.args.end(), args.begin() + 1, args.end());
    auto child = platform::spawn_child(spec);
    if (!child) return kExitFailed;
    auto code = child->wait();
    // pkexec ends with 126 when its dialog is dismissed and 127 when it cannot authorise, and env
    // uses the same two when it cannot run a program. Either way they are not taken for the copy's
    // own result.
    if (!code || *code == 126 || *code == 127) return kExitFailed;
    return *code;
}

// ---- the package ------------------------------------------------------------

int run_visible_package(const PackageOptions& options, const PayloadRef& payload, RunContext& ctx) {
    // The handlers capture these locals by reference while they are still empty. The model and
    // refresh must be filled in before window->run().
    std::unique_ptr<platform::WizardWindow> window;
    std::unique_ptr<InstallWizardModel> model;
    std::thread worker;
    // refresh runs again after a button press and at the end of the run; this flag keeps the
    // Progress page from starting a second worker.
    bool started = false;
    std::function<void()> refresh;

    platform::WizardWindow::Handlers handlers;
    handlers.next = [&] {
        // A message is shown as a warning first; the page is drawn again with or without one.
        if (auto message = model->next()) window->message_box(platform::BoxKind::Warning, *message);
        refresh();
    };
    handlers.back = [&] {
        model->back();
        refresh();
    };
    handlers.cancel = [&] {
        model->cancel();
        refresh();
    };
    handlers.radio = [&](int i) { model->choose(i); };
    handlers.check = [&](bool on) { model->set_checked(on); };
    handlers.folder_picked = [&](std::string picked) {
        model->set_folder(picked);
        refresh();
    };
    window = platform::open_wizard_window(kInstallTitle, handlers);
    if (!window) {
        // A passive run can go on without a window and report errors on standard error. An
        // ordinary one needs the wizard's answers, so it stops before anything is installed.
        if (options.passive) {
            ConsoleHost host;
            return run_package_unattended(options, payload, ctx, host);
        }
        std::fprintf(stderr, "%s: no display for the installation wizard; use /S for a silent installation\n",
                     std::string(kInstallTitle).c_str());
        return kExitFailed;
    }

    InstallWizardModel::Deps deps;
    deps.registry = ctx.registry;
    deps.folders = ctx.folders;
    // Runs the command to its end on the calling thread. Nullopt stands for an empty command, a
    // failed start or an exit code that could not be obtained, which keeps these apart from a real
    // code.
    deps.run_uninstaller = [&](const std::vector<std::string>& command) -> std::optional<int> {
        if (command.empty()) return std::nullopt;
        platform::ChildSpec spec;
        spec.program = command.front();
        spec.args.assign(command.begin() + 1, command.end());
        auto child = ctx.spawn(spec);
        if (!child) return std::nullopt;
        auto code = child->wait();
        if (!code) return std::nullopt;
        return *code;
    };
    deps.hide_window = [&] { window->set_visible(false); };
    deps.show_window = [&] { window->set_visible(true); };
    deps.launch_client = [&] {
        platform::ChildSpec spec;
        spec.program = model->install_dir() / kClientFile;
        // Started as the desktop user and released, so the installer does not wait for the client
        // to end.
        if (auto child = ctx.spawn_as_user(spec)) child->release();
    };
    deps.reboot = ctx.reboot;
    model = std::make_unique<InstallWizardModel>(options, std::move(deps));

    auto host_owner = window_host(*window, model);
    WindowHost& host = *host_owner;
    refresh = [&] {
        show_or_quit(*window, *model);
        if (!model->closed() && model->page() == PageKind::Progress && !started) {
            started = true;
            // The folder and the msi flag are copied here, on the window's thread, so the worker
            // itself never reads the model.
            worker = std::thread([&, dir = model->install_dir(), msi = model->msi_found()] {
                InstallRun run{options, dir, payload, ctx, host, msi};
                run_runtime_section(run);
                auto result = run_install_section(run);
                if (!result.ended()) run_success_step(run);
                // The result travels by value, and the model learns of it on the window's thread,
                // where refresh then draws the next page or quits.
                window->post([&, result] {
                    model->sections_finished(result);
                    refresh();
                });
            });
        }
    };
    refresh();
    // A model that closed during the first refresh has already asked the window to quit, so the
    // loop is not entered.
    if (!model->closed()) window->run();
    // The worker uses locals of this function by reference, so it must end before they do;
    // destroying a std::thread that is still joinable would also terminate the program.
    if (worker.joinable()) worker.join();
    return model->exit_code();
}

int run_package(std::span<const std::string> args, const PayloadRef& payload) {
    const auto options = parse_package_options(args.subspan(1));
    auto registry = platform::make_system_registry();
    auto ctx = system_run_context(*registry);
    // Only a silent run skips the window here; a passive one tries to open it first.
    if (options.silent) {
        ConsoleHost host;
        return run_package_unattended(options, payload, ctx, host);
    }
    return run_visible_package(options, payload, ctx);
}

// ---- the uninstaller --------------------------------------------------------

int run_uninstaller(std::span<const std::string> args, const PayloadRef& payload) {
    const auto options = parse_uninstall_options(args.subspan(1));
    auto registry = platform::make_system_registry();
    auto ctx = system_run_context(*registry);
    // This payload is the file list that run_install_section stored in the uninstaller as JSON.
    auto list = read_payload_bytes(ctx.self, payload);
    // Starts out as an error, so an unreadable payload and unusable JSON end in the same branch,
    // before anything is removed.
    tsr::Result<Manifest> manifest = std::unexpected(list ? std::string() : list.error());
    if (list) manifest = Manifest::from_json(*list);
    if (!manifest) {
        std::fprintf(stderr, "%s\n", std::string(text::kDamaged).c_str());
        return kExitAborted;
    }
    const fs::path dir = uninstall_dir(options, ctx.self);
    if (options.silent) {
        ConsoleHost host;
        // The false is remove_data, which only the wizard can turn on.
        UninstallRun run{options, dir, *manifest, false, ctx, host};
        return run_uninstall_steps(run);
    }

    std::unique_ptr<platform::WizardWindow> window;
    std::unique_ptr<UninstallWizardModel> model;
    std::unique_ptr<WindowHost> host;
    std::thread worker;
    std::function<void()> refresh;
    platform::WizardWindow::Handlers handlers;
    handlers.next = [&] {
        model->next();
        refresh();
    };
    handlers.back = [&] {};
    handlers.cancel = [&] {
        model->cancel();
        refresh();
    };
    handlers.check = [&](bool on) { model->set_checked(on); };
    window = platform::open_wizard_window(kUninstallTitle, handlers);
    if (!window) {
        // Without a window the removal goes ahead as a silent one does, again with remove_data
        // false.
        ConsoleHost console;
        UninstallRun run{options, dir, *manifest, false, ctx, console};
        return run_uninstall_steps(run);
    }
    host = window_host(*window, model);
    UninstallWizardModel::Deps deps;
    // May be called only once: assigning to a thread that is still joinable terminates the
    // program.
    deps.start = [&](bool remove_data) {
        worker = std::thread([&, remove_data] {
            UninstallRun run{options, dir, *manifest, remove_data, ctx, *host};
            int code = run_uninstall_steps(run);
            window->post([&, code] {
                model->finished(code);
                refresh();
            });
        });
    };
    // An empty text counts as no language set.
    const bool language_set =
        !registry->read_text(platform::RegistryRoot::CurrentUser, kInstallKey, kLanguageValue).empty();
    model = std::make_unique<UninstallWizardModel>(options, language_set, std::move(deps));
    refresh = [&] { show_or_quit(*window, *model); };
    // refresh is set before this call, so that a run started from here finds it when it posts its
    // end.
    model->begin();
    refresh();
    if (!model->closed()) window->run();
    if (worker.joinable()) worker.join();
    return model->exit_code();
}

}  // namespace

// The helper modes are handled first because the clean-up copy is started as the desktop user: it
// must reach neither the payload check nor the restart through pkexec.
int package_main(std::span<const std::string> args) {
    if (args.size() >= 2 && args[1] == kCleanupMode) return run_cleanup_mode(args.subspan(2));
    if (args.size() >= 2 && args[1] == kRemoveUserDataMode)
        return run_remove_user_data_mode(args.size() >= 3 ? std::string_view(args[2]) : TSR_STORAGE_ID);

    const fs::path self = platform::current_executable_path().value_or(fs::path());
    // Nothing is written before the payload is known to be whole.
    auto payload = read_payload_ref(self);
    // A package says what it holds before it holds anything, and holds
    // nothing else: its whole listing is checked before the first write.
    if (payload && payload->kind == PayloadKind::Package) {
        // A bad listing replaces the payload with its error, so one branch below reports both
        // kinds of damage.
        if (auto listed = check_payload_listing(self, *payload); !listed) payload = std::unexpected(listed.error());
    }
    if (!payload) {
        // Parsed here only to learn whether an error box may be shown.
        const auto options = parse_package_options(args.subspan(1));
        std::fprintf(stderr, "%s (%s)\n", std::string(text::kDamaged).c_str(), payload.error().c_str());
        if (!options.silent) platform::show_error_box(kInstallTitle, text::kDamaged);
        return kExitAborted;
    }
    // Asked after the payload check, so a damaged package is reported without a password prompt.
    // The elevated copy starts from the top and repeats the checks.
    if (!platform::is_user_an_admin()) return relaunch_elevated(self, args);
    return payload->kind == PayloadKind::Package ? run_package(args, *payload) : run_uninstaller(args, *payload);
}

}  // namespace tsr::package
