/*
 * Tests the chat region's arithmetic, the window checks, the changes around a grab and the WebP
 * encoding, with fake windows in place of a display. The unchanged fake is a full-screen 1920 x
 * 1080 game that passes, so each refusal case alters it and expects one exact message. The
 * encoding test decodes the real libwebp output, while the size-limit test swaps in encoders of
 * its own.
 */
#include "client/screenshot_capture.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cstdlib>

#include "common/result.hpp"
#include "platform/game_window_fake.hpp"

namespace tsr {
namespace {

using platform::FakeGameWindow;
using platform::FakeGameWindows;

TEST(ChatRegion, BottomLeftCornerOfTheClientArea) {
    struct Case {
        std::uint32_t w, h;
        ChatRegion region;
    };
    // Expected values follow from the height. For 768 the region is (2304 + 9) / 10 = 231 high,
    // starts at 768 - 231 = 537 and is 384 wide. At 400 x 1000 the half height of 500 is cut to
    // the window's 400. At 6000 x 5163 the area is 2582 x 1549 = 3,999,518, just under the limit.
    const Case cases[] = {
        {1920, 1080, {0, 756, 540, 324}},   {2560, 1440, {0, 1008, 720, 432}}, {3840, 2160, {0, 1512, 1080, 648}},
        {1366, 768, {0, 537, 384, 231}},    {1920, 1081, {0, 756, 541, 325}},  {400, 1000, {0, 700, 400, 300}},
        {6000, 5163, {0, 3614, 2582, 1549}}, {1, 1, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        auto r = chat_region(c.w, c.h);
        ASSERT_TRUE(r) << c.w << "x" << c.h << ": " << r.error();
        EXPECT_EQ(*r, c.region) << c.w << "x" << c.h;
    }
    struct Refused {
        std::uint32_t w, h;
        std::string_view text;
    };
    // One more row than the last accepted height gives 2582 x 1550 = 4,002,100 pixels. A height of
    // 13654 gives a region 4097 high, one past the side limit.
    const Refused refused[] = {
        {6000, 5164, kCaptureTooLarge},  // 2582 x 1550 is past 4,000,000 pixels
        {9000, 13654, kCaptureTooLarge},  // a side past 4096
        {0, 1080, kCaptureSizeInvalid},
        {1920, 0, kCaptureSizeInvalid},
    };
    for (const auto& c : refused) {
        auto r = chat_region(c.w, c.h);
        ASSERT_FALSE(r) << c.w << "x" << c.h;
        EXPECT_EQ(r.error(), c.text);
    }
}

// A change to the game's window and the refusal it brings.
struct WindowCase {
    const char* name;
    // Applied to a fake that would otherwise pass, so the refusal comes from this change.
    std::function<void(FakeGameWindow&)> change;
    std::string_view text;
};

// The capture after the case's change is refused with its text; `grabs`
// gets how many grabs the refusal took.
void expect_refused(const WindowCase& c, int* grabs = nullptr) {
    // A fresh fake for each case, so no change carries over to the next.
    FakeGameWindows windows;
    c.change(windows.window());
    auto r = capture_chat_region(windows);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
    if (grabs) *grabs = static_cast<int>(windows.grabs());
}

TEST(GameWindowTest, RefusesAnythingButTheFullScreenGame) {
    // The cases follow the order of the checks in find_game_window. The backup copy shows that the
    // whole file name must match, not just its beginning.
    const WindowCase cases[] = {
        {"no window in front", [](auto& w) { w.foreground.reset(); }, kCaptureNoGameInFront},
        {"minimised", [](auto& w) { w.minimised = true; }, kCaptureNoGameInFront},
        {"not viewable", [](auto& w) { w.visible = false; }, kCaptureNoGameInFront},
        {"process unreadable", [](auto& w) { w.image = std::unexpected(std::string("gone")); }, kCaptureUnknownWindow},
        {"another program", [](auto& w) { w.image = std::string("firefox-esr"); }, kCaptureNotTheGame},
        {"a backup copy", [](auto& w) { w.image = std::string("VALORANT-Win64-Shipping.exe.bak"); }, kCaptureNotTheGame},
        {"client unreadable", [](auto& w) { w.client = std::unexpected(std::string("x")); }, kCaptureSizeUnreadable},
        {"frame unreadable", [](auto& w) { w.frame = std::unexpected(std::string("x")); }, kCapturePositionUnreadable},
        {"monitor unreadable", [](auto& w) { w.monitor = std::unexpected(std::string("x")); }, kCaptureNotFullScreen},
        {"one pixel narrower",
         [](auto& w) {
             // Client and frame agree here, so only the comparison with the monitor can refuse it.
             // The next case shrinks the client alone, and the last moves the frame without
             // changing its size.
             w.client = platform::PixelSize{1919, 1080};
             w.frame = platform::PixelRect{0, 0, 1919, 1080};
         },
         kCaptureNotFullScreen},
        {"maximised with a title bar",
         [](auto& w) { w.client = platform::PixelSize{1920, 1050}; },
         kCaptureNotFullScreen},
        {"full size on the wrong monitor",
         [](auto& w) { w.frame = platform::PixelRect{1920, 0, 3840, 1080}; },
         kCaptureNotFullScreen},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that a case which stops early in expect_refused can't pass as zero
        // grabs.
        int grabs = -1;
        expect_refused(c, &grabs);
        // These refusals must come before any pixels are read.
        EXPECT_EQ(grabs, 0) << c.name;
    }

    FakeGameWindows second_monitor;
    // The letter case differs from kGameExecutable on purpose; the name must still match.
    second_monitor.window().image = std::string("valorant-win64-shipping.EXE");
    second_monitor.window().client = platform::PixelSize{2560, 1440};
    // A monitor away from the origin, with a negative top: 4480 - 1920 = 2560 wide and 1240 + 200
    // = 1440 high. Full screen means filling the window's own monitor, wherever it lies.
    second_monitor.window().frame = second_monitor.window().monitor = platform::PixelRect{1920, -200, 4480, 1240};
    auto found = find_game_window(second_monitor);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (GameWindow{1, 2560, 1440}));
}

TEST(GameWindowTest, ChangesAroundTheGrabAreRefused) {
    // The first two cases fail before the grab, the next two on the grab's result, and the rest in
    // the second window check.
    const WindowCase cases[] = {
        {"size changing before the grab", [](auto& w) { w.capture = platform::PixelSize{1280, 720}; },
         kCaptureSizeChanging},
        {"capture size unreadable", [](auto& w) { w.capture = std::unexpected(std::string("x")); }, kCaptureFailed},
        {"grab failed", [](auto& w) { w.grab_error = "BadMatch"; }, kCaptureFailed},
        {"resized during the grab", [](auto& w) { w.grabbed_size = platform::PixelSize{1280, 720}; },
         kCaptureWindowChanged},
        {"resolution changed after the grab",
         [](auto& w) {
             // The changed window again fills its monitor, so the second check passes and only the
             // comparison with the first result refuses it.
             w.after_grab = [](FakeGameWindow& after) {
                 after.client = platform::PixelSize{2560, 1440};
                 after.frame = after.monitor = platform::PixelRect{0, 0, 2560, 1440};
             };
         },
         kCaptureWindowChanged},
        {"another window in front after the grab",
         [](auto& w) { w.after_grab = [](FakeGameWindow& after) { after.foreground = 7; }; }, kCaptureWindowChanged},
        {"minimised after the grab",
         [](auto& w) { w.after_grab = [](FakeGameWindow& after) { after.minimised = true; }; }, kCaptureNoGameInFront},
    };
    for (const auto& c : cases) expect_refused(c);
}

TEST(ScreenshotWebp, EncodesTheChatCornerOfTheWindow) {
    FakeGameWindows windows;
    // Quadrants of the chat corner (540 x 324 at y 756) in four colours.
    windows.window().pixel = [](std::int32_t x, std::int32_t y) -> std::array<std::uint8_t, 3> {
        // White marks the rows above the region, so a grab placed too high would show up in the
        // probes.
        if (y < 756) return {255, 255, 255};
        // The corner is split in the middle: 540 / 2 = 270 across, and 324 / 2 = 162 below its top
        // at 756.
        const bool right = x >= 270, low = y >= 756 + 162;
        return {std::uint8_t(right ? 220 : 20), std::uint8_t(low ? 200 : 40), 90};
    };
    auto webp = capture_chat_region(windows);
    ASSERT_TRUE(webp) << webp.error();
    int w = 0, h = 0;
    // libwebp allocates the decoded pixels, so they are released with WebPFree below.
    std::uint8_t* rgb = WebPDecodeRGB(reinterpret_cast<const std::uint8_t*>(webp->data()), webp->size(), &w, &h);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(w, 540);
    EXPECT_EQ(h, 324);
    struct Probe {
        int x, y;
        int r, g;
    };
    // One probe well inside each quadrant, away from the edges where lossy coding mixes colours.
    for (auto p : {Probe{60, 40, 20, 40}, Probe{480, 40, 220, 40}, Probe{60, 300, 20, 200}, Probe{480, 300, 220, 200}}) {
        // Three bytes a pixel and 540 pixels a row, without padding.
        const std::uint8_t* px = rgb + (std::size_t(p.y) * 540 + p.x) * 3;
        // Lossy coding shifts colours slightly, hence a tolerance instead of equality.
        EXPECT_NEAR(px[0], p.r, 6) << p.x << "," << p.y;
        EXPECT_NEAR(px[1], p.g, 6) << p.x << "," << p.y;
        EXPECT_NEAR(px[2], 90, 6) << p.x << "," << p.y;
    }
    WebPFree(rgb);
}

TEST(ScreenshotWebp, SizeLimitAndInputChecks) {
    const std::vector<std::uint8_t> rgb(4 * 3 * 3, 0);
    // An encoder that ignores the pixels and returns n bytes, so the limit can be met exactly.
    auto of_size = [](std::size_t n) {
        return WebpEncoder([n](std::span<const std::uint8_t>, std::uint32_t, std::uint32_t) {
            return tsr::Result<std::string>(std::string(n, 'w'));
        });
    };
    // Exactly the limit is accepted; one byte more is refused.
    auto at_limit = encode_screenshot_webp(rgb, 4, 3, of_size(kMaxScreenshotWebpBytes));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->size(), 2'097'152u);
    auto over = encode_screenshot_webp(rgb, 4, 3, of_size(kMaxScreenshotWebpBytes + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), kCaptureTooLarge);

    const WebpEncoder broken = [](std::span<const std::uint8_t>, std::uint32_t, std::uint32_t) {
        return tsr::Result<std::string>(std::unexpected(std::string("out of memory")));
    };
    // The caller sees the fixed message, not the encoder's "out of memory".
    EXPECT_EQ(encode_screenshot_webp(rgb, 4, 3, broken).error(), kCaptureEncodeFailed);
    EXPECT_EQ(encode_screenshot_webp(rgb, 0, 3).error(), kCaptureDataInvalid);
    EXPECT_EQ(encode_screenshot_webp(rgb, 4, 0).error(), kCaptureDataInvalid);
    // 35 bytes where 4 x 3 pixels need 36.
    EXPECT_EQ(encode_screenshot_webp(std::span(rgb).first(rgb.size() - 1), 4, 3).error(), kCaptureDataInvalid);
}

}  // namespace
}  // namespace tsr
