/*
 * Takes one picture of the bottom-left corner of the full-screen game and returns it as WebP
 * bytes. The capture finds the window, works out the region, compares sizes, grabs, finds the
 * window again and only then encodes. The first step to fail ends it with a fixed message for the
 * user.
 */
#include "client/screenshot_capture.hpp"
#include "common/result.hpp"

#include <webp/encode.h>

#include <algorithm>

namespace tsr {

namespace {

// Folds only A to Z, so the result doesn't depend on the locale and other bytes must match
// exactly.
bool same_name_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// libwebp's memory writer, freed on every way out.
struct WebpOutput {
    // Both structs start zeroed, so the destructor can free them even when the picture's own setup
    // fails.
    WebPPicture picture{};
    WebPMemoryWriter writer{};
    WebpOutput() { WebPMemoryWriterInit(&writer); }
    ~WebpOutput() {
        WebPPictureFree(&picture);
        WebPMemoryWriterClear(&writer);
    }
};

}  // namespace

tsr::Result<GameWindow> find_game_window(platform::GameWindows& windows) {
    auto window = windows.foreground_window();
    if (!window || windows.is_minimised(*window) || !windows.is_visible(*window)) return fail_text(kCaptureNoGameInFront);
    auto image = windows.image_name(*window);
    if (!image) return fail_text(kCaptureUnknownWindow);
    // Only the last part of the path is compared, so the install folder doesn't matter.
    if (!same_name_ignoring_ascii_case(platform::last_path_part(*image), kGameExecutable))
        return fail_text(kCaptureNotTheGame);
    auto client = windows.client_size(*window);
    if (!client || client->width < 0 || client->height < 0) return fail_text(kCaptureSizeUnreadable);
    auto frame = windows.window_rect(*window);
    if (!frame) return fail_text(kCapturePositionUnreadable);
    auto monitor = windows.monitor_rect(*window);
    // The frame must match the monitor in position and size, and the client area must fill the
    // frame. A client of 1920 x 1050 in a 1920 x 1080 frame is refused, as a title bar takes the
    // rest.
    if (!monitor || *frame != *monitor || client->width != frame->width() || client->height != frame->height())
        return fail_text(kCaptureNotFullScreen);
    return GameWindow{*window, std::uint32_t(client->width), std::uint32_t(client->height)};
}

tsr::Result<ChatRegion> chat_region(std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0) return fail_text(kCaptureSizeInvalid);
    // Three tenths of the height, rounded up by adding 9: for 1081, (3243 + 9) / 10 = 325. The
    // 64-bit product can't overflow.
    const std::uint32_t height = std::uint32_t((std::uint64_t(h) * 3 + 9) / 10);
    // Half the height rounded up, 541 for 1081, but no wider than the window.
    const std::uint32_t width = std::min(w, h - h / 2);
    if (width > kMaxChatRegionSide || height > kMaxChatRegionSide ||
        std::uint64_t(width) * height > kMaxChatRegionArea)
        return fail_text(kCaptureTooLarge);
    // For any height of at least 1 the region is no taller than the window, so this subtraction
    // can't wrap.
    return ChatRegion{0, h - height, width, height};
}

tsr::Result<std::string> libwebp_encode(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                       std::uint32_t height) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) return fail_text(kCaptureEncodeFailed);
    config.lossless = 0;
    config.quality = 90;
    config.method = 4;
    WebpOutput out;
    if (!WebPPictureInit(&out.picture)) return fail_text(kCaptureEncodeFailed);
    // Must be set before the import, which fills the ARGB or the YUV planes depending on this
    // flag.
    out.picture.use_argb = 1;
    out.picture.width = int(width);
    out.picture.height = int(height);
    // The last argument is the length of a row in bytes; rows follow each other without padding.
    if (!WebPPictureImportRGB(&out.picture, rgb.data(), int(width * 3))) return fail_text(kCaptureEncodeFailed);
    if (!WebPValidateConfig(&config)) return fail_text(kCaptureEncodeFailed);
    out.picture.writer = WebPMemoryWrite;
    out.picture.custom_ptr = &out.writer;
    if (!WebPEncode(&config, &out.picture)) return fail_text(kCaptureEncodeFailed);
    // The bytes are copied here because the writer's buffer is freed when `out` goes out of scope.
    return std::string(reinterpret_cast<const char*>(out.writer.mem), out.writer.size);
}

tsr::Result<std::string> encode_screenshot_webp(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                               std::uint32_t height, const WebpEncoder& encoder) {
    // The length must match exactly, as the encoder reads by width and height alone: 4 x 3 pixels
    // need 36 bytes.
    if (width == 0 || height == 0 || rgb.size() != std::uint64_t(width) * height * 3) return fail_text(kCaptureDataInvalid);
    auto encoded = encoder ? encoder(rgb, width, height) : libwebp_encode(rgb, width, height);
    // The encoder's own error text is dropped in favour of the one fixed message.
    if (!encoded) return fail_text(kCaptureEncodeFailed);
    if (encoded->size() > kMaxScreenshotWebpBytes) return fail_text(kCaptureTooLarge);
    return encoded;
}

tsr::Result<std::string> capture_chat_region(platform::GameWindows& windows,
                                                            const WebpEncoder& encoder) {
    auto game = TSR_TRY(find_game_window(windows));
    auto region = TSR_TRY(chat_region(game.client_width, game.client_height));
    const platform::PixelSize client{std::int32_t(game.client_width), std::int32_t(game.client_height)};

    // What a capture of the window would be must still be the tested size.
    auto item = windows.capture_size(game.window);
    if (!item) return fail_text(kCaptureFailed);
    if (*item != client) return fail_text(kCaptureSizeChanging);

    const platform::PixelRect area{std::int32_t(region.x), std::int32_t(region.y),
                                   std::int32_t(region.x + region.width), std::int32_t(region.y + region.height)};
    auto grabbed = windows.grab(game.window, area);
    if (!grabbed) return fail_text(kCaptureFailed);
    // The region was worked out for the earlier size, so in a resized window it may no longer be
    // the chat corner.
    if (grabbed->window_size != *item) return fail_text(kCaptureWindowChanged);
    // A window that now fails the checks returns that check's own message; one that passes but
    // differs in id or size is refused by the comparison below.
    auto again = TSR_TRY(find_game_window(windows));
    if (again != game) return fail_text(kCaptureWindowChanged);
    return encode_screenshot_webp(grabbed->rgb, region.width, region.height, encoder);
}

tsr::Result<std::string> capture_chat_region() {
    auto windows = platform::open_x11_game_windows();
    if (!windows) return fail_text(kCaptureInitFailed);
    return capture_chat_region(**windows);
}

}  // namespace tsr
