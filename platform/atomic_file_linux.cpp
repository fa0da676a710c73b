/*
 * Replaces a file in a fixed order: clear the temporary name, create it exclusively, write, flush,
 * close, rename, then flush the folder. A failure at any step up to the rename returns text naming
 * that step and leaves the target's content alone. Reading goes through the same user access check
 * and gathers the file in pieces.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/session_user.hpp"

namespace tsr::platform {

namespace {

// Takes the error number as an argument, so a caller can save it before cleanup calls overwrite
// errno.
std::string sys_error(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

// Only the last extension is swapped: settings.json gives settings.json.tmp, but data.bin gives
// data.json.tmp. Targets differing only in extension therefore share one temporary name. Staying
// in the target's folder lets rename work, as it cannot cross file systems.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::string_view temp_extension) {
    std::filesystem::path tmp = target;
    tmp.replace_extension(std::string(".") + std::string(temp_extension));
    return tmp;
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         std::string_view content,
                                                         std::string_view temp_extension, mode_t mode) {
    // Set up before the first file operation and kept in scope until return; an error here ends
    // the call before any folder or file is made.
    UserFileAccess as_user(target);
    if (as_user.error()) return std::unexpected("replace " + target.string() + ": " + *as_user.error());
    std::error_code ec;
    if (target.has_parent_path()) {
        create_user_directories(target.parent_path(), ec);
        if (ec) return std::unexpected("create folder " + target.parent_path().string() + ": " + ec.message());
    }
    const std::filesystem::path tmp = atomic_temp_path(target, temp_extension);
    // Whatever holds the temporary name (a file left by a crash, a link) is
    // removed, never opened: the file is always created new.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(sys_error(("remove the old " + tmp.string()).c_str(), errno));
    // O_EXCL makes this fail if the name was taken again after the unlink, instead of writing into
    // that file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(sys_error(("create " + tmp.string()).c_str(), errno));
    // The umask must not widen or narrow what the caller asked for.
    (void)::fchmod(fd, mode);
    // For failures while fd is still open. errno is saved first because close and unlink may
    // change it.
    auto fail = [&](const char* step) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error((std::string(step) + " " + tmp.string()).c_str(), err));
    };
    const char* p = content.data();
    std::size_t left = content.size();
    // write may accept only part: if 4 of 10 bytes go out, p moves on by 4 and 6 are left. Empty
    // content skips the loop and gives an empty file.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Data must reach the disk before the rename; otherwise a power loss could leave the target's
    // name on an incomplete file.
    if (::fsync(fd) != 0) return fail("flush");
    // Linux releases the descriptor even when close reports an error, so this path must not use
    // fail, which would close it again.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error(("close " + tmp.string()).c_str(), err));
    }
    // rename replaces a link at the target itself, never what it points at.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error(("replace " + target.string()).c_str(), err));
    }
    // Make the rename itself durable.
    std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Failure here is not reported, since the new file is already in place.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// Returns the bytes unchanged; an empty file gives an empty string, not an error. A folder opens
// but fails at the first read, so its error names the read step.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    UserFileAccess as_user(path);
    if (as_user.error()) return std::unexpected("open " + path.string() + ": " + *as_user.error());
    // Plain reads: a stream over a folder throws from deep inside the library.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sys_error(("open " + path.string()).c_str(), errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(sys_error(("read " + path.string()).c_str(), err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace tsr::platform
