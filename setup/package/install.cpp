/*
 * Carries out an installation, for the unattended run as well as for the wizard's worker thread.
 * The runtime section comes first, then the install section, then the success step; they share an
 * InstallRun and reach the user only through its host. The install section puts the files and the
 * uninstaller in place before it records anything in the registry, then handles shortcuts, the
 * desktop clean-up and the audio setup. A file or uninstaller that cannot be written can end the
 * run, while failed registry values and shortcuts do not.
 */
#include "common/result.hpp"
#include "setup/package/install.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/text_case.hpp"
#include "platform/atomic_file.hpp"
#include "setup/package/desktop_entry.hpp"
#include "setup/package/file_ops.hpp"
#include "setup/package/names.hpp"
#include "setup/package/running.hpp"
#include "platform/files.hpp"

namespace tsr::package {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryValue;
using platform::RegistryView;

namespace {

// Changes A to Z only, whatever the locale; bytes of other letters pass through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A path that ends in a slash has an empty filename(), which would defeat the name checks below.
// "/opt/x//" becomes "/opt/x", and "/" stays as it is.
fs::path strip_trailing_slashes(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Compares the text of the paths, so links are not resolved; an empty path equals nothing, not
// even another empty one.
bool same_folder(const fs::path& a, const fs::path& b) {
    return !a.empty() && !b.empty() && strip_trailing_slashes(a) == strip_trailing_slashes(b);
}

// The key's unnamed value, written by run_install_section once the files are in place. Empty is
// taken to mean that no installation is recorded.
std::string recorded_install_dir(platform::Registry& registry) {
    return registry.read_text(RegistryRoot::LocalMachine, kInstallKey, "");
}

// The status file created or emptied, then the word written; false when it
// cannot be opened.
bool write_status(const fs::path& file, std::string_view word) {
    auto fd = platform::open_file(file, platform::OpenFor::Truncate);
    return fd && platform::write_all(fd->get(), word).has_value();
}

// One read of at most 1023 bytes, cut at the first line break. An empty file gives an empty line,
// while nullopt means that it could not be opened or read.
std::optional<std::string> read_status_line(const fs::path& file) {
    auto fd = platform::open_file(file, platform::OpenFor::Read);
    if (!fd) return std::nullopt;
    char buf[1023];
    auto n = platform::read_some(fd->get(), buf);
    if (!n) return std::nullopt;
    std::string line(buf, *n);
    if (auto lf = line.find_first_of("\r\n"); lf != std::string::npos) line.resize(lf);
    return line;
}

// A name an earlier installation recorded; only a plain file name is taken.
bool plain_file_name(std::string_view name) {
    // The name is joined to the install folder and the result removed, so a slash or ".." could
    // lead outside that folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// candidates are existing entries to look through in order; create_at is where a new one goes when
// none of them was rewritten.
struct ShortcutRefresh {
    std::vector<fs::path> candidates;
    fs::path create_at;
    unsigned mode;
};

// Rewrites the first candidate that starts old_target, keeping its other lines, and stops there. A
// candidate that cannot be read, starts something else or cannot be written is passed over. If
// none was rewritten, a fresh entry is written at create_at, but only when may_create allows it.
void refresh_shortcuts(const ShortcutRefresh& r, const fs::path& old_target, const fs::path& client,
                       bool may_create, InstallRun& run) {
    const fs::path icon = run.install_dir / "app_icon.png";
    for (const auto& c : r.candidates) {
        // A desktop entry is a few lines.
        auto text = platform::read_whole_file(c, 64 * 1024);
        if (!text) continue;
        auto target = desktop_entry_target(*text);
        if (!target || *target != old_target.string()) continue;
        if (write_desktop_entry(c, retarget_desktop_entry(*text, client), r.mode)) return;
    }
    if (!may_create) return;
    (void)platform::create_folders(r.create_at.parent_path());
    (void)write_desktop_entry(r.create_at, desktop_entry_text(client, icon), r.mode);
}

}  // namespace

// An explicit choice wins, then the recorded folder, so that a later run lands on the existing
// installation, and last the default.
fs::path resolve_install_dir(const PackageOptions& options, platform::Registry& registry, const Folders& folders) {
    if (options.install_dir) return *options.install_dir;
    std::string recorded = recorded_install_dir(registry);
    if (!recorded.empty()) return recorded;
    return folders.program_files / kDefaultFolderName;
}

// Keeps the program from sitting directly under a shared base folder with some other name. With
// program_files as /opt and nothing recorded, /opt/Games becomes /opt/ plus kDefaultFolderName,
// while /opt/Games/Sub and /srv/Games stay as given. A recorded installation turns this off, so
// the given folder is used as it is.
fs::path normalize_install_dir(const fs::path& dir, platform::Registry& registry, const Folders& folders) {
    if (!recorded_install_dir(registry).empty()) return dir;
    fs::path stripped = strip_trailing_slashes(dir);
    fs::path parent = stripped.parent_path();
    std::string last = stripped.filename().string();
    if (ascii_lower(last) == kDefaultFolderName) return dir;
    if (same_folder(parent, folders.program_files) || same_folder(parent, folders.program_data))
        return parent / kDefaultFolderName;
    return dir;
}

// The program's folder name is added unless the picked folder already bears it in any ASCII case,
// so picking the same folder again does not nest it.
fs::path picked_install_dir(const fs::path& picked) {
    fs::path stripped = strip_trailing_slashes(picked);
    if (ascii_lower(stripped.filename().string()) == kDefaultFolderName) return stripped;
    return stripped / kDefaultFolderName;
}

// Unpacks the client alone into a fresh temporary folder and runs it with --ensure-webview2, since
// the install folder has not been filled yet. A failure is only reported as a detail line; the
// installation goes on without it.
void run_runtime_section(InstallRun& run) {
    if (run.options.webview_attempted) return;
    run.host.detail(text::kInstallingWebview);
    bool ready = false;
    fs::path folder;
    if (auto made = platform::make_fresh_folder(run.ctx.folders.temp, "tessarin-package-")) folder = *made;
    if (!folder.empty()) {
        const fs::path check = folder / kRuntimeCheckFile;
        bool written = false;
        (void)read_payload(run.ctx.self, run.payload, [&](PayloadEntry& e) -> tsr::Result<bool> {
            // True moves on to the next entry and false ends the reading, so the payload is read
            // no further than the client.
            if (e.path() != kClientFile) return true;
            auto bytes = e.read_all();
            // Stays false if the bytes cannot be read or written; the check is then not run and
            // the incomplete message follows.
            written = bytes && write_file_beside(check, *bytes, 0755).has_value();
            return false;
        });
        if (written) {
            platform::ChildSpec spec;
            spec.program = check;
            spec.args = {"--ensure-webview2"};
            if (auto child = run.ctx.spawn(spec)) {
                auto code = child->wait();
                ready = code && *code == 0;
            }
        }
        (void)platform::remove_tree(folder);
    }
    if (!ready) run.host.detail(text::kWebviewIncomplete);
}

fs::path migration_folder(const Folders& folders) { return folders.program_data / kMigrationFolder; }

// Returns an empty path on failure, which callers must check before they start anything. The
// folder's mode is set before the program goes in.
fs::path stage_user_program(std::string_view name, RunContext& ctx) {
    const fs::path folder = migration_folder(ctx.folders);
    (void)platform::create_folders(folder);
    // Sticky and open to all, as a temporary folder is: the desktop user
    // writes the marker here, and cannot touch what the package wrote.
    if (!platform::set_mode(folder, 01777)) return {};
    const fs::path program = folder / name;
    if (!write_program_image(ctx.self, ctx.self_image_size, program)) return {};
    return program;
}

// Runs a copy of this program as the desktop user and learns the outcome from a marker file and
// not from an exit code. Whatever happens here ends in at most a detail line; the installation
// continues.
void run_user_desktop_cleanup(const fs::path& public_shortcut, RunContext& ctx, RunHost& host) {
    const fs::path folder = migration_folder(ctx.folders);
    // A marker left by an earlier run is removed first, or the wait below would take it for this
    // run's answer.
    const fs::path marker = folder / kCleanupMarker;
    (void)platform::create_folders(folder);
    (void)platform::remove_file(marker);
    const fs::path program = stage_user_program(kCleanupProgram, ctx);
    // Called on each way out, so that neither the marker nor the staged program is left behind on
    // purpose.
    auto finish = [&] {
        (void)platform::remove_file(marker);
        if (!program.empty()) (void)platform::remove_file(program);
    };
    if (program.empty() || !platform::is_file(program)) {
        host.detail(text::kCleanupNotStaged);
        return finish();
    }
    platform::ChildSpec spec;
    spec.program = program;
    spec.args = {std::string(kCleanupMode), "-PublicShortcutPath", public_shortcut.string(), "-CompletionMarker",
                 marker.string()};
    auto child = ctx.spawn_as_user(spec);
    if (!child) {
        host.detail(std::string(text::kCleanupLauncherFailed) + std::to_string(ENOEXEC) + ".");
        return finish();
    }
    bool appeared = false;
    // 120 rounds of 250 ms give the copy about 30 seconds.
    for (int round = 0; round < 120; ++round) {
        if (platform::file_info(marker, true)) {
            appeared = true;
            break;
        }
        // The result is not used here; the marker alone decides.
        child->try_wait();
        ctx.sleep(std::chrono::milliseconds(250));
    }
    if (!appeared) {
        host.detail(text::kCleanupTimedOut);
    } else {
        auto line = read_status_line(marker);
        // Success is a first line that begins with 0; an unreadable or empty marker counts as
        // incomplete.
        host.detail(line && !line->empty() && line->front() == '0' ? text::kCleanupDone : text::kCleanupIncomplete);
    }
    child->try_wait();
    finish();
}

// Two ways, chosen by whether kOwnDriverInf was installed. With it, the client is waited for and
// its failure ends the run with kExitFailed. Without it, the client is started and left alone, the
// status file is watched for a limited time, and no outcome fails the installation.
SectionResult run_audio_setup(const fs::path& install_dir, RunContext& ctx, RunHost& host) {
    const fs::path status = install_dir / kStatusFile;
    const fs::path client = install_dir / kClientFile;
    if (platform::file_info(install_dir / kOwnDriverInf, true)) {
        write_status(status, "running");
        platform::ChildSpec spec;
        spec.program = client;
        spec.args = {"--setup-tessarin-audio"};
        std::optional<int> code;
        if (auto child = ctx.spawn(spec))
            if (auto c = child->wait()) code = *c;
        // code stays empty if the client could not be started or waited for; that matches none of
        // the numbers and ends in the failure below. 3010 is 11 times 256 plus 194, so it arrives
        // as 194.
        if (code == 0) return {};
        // 3010 survives only as its low byte in an exit status.
        if (code == 3010 || code == kRebootRequiredStatus) return {0, true};
        host.detail(text::kOwnAudioFailed);
        return {kExitFailed, false};
    }

    // The word also overwrites a "done" from an earlier run, which the loop would otherwise accept
    // at once. If the file cannot be written there is nothing to watch, so the step is left out.
    if (!write_status(status, "running")) return {};
    platform::ChildSpec spec;
    spec.program = client;
    spec.args = {"--setup-vb-cable"};
    auto child = ctx.spawn(spec);
    if (!child) {
        // Otherwise the file would go on saying "running" with nothing running.
        write_status(status, "skipped");
        return {};
    }
    // The package never waits for the mode itself; the file says when it is done.
    child->release();
    // A steady clock keeps the limit right when the system time is changed.
    const auto start = ctx.clock->steady_now();
    for (;;) {
        ctx.sleep(std::chrono::milliseconds(250));
        if (auto line = read_status_line(status)) {
            std::string word = ascii_lower(*line);
            if (word == "done" || word == "skipped") return {};
        }
        // After 45 seconds the installation goes on, even if the client is still at work.
        if (ctx.clock->steady_now() - start >= std::chrono::milliseconds(45000)) return {};
    }
}

SectionResult run_install_section(InstallRun& run) {
    const fs::path dir = run.install_dir;
    const fs::path client = dir / kClientFile;
    if (platform::file_info(dir / kOpusTestFile, true)) {
        run.host.error(text::kOpusTest);
        return {kExitFailed, false};
    }
    // The second program is asked about only if the first check passes. A refusal ends the run
    // before any file is replaced.
    if (!check_running_program(client, kProductName, run.options.silent, run.options.unattended(), run.host) ||
        !check_running_program(dir / kSubtitleFile, kSubtitleDisplayName, run.options.silent,
                               run.options.unattended(), run.host))
        return {kExitAborted, false};

    // The files, in the payload's order: the client first, the renderer last.
    const auto listed = read_manifest(run.ctx.self, run.payload);
    // Only progress needs this count. If the list cannot be read it is 0 and no progress is sent,
    // while unpacking goes ahead and reports its own errors.
    const std::size_t total = listed ? listed->files.size() : 0;
    std::size_t written_count = 0;
    // Returning false merely ends the unpacking, so the exit code is kept here.
    int stop = 0;
    auto unpacked = unpack_payload(run.ctx.self, run.payload, dir,
                                   [&](const fs::path& dest, PayloadEntry& e) -> tsr::Result<bool> {
        auto bytes = TSR_TRY(e.read_all());
        // Retry writes the same bytes again. Ignore leaves the loop as a success does, so a
        // skipped file still counts towards the progress.
        for (;;) {
            auto written = write_file_beside(dest, bytes, e.executable() ? 0755 : 0644);
            if (written) break;
            const std::string message = cannot_write_message(dest, written.error());
            if (run.options.unattended()) {
                run.host.error(message);
                stop = kExitNotWritten;
                return false;
            }
            auto answer = run.host.file_error(message);
            if (answer == FileErrorAnswer::Retry) continue;
            if (answer == FileErrorAnswer::Ignore) break;
            stop = kExitAborted;
            return false;
        }
        run.host.detail("解压缩: " + e.path());
        // With 4 files the second one gives 0.5; the min keeps the fraction from passing 1.
        if (total) run.host.progress(static_cast<double>(std::min(++written_count, total)) / static_cast<double>(total));
        return true;
    });
    // Tested before the unpacking result, so that a stop asked for in the callback keeps its own
    // exit code.
    if (stop) return {stop, false};
    if (!unpacked) {
        // The listing was checked before anything was written: what fails
        // now is the package's bytes read a second time.
        std::fprintf(stderr, "[package] %s\n", unpacked.error().c_str());
        run.host.error(text::kDamaged);
        return {run.options.unattended() ? kExitNotWritten : kExitAborted, false};
    }
    const Manifest& manifest = *unpacked;

    // The uninstaller: this program without the payload, carrying the file list.
    const fs::path uninstaller = dir / kUninstallerFile;
    if (auto w = write_self_extracting(run.ctx.self, run.ctx.self_image_size, PayloadKind::Uninstaller,
                                       manifest.to_json(), uninstaller);
        !w) {
        run.host.error(cannot_write_message(uninstaller, w.error()));
        return {run.options.unattended() ? kExitNotWritten : kExitAborted, false};
    }

    // Reached only with the files and the uninstaller in place, so a run that stopped earlier does
    // not record its folder. This value is a bare path, because resolve_install_dir uses it
    // directly; the paths under kUninstallKey are quoted.
    auto& reg = *run.ctx.registry;
    (void)reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kInstallKey, "",
                        RegistryValue::string(dir.string()));
    // Must be read before the loop below overwrites MainBinaryName; the old shortcuts are also
    // recognised by it.
    const std::string old_main = reg.read_text(RegistryRoot::LocalMachine, kUninstallKey, "MainBinaryName");
    if (plain_file_name(old_main) && old_main != kClientFile) (void)platform::remove_file(dir / old_main);
    const std::uint64_t uninstaller_size = [&] {
        auto info = platform::file_info(uninstaller, true);
        return info ? info->size : 0;
    }();
    // EstimatedSize counts units of 1024 bytes, and each part is rounded down by itself: 5000 and
    // 3000 bytes give 4 + 2 = 6, not 7.
    const std::pair<std::string_view, RegistryValue> values[] = {
        {"MainBinaryName", RegistryValue::string(std::string(kClientFile))},
        {"DisplayName", RegistryValue::string(std::string(kProductName))},
        {"DisplayIcon", RegistryValue::string("\"" + client.string() + "\"")},
        {"DisplayVersion", RegistryValue::string(std::string(kVersion))},
        {"Publisher", RegistryValue::string(std::string(kPublisher))},
        {"InstallLocation", RegistryValue::string("\"" + dir.string() + "\"")},
        {"UninstallString", RegistryValue::string("\"" + uninstaller.string() + "\"")},
        {"NoModify", RegistryValue::dword(1)},
        {"NoRepair", RegistryValue::dword(1)},
        {"EstimatedSize",
         RegistryValue::dword(static_cast<std::uint32_t>(manifest.installed_bytes / 1024 + uninstaller_size / 1024))},
    };
    for (const auto& [name, value] : values)
        (void)reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, name, value);

