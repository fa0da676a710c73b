// The chat capture on the test display: a program copied under the game's
// file name fills the screen and is named the active window, as a window
// manager would; the picture must be its bottom-left corner.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <webp/decode.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/screenshot_capture.hpp"
#include "platform/process.hpp"
// Last: Xlib's macros (None, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tsr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks capture_chat_region() against a window whose colour at any point can be computed from its
// position. The fixture opens its own X connection; start() launches a copy of the tile-painting
// helper, waits for the window id it prints and writes that id into the root window's
// active-window property, and only then does a test capture. One test decodes the WebP and
// compares tile centres; the other breaks one condition at a time and expects the error that
// belongs to it.
constexpr int kTile = 90;
// Must stay equal to the formula and tile size in game_window.cpp. Point (135, 765) lies in tile
// (1, 8): red 30 + 37 = 67, green 20 + 232 % 200 = 52, blue 160.
std::array<int, 3> tile_colour(int x, int y) { return {30 + (x / kTile) * 37 % 200, 20 + (y / kTile) * 29 % 200, 160}; }

struct Helper {
    platform::Child child;
    unsigned long window = 0;
};

class GameCaptureOnX11Display : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        d_ = XOpenDisplay(nullptr);
        ASSERT_NE(d_, nullptr);
        screen_ = {DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
        dir_ = fs::temp_directory_path() / ("tsr-game-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // TearDown also runs after SetUp skipped or could not open the display; dir_ is still
        // empty then.
        if (!d_) return;
        // The property belongs to the root window, not to this connection, so a later test could
        // still read the old window id.
        set_active(0);
        XCloseDisplay(d_);
        fs::remove_all(dir_);
    }

    // The helper copied under `name`, at `width` × `height`.
    Helper start(const std::string& name, int width, int height) {
        const char* build = std::getenv("TSR_BUILD_DIR");
        const fs::path program = dir_ / name;
        // The refusal test starts the game's name twice in the same folder, so an existing copy
        // has to be replaced.
        fs::copy_file(fs::path(build ? build : ".") / "tests/tsr-game-window", program,
                      fs::copy_options::overwrite_existing);
        platform::SpawnOptions o;
        o.argv = {program.string(), std::to_string(width), std::to_string(height)};
        o.out = platform::Stdio::pipe();
        auto child = platform::spawn(o);
        EXPECT_TRUE(child) << "helper did not start";
        // The helper prints its line only after its first full paint, so waiting here keeps a
        // capture from seeing an unpainted window.
        pollfd p{child->stdout_pipe().get(), POLLIN, 0};
        char buf[64] = {};
        EXPECT_EQ(::poll(&p, 1, 10000), 1) << "helper never got ready";
        // One byte is held back so the zeroed buffer stays terminated; strtoul then reads the id
        // and stops at the space before "ready".
        EXPECT_GT(::read(p.fd, buf, sizeof buf - 1), 0);
        Helper h{std::move(*child), std::strtoul(buf, nullptr, 10)};
        set_active(h.window);
        return h;
    }
    void set_active(unsigned long window) {
        // Xlib takes format 32 property data as an array of long, even where long has 64 bits.
        long value = long(window);
        XChangeProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
        // Waits until the server has handled the change, so a capture over another connection
        // finds it in place.
        XSync(d_, False);
    }
    void set_hidden(unsigned long window) {
        Atom hidden = XInternAtom(d_, "_NET_WM_STATE_HIDDEN", False);
        XChangeProperty(d_, window, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&hidden), 1);
        XSync(d_, False);
    }

    Display* d_ = nullptr;
    std::pair<int, int> screen_;
    fs::path dir_;
};

TEST_F(GameCaptureOnX11Display, FullScreenGameGivesItsChatCorner) {
    auto [w, h] = screen_;
    Helper game = start(std::string(kGameExecutable), w, h);
    auto webp = capture_chat_region();
    ASSERT_TRUE(webp) << webp.error();
    auto region = chat_region(std::uint32_t(w), std::uint32_t(h));
    ASSERT_TRUE(region);
    int dw = 0, dh = 0;
    std::uint8_t* rgb = WebPDecodeRGB(reinterpret_cast<const std::uint8_t*>(webp->data()), webp->size(), &dw, &dh);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(std::uint32_t(dw), region->width);
    EXPECT_EQ(std::uint32_t(dh), region->height);
    // Tile centres inside the corner, away from the lossy edges between tiles.
    int checked = 0;
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            const int sx = x, sy = int(region->y) + y;
            // Screen coordinates decide, not picture rows: with region->y at 700, row 65 is screen
            // row 765, and 765 % 90 = 45 is a centre.
            if (sx % kTile != kTile / 2 || sy % kTile != kTile / 2) continue;
            const auto want = tile_colour(sx, sy);
            const std::uint8_t* px = rgb + (std::size_t(y) * dw + x) * 3;
            // Neighbouring tiles differ by at least 29 in green or 37 in red, so a tolerance of 8
            // absorbs compression but not a shift by one tile.
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], want[c], 8) << "at " << sx << "," << sy << " channel " << c;
            ++checked;
        }
    WebPFree(rgb);
    // Without this, a region too small to hold a tile centre would pass with nothing compared.
    EXPECT_GT(checked, 0);
}

TEST_F(GameCaptureOnX11Display, RefusesWhatIsNotTheFullScreenGame) {
    auto [w, h] = screen_;
    {
        // Right name and active, but one column short of the screen.
        Helper small = start(std::string(kGameExecutable), w - 1, h);
        EXPECT_EQ(capture_chat_region().error(), kCaptureNotFullScreen);
    }
    {
        Helper other = start("editor", w, h);
        EXPECT_EQ(capture_chat_region().error(), kCaptureNotTheGame);
    }
    {
        Helper game = start(std::string(kGameExecutable), w, h);
        // Size, name and active window all fit here; only the hidden state makes the difference.
        set_hidden(game.window);
        EXPECT_EQ(capture_chat_region().error(), kCaptureNoGameInFront);
    }
    set_active(0);
    EXPECT_EQ(capture_chat_region().error(), kCaptureNoGameInFront);
}

}  // namespace
}  // namespace tsr
