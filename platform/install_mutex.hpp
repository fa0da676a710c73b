#pragma once
// The one machine-wide lock around virtual audio driver work. Windows names
// it a mutex that its owning thread may take again; here it is an flock on
// ProgramData/tessarin/locks/audio-install.lock with the owning thread and
// its count kept in the process, so a second thread of this process is as
// busy as another process is. Nobody waits for it.
#include <memory>
#include <string>
#include <variant>

namespace tsr::platform {

// A hold of the lock; dropping it releases that hold.
struct InstallMutexAttempt;
InstallMutexAttempt acquire_audio_install_mutex();

class InstallMutexHold {
  public:
    InstallMutexHold() = default;
    InstallMutexHold(const InstallMutexHold&) = delete;
    InstallMutexHold& operator=(const InstallMutexHold&) = delete;
    InstallMutexHold(InstallMutexHold&& o) noexcept : held_(o.held_) { o.held_ = false; }
    InstallMutexHold& operator=(InstallMutexHold&& o) noexcept;
    ~InstallMutexHold();

  private:
    friend InstallMutexAttempt acquire_audio_install_mutex();
    static InstallMutexHold make_held() {
        InstallMutexHold h;
        h.held_ = true;
        return h;
    }
    bool held_ = false;
};

struct InstallMutexBusy {};

// Acquired (the hold), busy, or the error text of the attempt.
struct InstallMutexAttempt {
    std::variant<InstallMutexHold, InstallMutexBusy, std::string> outcome;
    bool acquired() const { return std::holds_alternative<InstallMutexHold>(outcome); }
    bool busy() const { return std::holds_alternative<InstallMutexBusy>(outcome); }
    const std::string* error() const { return std::get_if<std::string>(&outcome); }
};

InstallMutexAttempt acquire_audio_install_mutex();

}  // namespace tsr::platform