    const fs::path old_target = dir / old_main;
    // An update or a run without shortcuts only retargets existing entries, unless msi_found is
    // set, which overrides both.
    const bool may_create = !(run.options.update || run.options.no_shortcuts) || run.msi_found;
    const auto& f = run.ctx.folders;
    // The entry in the start menu subfolder is tried first, but a new one goes directly into the
    // applications folder.
    refresh_shortcuts({{f.applications / kStartMenuFolder / kShortcutFile, f.applications / kShortcutFile},
                       f.applications / kShortcutFile,
                       0644},
                      old_target, client, may_create, run);
    // On the desktop user's desktop: written with the user's rights, so the
    // entry is the user's, and whatever the user put in its way only stops it.
    const fs::path public_shortcut = f.public_desktop / kShortcutFile;
    if (run.options.unattended())
        refresh_shortcuts({{public_shortcut}, public_shortcut, 0755}, old_target, client, may_create, run);
    (void)platform::create_folders(f.public_desktop);
    // A failure is told as a detail line and does not stop the installation.
    if (auto written = write_desktop_entry(public_shortcut, desktop_entry_text(client, dir / "app_icon.png"), 0755);
        !written)
        run.host.detail(cannot_write_message(public_shortcut, written.error()));

    run_user_desktop_cleanup(public_shortcut, run.ctx, run.host);
    // Comes last because it runs the client just installed, and its result becomes the section's.
    return run_audio_setup(dir, run.ctx, run.host);
}

// Starts the client only for an unattended run that asked for a restart; the wizard has its own
// launch_client. Without client_args it is started with no arguments.
void run_success_step(InstallRun& run) {
    if (!run.options.unattended() || !run.options.restart) return;
    platform::ChildSpec spec;
    spec.program = run.install_dir / kClientFile;
    spec.args = run.options.client_args.value_or(std::vector<std::string>{});
    if (auto child = run.ctx.spawn_as_user(spec)) child->release();
}

int run_package_unattended(const PackageOptions& options, const PayloadRef& payload, RunContext& ctx,
                           RunHost& host) {
    fs::path dir = resolve_install_dir(options, *ctx.registry, ctx.folders);
    InstallRun run{options, dir, payload, ctx, host};
    run_runtime_section(run);
    // The folder can be settled this late because the runtime section works in a temporary folder
    // and does not use it.
    run.install_dir = normalize_install_dir(dir, *ctx.registry, ctx.folders);
    auto result = run_install_section(run);
    if (result.ended()) return result.exit_code;
    run_success_step(run);
    return kExitOk;
}

}  // namespace tsr::package
