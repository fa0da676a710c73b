#pragma once
// Everything a pipe sink writes, read nonstop on a thread of its own: a pipe
// sink that keeps the clock's pace plays (and feeds its monitor) in real
// time only while its FIFO is read.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tsr::testing {

class FifoReader {
  public:
    explicit FifoReader(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        thread_ = std::thread([this] {
            std::uint8_t buf[8192];
            while (!stop_) {
                ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard lock(mu_);
                    bytes_.insert(bytes_.end(), buf, buf + n);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        });
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;
    ~FifoReader() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    std::vector<std::uint8_t> bytes() {
        std::lock_guard lock(mu_);
        return bytes_;
    }

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::uint8_t> bytes_;
    std::thread thread_;
};

}  // namespace tsr::testing
