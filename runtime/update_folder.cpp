#include "runtime/update_folder.hpp"

#include <cctype>

#include "platform/files.hpp"

namespace tsr {

namespace fs = std::filesystem;

namespace {

bool update_folder_name(const std::string& name) {
    if (!name.starts_with(kUpdateFolderPrefix) || name.size() != kUpdateFolderPrefix.size() + 6) return false;
    for (std::size_t i = kUpdateFolderPrefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

bool remove_update_folder_of(const fs::path& program) {
    if (program.filename() != kUpdateProgramName) return false;
    const fs::path folder = program.parent_path();
    if (!update_folder_name(folder.filename().string())) return false;
    // The folder itself, not a link put in its place. Unlinking the running
    // installer's own file is safe: its image stays mapped until the
    // process ends.
    auto info = platform::file_info(folder);
    if (!info || info->type != platform::FileType::Folder || info->mode != 0700) return false;
    (void)platform::remove_file(folder / kUpdateProgramName);
    return platform::remove_folder(folder).has_value();
}

}  // namespace tsr
