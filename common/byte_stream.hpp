#pragma once
// Byte streams for the pipe code: a reader that gives what is there (0 bytes
// meaning the stream has ended) and a writer that puts out everything or
// fails. Pipes implement them in the platform layer; the memory forms here
// serve tests and benchmarks.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr {

class ByteReader {
  public:
    virtual ~ByteReader() = default;
    // Up to buf.size() bytes; 0 only at the end of the stream.
    virtual tsr::Result<std::size_t> read_some(std::span<char> buf) = 0;
};

class ByteWriter {
  public:
    virtual ~ByteWriter() = default;
    virtual tsr::Result<void> write_all(std::string_view bytes) = 0;
    virtual tsr::Result<void> flush() { return {}; }
};

// Reads `buf.size()` bytes. false (with no error) when the stream ends first.
tsr::Result<bool> read_exact(ByteReader& in, std::span<char> buf);

class MemoryReader final : public ByteReader {
  public:
    // `chunk` caps every read, to exercise short reads.
    explicit MemoryReader(std::string data, std::size_t chunk = static_cast<std::size_t>(-1))
        : data_(std::move(data)), chunk_(chunk) {}
    tsr::Result<std::size_t> read_some(std::span<char> buf) override {
        std::size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }
    std::size_t position() const { return pos_; }
    // Starts again from the beginning (benchmarks reuse one reader).
    void rewind() { pos_ = 0; }

  private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t chunk_;
};

class MemoryWriter final : public ByteWriter {
  public:
    tsr::Result<void> write_all(std::string_view bytes) override {
        data.append(bytes);
        return {};
    }
    std::string data;
};

}  // namespace tsr
