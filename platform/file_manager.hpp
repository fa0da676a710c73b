#pragma once
// The desktop's file manager, asked to open a folder with a file selected
// (Explorer's "open folder and select items"): the org.freedesktop.FileManager1
// service on the session bus.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tsr::platform {

class FileManager {
  public:
    virtual ~FileManager() = default;
    // ShowItems(uris, ""): a failure, or no reply within `limit`, is an error
    // text.
    virtual tsr::Result<void> show_items(const std::vector<std::string>& uris,
                                                        std::chrono::milliseconds limit) = 0;
};

// The session bus's file manager.
FileManager& system_file_manager();

// "file://" and the absolute path, percent-encoded as file managers expect.
tsr::Result<std::string> file_uri(const std::filesystem::path& path);

}  // namespace tsr::platform
