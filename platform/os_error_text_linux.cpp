/*
 * Turns errno values and audio HRESULTs into Chinese sentences by scanning two constant tables
 * from the top. A code without a row falls back to a numbered sentence for errno and to one fixed
 * sentence for an HRESULT. The same tables are handed out as spans, so a new row reaches the
 * lookups and the spans' readers together.
 */
#include "platform/os_error_text.hpp"

#include <cerrno>

namespace tsr::platform {

namespace {

// The first matching row wins. On Linux EWOULDBLOCK equals EAGAIN, so a row for it placed after
// EAGAIN's would never be reached.
constexpr OsErrorSentence kSentences[] = {
    {EACCES, "没有权限访问这个文件或文件夹"},
    {EPERM, "系统不允许这项操作，可能是权限不足或文件被锁定"},
    {ENOSPC, "磁盘空间不足"},
    {EDQUOT, "磁盘配额已用完"},
    {EROFS, "磁盘是只读的，不能写入"},
    {ENOENT, "找不到这个文件或文件夹"},
    {ENOTDIR, "路径中有一项不是文件夹"},
    {EISDIR, "这里是一个文件夹，不是文件"},
    {EEXIST, "同名的文件或文件夹已经存在"},
    {ENOTEMPTY, "文件夹不是空的"},
    {EBUSY, "文件正被其他程序使用"},
    {ETXTBSY, "文件正被其他程序使用"},
    {ENAMETOOLONG, "文件名或路径太长"},
    {ELOOP, "路径中有符号链接，已拒绝访问"},
    {EIO, "磁盘读写出错"},
    {EFBIG, "文件太大"},
    {EMFILE, "打开的文件太多"},
    {ENFILE, "打开的文件太多"},
    {ENOMEM, "内存不足"},
    {EXDEV, "不能跨磁盘移动文件"},
    {ENXIO, "这个设备或文件不可用"},
    {ENODEV, "这个设备不可用"},
    {EAGAIN, "系统资源暂时不足，请稍后重试"},
    {EINVAL, "参数无效"},
    {ENOEXEC, "这个文件不是能运行的程序"},
    {ESRCH, "找不到这个进程"},
    {EPIPE, "连接已断开"},
    {ECONNRESET, "连接被对方断开"},
    {ECONNREFUSED, "连接被拒绝"},
    {ETIMEDOUT, "连接超时"},
};

constexpr HresultSentence kHresults[] = {
    {0x88890010, "声音服务已停止"},            // AUDCLNT_E_SERVICE_NOT_RUNNING
    {0x88890004, "设备已断开或被移除"},        // AUDCLNT_E_DEVICE_INVALIDATED
    {0x80070490, "找不到这个设备"},            // E_NOTFOUND
    {0x80070005, "没有权限使用这个设备"},      // E_ACCESSDENIED
    {0x8889000A, "设备正被其他程序独占"},      // AUDCLNT_E_DEVICE_IN_USE
    {0x88890008, "设备不支持这种声音格式"},    // AUDCLNT_E_UNSUPPORTED_FORMAT
};

constexpr std::string_view kHresultOther = "设备出错";

}  // namespace

// The span points into a table with static storage, so it stays valid for the whole run.
std::span<const OsErrorSentence> os_error_sentences() { return kSentences; }
std::span<const HresultSentence> hresult_sentences() { return kHresults; }
std::string_view hresult_other_sentence() { return kHresultOther; }

std::string os_error_sentence(int code) {
    for (const auto& [c, sentence] : kSentences)
        if (c == code) return std::string(sentence);
    return "系统错误 " + std::to_string(code);
}

// Meant for failures: even 0, which is S_OK, gets the fallback sentence.
std::string hresult_sentence(std::uint32_t hr) {
    for (const auto& [h, sentence] : kHresults)
        if (h == hr) return std::string(sentence);
    return std::string(kHresultOther);
}

// An errno without a row shows its number twice: 123 gives "系统错误 123 (os error 123)".
std::string os_error_text(int code) { return os_error_sentence(code) + " (os error " + std::to_string(code) + ")"; }

}  // namespace tsr::platform
