#pragma once
// What the player reads of an operating-system error. Windows words its
// system messages in the user's language; the C library here says them in
// English, so the common errors get a Chinese sentence of ours, and the
// system's own text stays for the log.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// The tables behind the sentences above. The pages get a copy of them, so
// that a system's text kept in a file or handed over as it came (the C
// library's words, a layer's "… (0x88890010)") reads the same there.
struct OsErrorSentence {
    int code;
    std::string_view sentence;
};
struct HresultSentence {
    std::uint32_t hr;
    std::string_view sentence;
};
std::span<const OsErrorSentence> os_error_sentences();
std::span<const HresultSentence> hresult_sentences();
// The sentence of an HRESULT that has none of its own.
std::string_view hresult_other_sentence();

}  // namespace tsr::platform
