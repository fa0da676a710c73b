#include "setup/package/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tsr::package {

namespace fs = std::filesystem;

namespace {

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::expected<void, std::string> write_file_beside(const fs::path& dest, std::string_view bytes, unsigned mode) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return std::unexpected("create " + dest.parent_path().string() + ": " + ec.message());
    fs::path tmp = dest;
    tmp += ".tsr-new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(sys_error("create " + tmp.string()));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            auto e = sys_error("write " + tmp.string());
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(e);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        auto e = sys_error("flush " + tmp.string());
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
        auto e = sys_error("replace " + dest.string());
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    return {};
}

}  // namespace tsr::package
