#include "runtime/update_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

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
    // The folder itself, not a link put in its place; the file is removed
    // through that handle. Unlinking the running installer's own file is
    // safe: its image stays mapped until the process ends.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    struct stat st{};
    const bool ours = ::fstat(dir, &st) == 0 && (st.st_mode & 07777) == 0700;
    if (ours) ::unlinkat(dir, std::string(kUpdateProgramName).c_str(), 0);
    ::close(dir);
    return ours && ::rmdir(folder.c_str()) == 0;
}

}  // namespace tsr
