/*
 * Answers where the product is installed by reading the default value of one registry key under
 * the machine and user roots, with a fixed folder name as the last resort. Two lookups share that
 * reading: the one for display takes either record, the one for changes accepts the user's record
 * only after a walk up the folder's path. The comparison works on text and never touches the disk.
 */
#include "setup/install_dir.hpp"

#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace tsr::setup {

std::optional<std::filesystem::path> recorded_install_dir(platform::Registry& registry, platform::RegistryRoot root) {
    auto v = registry.get_value(root, platform::RegistryView::View64, kInstallKey, "");
    if (!v || v->type != platform::RegistryType::String) return std::nullopt;
    auto text = v->text();
    if (!text) return std::nullopt;
    // The text ends at its first NUL, as a string value read back does.
    std::string s = text->substr(0, text->find('\0'));
    if (s.empty()) return std::nullopt;
    return std::filesystem::path(s);
}

std::filesystem::path default_install_dir() {
    auto base = platform::known_folder(platform::KnownFolder::ProgramFiles);
    return (base ? *base : std::filesystem::path("/opt")) / kDefaultFolderName;
}

std::filesystem::path find_install_dir(platform::Registry& registry) {
    for (auto root : {platform::RegistryRoot::LocalMachine, platform::RegistryRoot::CurrentUser})
        if (auto dir = recorded_install_dir(registry, root)) return *dir;
    return default_install_dir();
}

// Climbs from the folder until a path is its own parent, which is "/". A relative path, a missing
// folder or a link gives false.
bool root_guarded_path(const std::filesystem::path& dir) {
    if (!dir.is_absolute()) return false;
    bool own = true;
    for (std::filesystem::path p = dir.lexically_normal();; p = p.parent_path()) {
        auto info = platform::file_info(p);
        if (!info || info->type != platform::FileType::Folder || info->owner != 0) return false;
        // Sticky helps only above the folder, where it keeps others from renaming or deleting
        // entries they do not own. In the folder itself they could still add files, so `own`
        // refuses it.
        if (info->others_may_write() && (own || !info->sticky())) return false;
        own = false;
        if (p == p.parent_path()) return true;
    }
}

std::filesystem::path find_install_dir_to_change(platform::Registry& registry) {
    if (auto dir = recorded_install_dir(registry, platform::RegistryRoot::LocalMachine)) return *dir;
    if (auto dir = recorded_install_dir(registry, platform::RegistryRoot::CurrentUser); dir && root_guarded_path(*dir))
        return *dir;
    return default_install_dir();
}

// "/opt/x/" becomes "/opt/x" and "//" becomes "/"; "." and links are not resolved, so "/opt/./x"
// differs from "/opt/x".
std::string path_compare_key(const std::filesystem::path& dir) {
    std::string s = dir.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool same_install_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return path_compare_key(a) == path_compare_key(b);
}

}  // namespace tsr::setup
