/*
 * Implements the byte stream interfaces directly on read and write, without a buffer of their own,
 * turning errno into text on failure.
 */
#include "common/result.hpp"
#include "platform/fd_stream.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace tsr::platform {

tsr::Result<std::size_t> FdReader::read_some(std::span<char> buf) {
    while (true) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        // Short reads are handed on as they are; zero means the end of the input.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
    }
}

tsr::Result<void> FdWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        // Drops what was accepted, so a short write continues with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace tsr::platform
