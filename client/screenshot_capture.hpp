#pragma once
// One picture of the game's text-chat corner for chat translation: the game
// must be the full-screen window in front; the bottom-left region of its
// client area is grabbed once and encoded as a lossy WebP image.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/game_window.hpp"

namespace tsr {

inline constexpr std::string_view kGameExecutable = "VALORANT-Win64-Shipping.exe";
inline constexpr std::size_t kMaxScreenshotWebpBytes = 2'097'152;
inline constexpr std::uint32_t kMaxChatRegionSide = 4096;
inline constexpr std::uint64_t kMaxChatRegionArea = 4'000'000;

inline constexpr std::string_view kCaptureNoGameInFront = "请切回全屏显示的游戏后再翻译。";
inline constexpr std::string_view kCaptureUnknownWindow = "无法确认游戏窗口。";
inline constexpr std::string_view kCaptureNotTheGame = "请切回游戏后再使用聊天翻译。";
inline constexpr std::string_view kCaptureSizeUnreadable = "读取游戏尺寸失败。";
inline constexpr std::string_view kCapturePositionUnreadable = "读取游戏位置失败。";
inline constexpr std::string_view kCaptureNotFullScreen = "请将游戏设为全屏或全屏窗口化后再翻译。";
inline constexpr std::string_view kCaptureInitFailed = "初始化截图失败。";
inline constexpr std::string_view kCaptureSizeInvalid = "游戏画面尺寸无效。";
inline constexpr std::string_view kCaptureTooLarge = "截图数据过大。";
inline constexpr std::string_view kCaptureFailed = "截图采集失败，请确认游戏窗口可用。";
inline constexpr std::string_view kCaptureSizeChanging = "游戏画面尺寸正在变化，请重试。";
inline constexpr std::string_view kCaptureWindowChanged = "游戏窗口已变化，请重新截图。";
inline constexpr std::string_view kCaptureDataInvalid = "截图数据无效。";
inline constexpr std::string_view kCaptureEncodeFailed = "截图编码失败。";

struct GameWindow {
    platform::GameWindowId window = 0;
    std::uint32_t client_width = 0;
    std::uint32_t client_height = 0;
    bool operator==(const GameWindow&) const = default;
};

struct ChatRegion {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ChatRegion&) const = default;
};

// The window in front, if it is the game filling its monitor exactly.
tsr::Result<GameWindow> find_game_window(platform::GameWindows& windows);

// The chat corner of a client area, refused when empty or too large.
tsr::Result<ChatRegion> chat_region(std::uint32_t client_width, std::uint32_t client_height);

// Turns checked RGB rows into encoded bytes; failures are reported as
// `kCaptureEncodeFailed`.
using WebpEncoder =
    std::function<tsr::Result<std::string>(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                           std::uint32_t height)>;
// libwebp: lossy, quality 90, method 4, the default preset otherwise.
tsr::Result<std::string> libwebp_encode(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                       std::uint32_t height);

// Checks the input, encodes (libwebp when no encoder is given) and refuses an
// image above kMaxScreenshotWebpBytes.
tsr::Result<std::string> encode_screenshot_webp(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                               std::uint32_t height, const WebpEncoder& encoder = {});

// The whole capture; blocking. The window is tested again after the grab.
tsr::Result<std::string> capture_chat_region(platform::GameWindows& windows,
                                                            const WebpEncoder& encoder = {});

// The same on the X display, opened for this capture alone.
tsr::Result<std::string> capture_chat_region();

}  // namespace tsr
