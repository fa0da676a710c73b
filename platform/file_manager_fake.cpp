/*
 * Stands in for the desktop's file manager by storing each request under a mutex, so that a test
 * may read the calls while other threads make them.
 */
#include "common/result.hpp"
#include "platform/file_manager_fake.hpp"

#include <pthread.h>

namespace tsr::platform {

tsr::Result<void> RecordingFileManager::show_items(const std::vector<std::string>& uris,
                                                                  std::chrono::milliseconds) {
    // Linux limits thread names to 16 bytes, the ending zero included.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard lock(mu_);
    // Recorded before the failure is decided, so refused requests are listed too.
    calls_.push_back(Call{uris, name});
    if (!failure_.empty()) return std::unexpected(failure_);
    return {};
}

void RecordingFileManager::fail_with(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
}

std::vector<RecordingFileManager::Call> RecordingFileManager::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

}  // namespace tsr::platform
