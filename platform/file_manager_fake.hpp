#pragma once
// A file manager that records what it was asked to show, and the name of the
// thread that asked, and answers as a test says.
#include <mutex>

#include "common/result.hpp"
#include "platform/file_manager.hpp"

namespace tsr::platform {

class RecordingFileManager : public FileManager {
  public:
    struct Call {
        std::vector<std::string> uris;
        std::string thread_name;
    };

    tsr::Result<void> show_items(const std::vector<std::string>& uris,
                                                std::chrono::milliseconds limit) override;

    // Every later call fails with this text (none: they succeed).
    void fail_with(std::string text);
    std::vector<Call> calls() const;

  private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::string failure_;
};

}  // namespace tsr::platform
