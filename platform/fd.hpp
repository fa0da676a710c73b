#pragma once
// File descriptors owned by a move-only value that closes them, and the
// calls the project makes on them, each returning a typed system error.
// Opening files is the file layer's (files.hpp).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/system_error.hpp"

namespace tsr::platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Both ends close-on-exec: {read end, write end}.
SysResult<std::pair<UniqueFd, UniqueFd>> make_pipe();

// Retries interrupted and short writes.
SysResult<void> write_all(int fd, std::string_view bytes);
// Zero at the end of the input. Retries interrupted reads.
SysResult<std::size_t> read_some(int fd, std::span<char> buf);
// Everything up to the end of the input.
SysResult<std::string> read_to_end(int fd);
// The last `max_bytes` bytes of a regular file (all of it when smaller).
SysResult<std::string> read_file_tail(int fd, std::uint64_t max_bytes);

// Exactly `buf.size()` bytes of a file from `offset`, the file position left
// as it was; EIO when the file ends first. Retries interrupted and short reads.
SysResult<void> read_exact_at(int fd, std::span<char> buf, std::uint64_t offset);
// `length` bytes of the file in `from`, starting at `offset`, written at the
// current position of `to` (inside the kernel where both file systems allow
// it); EIO when `from` ends first.
SysResult<void> copy_file_part(int from, std::uint64_t offset, std::uint64_t length, int to);

}  // namespace tsr::platform
