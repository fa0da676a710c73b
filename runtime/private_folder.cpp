#include "runtime/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/known_folders.hpp"

namespace tsr {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Root's alone: owned by root and writable by nobody else, or sticky.
bool root_guarded(const fs::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::expected<fs::path, std::string> make_private_folder(std::string_view prefix) {
    fs::path parent;
    auto temp = platform::known_folder(platform::KnownFolder::Temp);
    if (temp && root_guarded(*temp)) {
        parent = *temp;
    } else {
        auto data = platform::known_folder(platform::KnownFolder::ProgramData);
        if (!data) return std::unexpected(os_error_text(std::error_code(ENOENT, std::generic_category())));
        parent = *data / "tessarin-translator" / "tmp";
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        ::chmod(parent.c_str(), 0700);
    }
    std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    return fs::path(templ);
}

}  // namespace tsr
