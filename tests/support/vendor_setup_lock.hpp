#pragma once
// The client will not run the cable vendor's program while one runs anywhere
// on the machine, and counts any such program as a set-up under way: tests
// that run it take this machine-wide lock, so one test's program never holds
// off another's install or uninstall.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tsr::testing {

inline constexpr const char* kVendorSetupLock = "/tmp/tsr-vendor-cable-setup.lock";

class VendorSetupLock {
  public:
    VendorSetupLock() : fd_(::open(kVendorSetupLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) {
            ::fchmod(fd_, 0666);
            while (::flock(fd_, LOCK_EX) != 0) {
            }
        }
    }
    ~VendorSetupLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    VendorSetupLock(const VendorSetupLock&) = delete;
    VendorSetupLock& operator=(const VendorSetupLock&) = delete;

  private:
    int fd_;
};

}  // namespace tsr::testing
