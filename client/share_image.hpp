#pragma once
// Share cards (PNG) and share videos (MP4 or WebM) that the pages render:
// checked to be what they claim, saved under a free, safe name in the user's
// Downloads folder, and shown there in the file manager.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/file_manager.hpp"

namespace tsr {

class CommandDispatcher;

inline constexpr std::string_view kShareDefaultBaseName = "岚音桥-名片";
inline constexpr std::size_t kShareVideoMaxBytes = 83886080;
inline constexpr std::size_t kShareVideoBaseNameMaxBytes = 160;
inline constexpr int kShareVideoMaxNumber = 9999;
inline constexpr std::string_view kShareFolderThreadName = "share-image-folder";
inline constexpr std::chrono::milliseconds kShareFolderLimit{5000};

// What saving needs from outside: the Downloads folder and the file manager.
struct ShareTarget {
    std::function<std::optional<std::filesystem::path>()> downloads;
    platform::FileManager* file_manager = nullptr;
};
// The user's Downloads known folder and the session's file manager.
ShareTarget system_share_target();

// Removes \ / : * ? " < > | and the control characters U+0000..U+001F and
// U+007F..U+009F; everything else stays in order.
std::string strip_file_name_chars(std::string_view text);

// A share card's file name from the page's suggestion; always ends in .png
// (in any case).
std::string share_image_file_name(std::string_view suggested);
// A share video's file name from the page's suggestion and the extension
// ("mp4" or "webm"): the page's own extension dropped, at most 160 bytes of
// base name, "_" before a reserved device name.
std::string share_video_file_name(std::string_view suggested, std::string_view extension);

// An ISO base-media file whose ftyp box names a known brand.
bool is_share_mp4(std::span<const std::uint8_t> data);
// A file that begins with an EBML header whose one DocType is "webm".
bool is_share_webm(std::span<const std::uint8_t> data);

// Asks the file manager, from a thread of its own, to show the file selected
// in its folder; false when that could not be asked within the limit.
bool open_share_folder(const std::filesystem::path& file, platform::FileManager& manager);

// The saved file's full path ("/" separated), or the message for the page.
tsr::Result<std::string> save_share_image_file(const ShareTarget& target, std::string_view file_name,
                                                              std::span<const std::uint8_t> data);
tsr::Result<std::string> save_share_video_file(const ShareTarget& target, std::string_view file_name,
                                                              std::span<const std::uint8_t> data,
                                                              std::string_view format);

// save_share_image and save_share_video.
void register_share_commands(CommandDispatcher& dispatcher, ShareTarget target);

}  // namespace tsr
