#pragma once
// For tests: the log the fake renderer (client/testing/fake_renderer) keeps
// where TSR_FAKE_RENDERER_LOG points.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tsr::testing_support {

// The requests it was sent, one a line, without its "pid N" lines.
inline std::vector<std::string> fake_renderer_requests(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("pid ")) lines.push_back(line);
    return lines;
}

}  // namespace tsr::testing_support
