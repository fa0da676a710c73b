#pragma once
// The shell's clipboard and link commands: the client's own checks and texts
// over the desktop's clipboard and its "open" action.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr {

inline constexpr std::string_view kNothingToCopy = "没有可复制的译文。";
inline constexpr std::string_view kClipboardThreadFailed = "剪贴板线程失败：";
inline constexpr std::string_view kBadLink = "链接为空或格式不正确。";
inline constexpr std::string_view kOpenLinkFailed = "打开链接失败：";

// The text as it goes to the clipboard: trimmed of Unicode white space at both
// ends, every NUL removed; an error when nothing is left.
tsr::Result<std::string> clipboard_text(std::string_view text);

using ClipboardWriter = std::function<tsr::Result<void>(std::string_view)>;
tsr::Result<void> copy_text_to_clipboard(std::string_view text, const ClipboardWriter& write);

// Only "http://" and "https://" addresses, in lower case, are opened.
bool is_browser_address(std::string_view address);

using ShellOpener = std::function<tsr::Result<void>(std::string_view, std::string_view)>;
tsr::Result<void> open_url_in_browser(std::string_view address, const ShellOpener& open);

}  // namespace tsr
