#pragma once
// What the player reads of an operating-system error. Windows words its
// system messages in the user's language; the C library here says them in
// English, so the common errors get a Chinese sentence of ours, and the
// system's own text stays for the log.
#include <string>

namespace tsr::platform {

// "磁盘空间不足" for ENOSPC; an error without a sentence of its own is
// named by its number ("系统错误 123").
std::string os_error_sentence(int code);

// The sentence followed by " (os error N)", the form the installer's
// messages end with.
std::string os_error_text(int code);

}  // namespace tsr::platform
