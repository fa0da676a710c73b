#pragma once
// What the player reads of an operating-system error. Windows words its
// system messages in the user's language; the C library here says them in
// English, so the common errors get a Chinese sentence of ours, and the
// system's own text stays for the log.
#include <cstdint>
#include <string>

namespace tsr::platform {

// "磁盘空间不足" for ENOSPC; an error without a sentence of its own is
// named by its number ("系统错误 123").
std::string os_error_sentence(int code);

// The sentence followed by " (os error N)", the form the installer's
// messages end with.
std::string os_error_text(int code);

// The same for the HRESULT of a failed audio call (the audio layer keeps
// Windows' numbers): "声音服务已停止" for the server's loss, "设备出错"
// for one without a sentence of its own.
std::string hresult_sentence(std::uint32_t hr);

}  // namespace tsr::platform
