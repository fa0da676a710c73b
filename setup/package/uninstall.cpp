/*
 * Takes an installation apart in an order that lets a failed attempt be repeated.
 * run_uninstall_steps stages the helper for the user's data, checks for running programs, unlinks
 * the files in the manifest and then removes their folders, deepest first. Only when nothing is
 * left behind does it go on to the shortcuts, the registry and the user's data. An update removes
 * the files in the same way but keeps the shortcuts and the data. Folders, registry and process
 * starts come from the run's context, while messages and progress go to its host.
 */
#include "setup/package/uninstall.hpp"

#include <cerrno>

#include <algorithm>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "setup/package/desktop_entry.hpp"
#include "setup/package/install.hpp"
#include "setup/package/names.hpp"
#include "setup/package/running.hpp"
#include "platform/files.hpp"
#include "platform/os_error_text.hpp"

#ifndef TSR_STORAGE_ID
// Used when the build defines no id of its own; it is handed to the data helper as its second
// argument.
#define TSR_STORAGE_ID "tsr-translator-prod"
#endif

namespace tsr::package {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryView;

namespace {

// A query that fails counts as not empty, so a key whose contents could not be listed is kept.
bool key_is_empty(platform::Registry& reg, RegistryRoot root, std::string_view key) {
    auto subs = reg.subkeys(root, RegistryView::View64, key);
    auto values = reg.value_names(root, RegistryView::View64, key);
    return subs && values && subs->empty() && values->empty();
}

void delete_key_when_empty(platform::Registry& reg, RegistryRoot root, std::string_view key) {
    if (key_is_empty(reg, root, key)) (void)reg.delete_key(root, RegistryView::View64, key);
}

// Deletes the entry only when its target is exactly this installation's client. A shortcut of the
// same name that points into another folder stays, as does one that cannot be read or has no
// target.
void remove_own_shortcut(const fs::path& entry, const fs::path& client) {
    // A desktop entry is a few lines.
    auto text = platform::read_whole_file(entry, 64 * 1024);
    if (!text) return;
    auto target = desktop_entry_target(*text);
    if (target && *target == client.string()) (void)platform::remove_file(entry);
}

// Runs the staged helper as the user and waits for at most 240 times 250 ms, which is one minute.
// After that the uninstall goes on whatever the helper has achieved, and the staged file is
// removed in either case.
void remove_user_data(UninstallRun& run, const fs::path& program) {
    if (program.empty()) return;
    platform::ChildSpec spec;
    spec.program = program;
    spec.args = {std::string(kRemoveUserDataMode), TSR_STORAGE_ID};
    if (auto child = run.ctx.spawn_as_user(spec)) {
        // A keyring that does not answer must not hold the uninstaller for good.
        for (int i = 0; i < 240 && !child->try_wait(); ++i) run.ctx.sleep(std::chrono::milliseconds(250));
    }
    (void)platform::remove_file(program);
}

}  // namespace

fs::path uninstall_dir(const UninstallOptions& options, const fs::path& self) {
    if (options.in_place_dir) return *options.in_place_dir;
    return self.parent_path();
}

int run_uninstall_steps(UninstallRun& run) {
    const fs::path dir = run.install_dir;
    const fs::path client = dir / kClientFile;
    // Staged now: the uninstaller's own file goes with the installed files.
    const fs::path data_remover =
        run.remove_user_data && !run.options.update ? stage_user_program("remove-user-data", run.ctx) : fs::path();
    (void)platform::remove_file(dir / kStatusFile);

    // Both programs are checked before the first installed file goes, so an abort here leaves the
    // installed files complete.
    if (!check_running_program(client, kProductName, run.options.silent, run.options.unattended(), run.host) ||
        !check_running_program(dir / kSubtitleFile, kSubtitleDisplayName, run.options.silent,
                               run.options.unattended(), run.host)) {
        // The staged copy is not in the manifest, so each early return has to delete it itself.
        if (!data_remover.empty()) (void)platform::remove_file(data_remover);
        return kExitAborted;
    }

    // Files in use are simply unlinked here; the running copies keep theirs.
    std::vector<std::pair<fs::path, std::error_code>> failed;
    std::vector<fs::path> folders;
    auto remove_file = [&](const fs::path& path) {
        // A path that is already gone counts as removed, which lets a second run pass over what
        // the first one deleted. EISDIR means the entry names a folder, which needs the other
        // call.
        auto gone = platform::remove_file(path);
        if (!gone && gone.error().code == EISDIR) gone = platform::remove_folder(path);
        std::error_code why;
        if (!gone && gone.error().code != ENOENT) why = std::error_code(gone.error().code, std::generic_category());
        // Also catches a path that still exists although no error was kept; it is then listed with
        // an empty code and reported without a reason.
        if (why || platform::file_exists(path)) failed.emplace_back(path, why);
    };
    for (std::size_t i = 0; i < run.manifest.files.size(); ++i) {
        const std::string& f = run.manifest.files[i];
        run.host.detail("删除文件: " + f);
        remove_file(dir / f);
        run.host.progress(static_cast<double>(i + 1) / static_cast<double>(run.manifest.files.size()));
        // For "share/icons/a.png" this adds share/icons and then share, both below dir. It relies
        // on relative paths, whose parents end in an empty path.
        for (fs::path p = fs::path(f).parent_path(); !p.empty(); p = p.parent_path()) folders.push_back(dir / p);
    }
    // In place, the caller removes the uninstaller and the folder.
    if (!run.options.in_place_dir) remove_file(dir / kUninstallerFile);
    // More path components sort first, so dir/a/b is removed before dir/a, which could not be
    // empty until then. The comparison by name within one depth puts equal paths side by side, as
    // std::unique needs.
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
        return depth(a) != depth(b) ? depth(a) > depth(b) : a > b;
    });
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    // A folder that still holds the user's own files stays, as it should; an
    // empty one that will not go is ours left behind.
    for (const auto& f : folders)
        if (auto gone = platform::remove_folder(f);
            !gone && gone.error().code != ENOTEMPTY && gone.error().code != EEXIST && gone.error().code != ENOENT)
            failed.emplace_back(f, std::error_code(gone.error().code, std::generic_category()));
    (void)platform::remove_folder(dir);

    // What stays is still an installation: its entry, shortcuts and data are
    // kept so that the uninstall can be run again once the files can go.
    if (!failed.empty()) {
        for (const auto& [path, why] : failed)
            run.host.detail(std::string(text::kCannotDelete) + path.string() +
                            (why ? "（" + platform::os_error_sentence(why.value()) + "）" : std::string()));
        if (!data_remover.empty()) (void)platform::remove_file(data_remover);
        // Only a run that is passive but not silent goes without this message; the details above
        // are reported in any case. With 7 failures it names 5 paths and then gives the total of
        // 7.
        if (!run.options.passive || run.options.silent) {
            std::string message(text::kUninstallIncomplete);
            for (std::size_t i = 0; i < failed.size() && i < 5; ++i) message += "\n" + failed[i].first.string();
            if (failed.size() > 5) message += "\n……共 " + std::to_string(failed.size()) + " 项";
            run.host.error(message);
        }
        return kExitAborted;
    }

    const auto& fo = run.ctx.folders;
    if (!run.options.update) {
        // The shortcut goes before its folder, which can only be removed once empty. The client
        // file itself is gone by now, but only its path is compared.
        remove_own_shortcut(fo.applications / kStartMenuFolder / kShortcutFile, client);
        (void)platform::remove_folder(fo.applications / kStartMenuFolder);
        remove_own_shortcut(fo.applications / kShortcutFile, client);
        remove_own_shortcut(fo.public_desktop / kShortcutFile, client);
    }

    // The uninstall entry is deleted in an update too, whereas the value under kRunKey is then
    // kept.
    auto& reg = *run.ctx.registry;
    (void)reg.delete_tree(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey);
    if (!run.options.update) (void)reg.delete_value(RegistryRoot::CurrentUser, RegistryView::View64, kRunKey, kProductName);

    if (run.remove_user_data && !run.options.update) {
        (void)reg.delete_tree(RegistryRoot::LocalMachine, RegistryView::View64, kInstallKey);
        // Here and below a key goes before its parent, because a parent that still has a subkey
        // does not count as empty. Other values or subkeys under these keys keep them in place.
        delete_key_when_empty(reg, RegistryRoot::LocalMachine, kTessarinKey);
        (void)reg.delete_value(RegistryRoot::CurrentUser, RegistryView::View64, kInstallKey, kLanguageValue);
        delete_key_when_empty(reg, RegistryRoot::CurrentUser, kInstallKey);
        delete_key_when_empty(reg, RegistryRoot::CurrentUser, kTessarinKey);
        // The helper was staged under this same condition; with an empty path the call does
        // nothing.
        remove_user_data(run, data_remover);
    }
    return kExitOk;
}

}  // namespace tsr::package
