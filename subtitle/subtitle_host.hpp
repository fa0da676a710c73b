#pragma once
// The renderer program's body: the Initialize handshake, the reader thread on
// standard input, the writer thread on standard output, and the render thread
// on the main thread between them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/byte_stream.hpp"
#include "common/subtitle_protocol.hpp"
#include "subtitle/render_thread.hpp"
#include "subtitle/request_dispatch.hpp"

namespace tsr {

inline constexpr std::string_view kInitUnreadableMessage = "无法读取字幕初始化参数。";
inline constexpr std::string_view kInitMissingMessage = "字幕初始化参数缺失。";
inline constexpr std::string_view kInitInvalidMessage = "字幕初始化参数无效。";
inline constexpr std::string_view kVersionMismatchMessage = "字幕组件版本不一致，请重新安装客户端。";
inline constexpr std::string_view kInitTimeoutMessage = "字幕初始化超时。";
inline constexpr std::string_view kInvalidMessageMessage = "字幕通信消息无效。";

struct SubtitleHostOptions {
    std::chrono::milliseconds startup_wait{8000};
    std::chrono::milliseconds reply_wait = kRenderReplyWait;
    // Called by the writer thread when a frame cannot be written; the writer
    // then stops. Unset: the process ends at once with exit code 1.
    std::function<void()> on_write_failure;
};

// Runs until the render thread has ended and the writer has put out the last
// event. The result decides the exit code: 0 on success, 1 on an error.
SubtitleResult run_subtitle_host(std::shared_ptr<ByteReader> input, std::shared_ptr<ByteWriter> output,
                                 RenderThread& render, const SubtitleHostOptions& options = {});

// The caption height when no fixed height is set: the full height with both
// lanes, three quarters of it (at least 70) with one.
std::uint32_t effective_overlay_height(const RenderSettings& settings);

}  // namespace tsr
