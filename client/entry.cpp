/*
 * Chooses the client's mode from its arguments and rights, then carries it out through the given
 * services. The order matters: the runtime status and the audio set-up come before the rights
 * test, and the application starts only when elevated and with a web runtime installed. Each mode
 * ends `client_main` by returning, except a set-up that reports false, which falls through to the
 * later modes.
 */
#include "client/entry.hpp"

#include "common/command_line.hpp"
#include "runtime/webview2.hpp"

namespace tsr {

namespace {

// An empty argument needs quotes too, or it would vanish between two blanks.
bool needs_quotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\"") != std::string_view::npos;
}

}  // namespace

EntryMode choose_entry_mode(std::span<const std::string> args, bool is_admin) {
    if (has_argument(args, kRuntimeStatusFlag)) return EntryMode::PrintRuntimeStatus;
    // A set-up flag counts only directly after the program name; in a later place it is ignored
    // here.
    if (args.size() > 1 && (args[1] == "--setup-tessarin-audio" || args[1] == "--setup-vb-cable"))
        return EntryMode::AudioSetup;
    return entry_mode_after_setup(args, is_admin);
}

EntryMode entry_mode_after_setup(std::span<const std::string> args, bool is_admin) {
    if (!is_admin) return EntryMode::RelaunchElevated;
    if (runtime_cli_flag(args)) return EntryMode::RuntimeFlag;
    return EntryMode::Application;
}

// The arguments `a b`, an empty one and `--x` become `"a b" "" --x`.
std::string build_relaunch_parameters(std::span<const std::string> args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out.push_back(' ');
        if (needs_quotes(args[i])) out += quote_argument(args[i]);
        else out += args[i];
    }
    return out;
}

std::vector<std::string> split_relaunch_parameters(std::string_view text) { return split_command_line(text); }

namespace {

void relaunch_elevated(std::span<const std::string> args, const EntryServices& s) {
    auto exe = s.executable_path();
    if (!exe) return;
    // The program name is dropped because the path is passed separately; the test for empty is
    // needed since `subspan(1)` of an empty span is undefined.
    std::string parameters = build_relaunch_parameters(args.empty() ? args : args.subspan(1));
    if (!s.run_elevated(*exe, parameters)) s.error_box(kNeedAdminCaption, kNeedAdminText);
}

void open_startup_window(const EntryServices& s) {
    if (auto r = s.run_runtime_window(kRuntimeWindowStartup); !r) s.show_runtime_error(r.error());
}

}  // namespace

void client_main(std::span<const std::string> args, const EntryServices& s) {
    const bool admin = s.is_admin();
    EntryMode mode = choose_entry_mode(args, admin);
    if (mode == EntryMode::PrintRuntimeStatus) {
        (void)s.handle_runtime_cli();
        return;
    }
    if (mode == EntryMode::AudioSetup) {
        if (s.run_audio_setup_mode()) return;
        // False from the set-up means carry on as a normal start, so the rights are weighed now.
        mode = entry_mode_after_setup(args, admin);
    }
    if (mode == EntryMode::RelaunchElevated) {
        relaunch_elevated(args, s);
        return;
    }
    s.set_app_user_model_id(kAppUserModelId);
    if (mode == EntryMode::RuntimeFlag) {
        (void)s.handle_runtime_cli();
        return;
    }

    if (!s.read_runtime_status().installed_version) {
        open_startup_window(s);
        return;
    }

    auto started = s.run_app();
    if (started) return;
    // A webview that can't be created leads to the runtime window; other failures are shown as
    // text behind the prefix.
    if (started.error().find(kWebviewCreateFailure) != std::string::npos) open_startup_window(s);
    else s.show_runtime_error(std::string(kStartFailedPrefix) + started.error());
}

}  // namespace tsr
