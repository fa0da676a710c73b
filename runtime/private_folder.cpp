/*
 * Picks a parent folder that other users cannot tamper with and makes a fresh folder in it. Temp
 * is used when root_guarded accepts it, otherwise a 0700 folder under ProgramData; failures come
 * back as system error text.
 */
#include "common/result.hpp"
#include "runtime/private_folder.hpp"

#include <cerrno>

#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/os_error_text.hpp"

namespace tsr {

namespace fs = std::filesystem;

namespace {

using platform::os_error_text;

// Root's alone: owned by root and writable by nobody else, or sticky.
bool root_guarded(const fs::path& dir) {
    // A sticky folder passes although others may write to it, as with a /tmp of mode 1777: there,
    // users cannot rename or delete entries they do not own.
    auto info = platform::file_info(dir, true);
    if (!info || info->type != platform::FileType::Folder || info->owner != 0) return false;
    return !info->others_may_write() || info->sticky();
}

}  // namespace

tsr::Result<fs::path> make_private_folder(std::string_view prefix) {
    fs::path parent;
    auto temp = platform::known_folder(platform::KnownFolder::Temp);
    if (temp && root_guarded(*temp)) {
        parent = *temp;
    } else {
        auto data = platform::known_folder(platform::KnownFolder::ProgramData);
        // With no ProgramData folder there is no errno to pass on, so ENOENT stands in.
        if (!data) return std::unexpected(os_error_text(ENOENT));
        parent = *data / "tessarin-translator" / "tmp";
        if (auto made = platform::create_folders(parent, 0700); !made) return std::unexpected(os_error_text(made.error().code));
        (void)platform::set_mode(parent, 0700);
    }
    auto made = platform::make_fresh_folder(parent, prefix);
    if (!made) return std::unexpected(os_error_text(made.error().code));
    return std::move(*made);
}

}  // namespace tsr
