/*
 * Implements two modes that clean up for a single user: one deletes the user's own desktop
 * shortcuts when a public one exists, the other deletes data folders and stored secrets. The
 * cleanup mode carries one failed flag through its steps, and the message, the marker file and the
 * return value all follow from it. The data mode carries on after a failure and counts only
 * secrets that could not be removed.
 */
#include "setup/package/user_modes.hpp"

#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "common/text_case.hpp"
#include "platform/credential_vault.hpp"
#include "platform/known_folders.hpp"
#include "setup/package/names.hpp"
#include "platform/files.hpp"

namespace tsr::package {

namespace fs = std::filesystem;

namespace {

// Gives paths one form for comparing and joining: "/home/u/Desktop/" becomes "/home/u/Desktop".
// The size test in the loop keeps "/" itself from becoming empty.
fs::path full_path(const std::string& p) {
    fs::path f = fs::absolute(p).lexically_normal();
    std::string s = f.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

void write_marker(const fs::path& marker, bool failed) {
    (void)platform::create_folders(marker.parent_path());
    if (auto fd = platform::open_file(marker, platform::OpenFor::Truncate))
        (void)platform::write_all(fd->get(), failed ? "1" : "0");
}

}  // namespace

int run_cleanup_mode(std::span<const std::string> args) {
    std::optional<std::string> public_shortcut, desktop_dir, marker;
    // Arguments are read as pairs of name and value. A last name without a value is ignored, an
    // unknown pair is skipped, and a repeated name takes the later value.
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string name = unicode_lower(args[i]);
        if (name == "-publicshortcutpath") public_shortcut = args[i + 1];
        if (name == "-desktopdirectory") desktop_dir = args[i + 1];
        if (name == "-completionmarker") marker = args[i + 1];
    }
    bool failed = false;
    std::string reason;
    fs::path pub;
    // Without a public shortcut nothing is deleted, since the user could otherwise be left with no
    // shortcut at all.
    if (!public_shortcut || public_shortcut->empty() || !platform::is_file(full_path(*public_shortcut))) {
        failed = true;
        reason = "the public desktop shortcut is unavailable";
    } else {
        pub = full_path(*public_shortcut);
    }
    fs::path desktop;
    if (!failed) {
        if (desktop_dir && !desktop_dir->empty())
            desktop = full_path(*desktop_dir);
        else if (auto d = platform::known_folder(platform::KnownFolder::Desktop))
            desktop = full_path(d->string());
        if (desktop.empty()) {
            failed = true;
            reason = "the current user's desktop directory is unavailable";
        }
    }
    if (!failed) {
        for (std::string_view name : {kShortcutFile, kOldShortcutFile}) {
            const fs::path file = desktop / name;
            // If the desktop is the very folder of the public shortcut, this is the public
            // shortcut itself and must stay.
            if (unicode_lower(file.string()) == unicode_lower(pub.string())) continue;
            // Only regular files and links are deleted. A folder of that name stays and makes the
            // test below report a failure, while a missing file passes it.
            if (auto info = platform::file_info(file);
                info && (info->type == platform::FileType::Regular || info->type == platform::FileType::Link))
                (void)platform::remove_file(file);
            if (platform::file_exists(file)) {
                failed = true;
                reason = "a current-user desktop shortcut could not be removed";
                break;
            }
        }
    }
    if (failed) std::fprintf(stderr, "%s\n", reason.c_str());
    // Written last and on failure too, with "1" for failed and "0" for done.
    if (marker && !marker->empty()) write_marker(full_path(*marker), failed);
    return failed ? 1 : 0;
}

// Three services with four entries each give 12 names; for the id "x" the first is
// "tokens.x-client-auth".
std::vector<std::string> client_secret_targets(std::string_view storage_id) {
    std::vector<std::string> targets;
    const std::string id(storage_id);
    for (const std::string& service : {id + "-client-auth", id + "-streamer-auth", id + "-auth"})
        for (std::string_view entry : {"tokens", "email", "remembered_password", "device_id"})
            targets.push_back(std::string(entry) + "." + service);
    return targets;
}

int run_remove_user_data_mode(std::string_view storage_id) {
    using platform::KnownFolder;
    const std::string id(storage_id);
    for (KnownFolder f : {KnownFolder::RoamingAppData, KnownFolder::LocalAppData}) {
        auto base = platform::known_folder(f);
        if (!base) continue;
        (void)platform::remove_tree(*base / kAppId);
        if (f == KnownFolder::LocalAppData) {
            (void)platform::remove_tree(*base / (id + "-client"));
            (void)platform::remove_tree(*base / (id + "-streamer"));
        }
    }
    auto vault = platform::make_secret_service_vault();
    int failures = 0;
    for (const auto& target : client_secret_targets(storage_id)) {
        auto removed = vault->remove(target);
        // A secret that was never stored is no failure, so a repeated run can still return 0.
        if (!removed && removed.error().kind != platform::VaultErrorKind::NoEntry) ++failures;
    }
    return failures ? 1 : 0;
}

}  // namespace tsr::package
