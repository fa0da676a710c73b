#pragma once
// Replacing a file the programs own: the new content goes to a file beside the
// target (the target's extension replaced by `temp_extension`), is flushed to
// disk and then renamed over the target, so a reader sees the old or the new
// file whole, never a part.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr::platform {

std::filesystem::path atomic_temp_path(const std::filesystem::path& target,
                                       std::string_view temp_extension = "json.tmp");

// Creates missing parent folders. The new file gets `mode` exactly. On failure
// the temporary file is removed and the target is left as it was; the error's
// text names the step, the file and the system error (for the log), and its
// user text says the system error in the player's words. Done through the
// file layer (files.hpp): in the user's places with the user's rights,
// following no link.
tsr::Result<void, Error> replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                                                 std::string_view temp_extension = "json.tmp", mode_t mode = 0644);

// The same with the temporary file named `temp_name` beside the target.
tsr::Result<void, Error> replace_file_through(const std::filesystem::path& target, const std::string& temp_name,
                                              std::string_view content, mode_t mode = 0644);

// The same with the content written by `write` to the new file, for content
// too large to hold whole; its failure is returned as it says it.
using FileWriter = std::function<tsr::Result<void, Error>(int fd)>;
tsr::Result<void, Error> replace_file_written(const std::filesystem::path& target, const std::string& temp_name,
                                              mode_t mode, const FileWriter& write);

// A regular file of at most `max_bytes` (see files.hpp).
tsr::Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace tsr::platform
