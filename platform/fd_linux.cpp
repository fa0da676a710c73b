/*
 * Wraps the system calls on descriptors so that interrupted calls are repeated, short transfers
 * are continued and failures come back as error values. read_to_end and read_file_tail are built
 * on read_some, and copy_file_part falls back on write_all. File positions differ between them:
 * read_exact_at and copy_file_part leave the source's position alone, while read_file_tail moves
 * it.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>


namespace tsr::platform {

// Must not be given the descriptor already held, which would be closed and then kept.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

SysResult<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    // The flag is set as the pipe is made, so a child started by another thread in between cannot
    // inherit the ends.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error("pipe2"));
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

SysResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error("write"));
        }
        // A write may take only part: of 10 bytes with 4 written, the next round sends the last 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

SysResult<std::size_t> read_some(int fd, std::span<char> buf) {
    // An empty buffer also yields zero, so callers that take zero for the end must pass room for
    // at least one byte.
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error("read"));
    }
}

SysResult<std::string> read_to_end(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        std::size_t n = TSR_TRY(read_some(fd, buf));
        if (n == 0) return out;
        out.append(buf, n);
    }
}

SysResult<std::string> read_file_tail(int fd, std::uint64_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error("fstat"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // With 10 bytes in the file and a limit of 4, reading starts at 6; with 3 bytes it starts at
    // 0, and the subtraction never wraps.
    const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(last_error("lseek"));
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        std::size_t n = TSR_TRY(read_some(fd, std::span<char>(bytes.data() + got, bytes.size() - got)));
        // The file may have shrunk since fstat; the result is then cut to what was read. Bytes
        // added since are not read.
        if (n == 0) break;
        got += n;
    }
    bytes.resize(got);
    return bytes;
}

namespace {

SystemError ended_early(const char* call) { return SystemError{call, EIO, "the file ends before the bytes asked for"}; }

}  // namespace

SysResult<void> read_exact_at(int fd, std::span<char> buf, std::uint64_t offset) {
    while (!buf.empty()) {
        // pread takes its own offset, which is what leaves the file position untouched.
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error("pread"));
        if (n == 0) return std::unexpected(ended_early("pread"));
        buf = buf.subspan(static_cast<std::size_t>(n));
        // Buffer and offset move together: after 6 of 10 bytes at 100, the next read wants 4 at
        // 106.
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

SysResult<void> copy_file_part(int from, std::uint64_t offset, std::uint64_t length, int to) {
    // copy_file_range advances this offset itself, so the fallback below can continue from
    // wherever the kernel stopped.
    loff_t at = static_cast<loff_t>(offset);
    bool in_kernel = true;
    while (length > 0) {
        if (in_kernel) {
            ssize_t n = ::copy_file_range(from, &at, to, nullptr, length, 0);
            if (n < 0 && errno == EINTR) continue;
            // Between file systems of two kinds (a memory file) the kernel
            // refuses: the bytes then pass through here.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
                // The refused call copied nothing, so the offset and the remaining length still
                // hold.
                in_kernel = false;
                continue;
            }
            if (n < 0) return std::unexpected(last_error("copy_file_range"));
            if (n == 0) return std::unexpected(ended_early("copy_file_range"));
            length -= static_cast<std::uint64_t>(n);
            continue;
        }
        char buf[1 << 16];
        // Never reads past the part asked for: 70000 bytes go as 65536 and then 4464 when the
        // reads are full.
        ssize_t n = ::pread(from, buf, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof buf)), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error("pread"));
        if (n == 0) return std::unexpected(ended_early("pread"));
        TSR_TRY(write_all(to, std::string_view(buf, static_cast<std::size_t>(n))));
        // Unlike copy_file_range, pread does not move the offset.
        at += n;
        length -= static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace tsr::platform
