#pragma once
// What a test compares of a file a root program must leave alone: its
// owner, mode and bytes, for one name or every name in a folder.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/client_process.hpp"

namespace tsr::testing {

struct FileFacts {
    uid_t owner = 0;
    mode_t mode = 0;
    std::string bytes;
    bool operator==(const FileFacts&) const = default;
};

inline FileFacts facts_of(const std::filesystem::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return {};
    return {st.st_uid, st.st_mode, read_text(p)};
}

inline std::map<std::string, FileFacts> folder_facts(const std::filesystem::path& folder) {
    std::map<std::string, FileFacts> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        out[e.path().filename().string()] = facts_of(e.path());
    return out;
}

}  // namespace tsr::testing
