#pragma once
// Byte streams over file descriptors (the renderer's standard input and
// output, and the pipes to a child process). The descriptor is not owned.
// Interrupted calls are retried; errors carry the system's text.
#include "common/byte_stream.hpp"
#include "common/result.hpp"

namespace tsr::platform {

class FdReader final : public ByteReader {
  public:
    explicit FdReader(int fd) : fd_(fd) {}
    tsr::Result<std::size_t> read_some(std::span<char> buf) override;

  private:
    int fd_;
};

class FdWriter final : public ByteWriter {
  public:
    explicit FdWriter(int fd) : fd_(fd) {}
    // Goes straight to the descriptor, so there is nothing to flush.
    tsr::Result<void> write_all(std::string_view bytes) override;

  private:
    int fd_;
};

}  // namespace tsr::platform
