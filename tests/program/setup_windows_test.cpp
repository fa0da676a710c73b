// The installer's windows on the display, in private folders and registry
// roots: its own window drawn by the page, and without a web runtime the
// fallback window with an install started from it (a stand-in package
// carried by a copy of the installer).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/client_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/run.hpp"

// Last: Xlib defines macros that clash with other headers' names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tsr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path build_dir() {
    const char* b = std::getenv("TSR_BUILD_DIR");
    return b ? fs::path(b) : fs::path(".");
}

// Records its arguments and installs a client into the folder of "/D=".
constexpr std::string_view kStandInPackage = R"(#!/bin/sh
printf '%s\n' "$@" > "$TSR_PKG_ARGS"
for a in "$@"; do case "$a" in /D=*) dir="${a#/D=}";; esac; done
mkdir -p "$dir" && printf client > "$dir/tessarin-client"
)";

class SetupWindowsOnX11Display : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d || !command_output({"sh", "-c", "command -v xdotool"})) GTEST_SKIP() << "no display";
        const fs::path r = home_.root();
        for (const char* dir : {"opt", "data", "apps", "desktop", "userdesk", "tmp", "roaming", "reg-m", "reg-u"})
            fs::create_directories(r / dir);
        ::chmod((r / "tmp").c_str(), 0755);
        home_.env = {{"TESSARIN_PROGRAMFILES", (r / "opt").string()},
                     {"TESSARIN_PROGRAMDATA", (r / "data").string()},
                     {"TESSARIN_APPLICATIONS", (r / "apps").string()},
                     {"TESSARIN_PUBLIC_DESKTOP", (r / "desktop").string()},
                     {"TESSARIN_DESKTOP", (r / "userdesk").string()},
                     {"TESSARIN_TEMP", (r / "tmp").string()},
                     {"TESSARIN_LOCALAPPDATA", home_.local_data().string()},
                     {"TESSARIN_ROAMINGAPPDATA", (r / "roaming").string()},
                     {"TESSARIN_REGISTRY_MACHINE", (r / "reg-m").string()},
                     {"TESSARIN_REGISTRY_USER", (r / "reg-u").string()},
                     {"TESSARIN_TEST_ADMIN", "1"},
                     {"TESSARIN_TEST_WEB_RUNTIME", "none"},
                     {"TESSARIN_RUNTIME_UPDATER", "none"},
                     {"TSR_PKG_ARGS", (r / "package-args").string()}};
        // A copy of the installer that carries the stand-in package.
        std::ofstream(r / "package") << kStandInPackage;
        std::ofstream(r / "size") << "1000";
        installer_ = r / "tessarin-setup";
        const fs::path setup = build_dir() / "setup";
        ASSERT_TRUE(command_output({(setup / "tsr-setup-append").string(), installer_.string(),
                                    (setup / "tessarin-setup-image").string(), (r / "size").string(),
                                    "package=" + (r / "package").string(),
                                    "tessarin-runtime-repair=" +
                                        (build_dir() / "runtime" / "tessarin-runtime-repair").string()}));
    }

    std::optional<std::string> setup_window(const std::string& title = "^岚音桥安装程序 · v3.7.0$") {
        auto out = command_output({"xdotool", "search", "--onlyvisible", "--name", title});
        if (!out || out->empty()) return std::nullopt;
        return out->substr(0, out->find('\n'));
    }

    bool click(const std::string& window, int x, int y) {
        return command_output({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
                               "click", "1"})
            .has_value();
    }

    ClientHome home_;
    fs::path installer_;
};

TEST_F(SetupWindowsOnX11Display, FallbackInstallsFromTheWindowAndClosesWhenDone) {
    auto setup = ClientProcess::start(home_, {}, "setup", installer_);
    ASSERT_TRUE(setup.has_value()) << setup.error();
    // The runtime window comes first and gives up without a download; then
    // the fallback window stands in for the web window.
    std::optional<std::string> window;
    ASSERT_TRUE(wait_until([&] { return (window = setup_window()).has_value(); })) << setup->err();
    // A window just mapped may not take the click yet: clicked again until
    // the package starts.
    ASSERT_TRUE(wait_until([&] {
        EXPECT_TRUE(click(*window, 349, 343)) << "the install button";
        return wait_until([&] { return fs::exists(home_.root() / "package-args"); }, 3s, 50ms);
    }));

    const fs::path target = home_.root() / "opt" / "tessarin-translator";
    ASSERT_TRUE(wait_until([&] { return fs::exists(target / "tessarin-client"); }));
    ASSERT_TRUE(wait_until([&] { return read_text(home_.root() / "package-args").ends_with("\n"); }));
    EXPECT_EQ(read_text(home_.root() / "package-args"), "/S\n/WEBVIEWATTEMPTED\n/D=" + target.string() + "\n");

    // The close glyph works once the install has ended.
    ASSERT_TRUE(wait_until(
        [&] {
            if (auto w = setup_window()) click(*w, 559, 38);
            std::this_thread::sleep_for(300ms);
            return !setup->running();
        },
        30s));
    EXPECT_EQ(setup->wait(5s), 0) << setup->err();
    for (const auto& e : fs::directory_iterator(home_.root() / "tmp"))
        EXPECT_FALSE(e.path().filename().string().starts_with("tessarin-install-")) << e.path();
}

int destroy_image(XImage* image) { return XDestroyImage(image); }

std::optional<std::pair<int, int>> window_origin(const std::string& window) {
    auto geometry = command_output({"xdotool", "getwindowgeometry", "--shell", window});
    if (!geometry) return std::nullopt;
    auto value = [&](const std::string& key) {
        auto at = geometry->find("\n" + key + "=");
        return at == std::string::npos ? -1 : std::stoi(geometry->substr(at + key.size() + 2));
    };
    return std::pair{value("X"), value("Y")};
}

// Mapped override-redirect windows on the screen: menus and tooltips.
int popups(Display* d) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return -1;
    int count = 0;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, children[i], &a) && a.override_redirect && a.map_state == IsViewable) ++count;
    }
    if (children) XFree(children);
    return count;
}

// The folder box (143 x 23 at 58,15 of the panel at 274,204) holds a long
// folder on one line, cut to fit, with the whole folder as its tooltip.
TEST_F(SetupWindowsOnX11Display, FallbackFolderBoxKeepsALongFolderOnOneLine) {
    const fs::path programs = home_.root() / "opt" / "Applications for games and voice chat";
    fs::create_directories(programs);
    home_.env["TESSARIN_PROGRAMFILES"] = programs.string();
    auto setup = ClientProcess::start(home_, {}, "setup-long-folder", installer_);
    ASSERT_TRUE(setup.has_value()) << setup.error();
    std::optional<std::string> window;
    ASSERT_TRUE(wait_until([&] { return (window = setup_window()).has_value(); })) << setup->err();
    std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_TRUE(d);

    constexpr int kBoxX = 332, kBoxY = 219, kBoxW = 143, kBoxH = 23;
    struct Ink {
        int top = -1, bottom = -1, left = -1, right = -1;
        bool gap = false;  // an empty row between inked ones: two lines
    };
    auto ink = [&]() -> std::optional<Ink> {
        auto origin = window_origin(*window);
        if (!origin) return std::nullopt;
        std::unique_ptr<XImage, int (*)(XImage*)> shot(
            XGetImage(d.get(), DefaultRootWindow(d.get()), origin->first + kBoxX, origin->second + kBoxY, kBoxW, kBoxH,
                      AllPlanes, ZPixmap),
            destroy_image);
        if (!shot) return std::nullopt;
        // Until the window has painted, the box is the black of a new window.
        for (int col = 0; col < kBoxW; col += 10)
            if (const unsigned long p = XGetPixel(shot.get(), col, 0); (p & 0xff) < 200) return std::nullopt;
        Ink k;
        bool ended = false;
        for (int row = 0; row < kBoxH; ++row) {
            bool any = false;
            for (int col = 0; col < kBoxW; ++col) {
                const unsigned long p = XGetPixel(shot.get(), col, row);
                if (((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) > 3 * 140) continue;
                any = true;
                if (k.left < 0 || col < k.left) k.left = col;
                k.right = std::max(k.right, col);
            }
            if (!any) {
                ended = k.top >= 0;
                continue;
            }
            if (ended) k.gap = true;
            if (k.top < 0) k.top = row;
            k.bottom = row;
        }
        if (k.top < 0) return std::nullopt;
        return k;
    };
    std::optional<Ink> seen;
    ASSERT_TRUE(wait_until([&] { return (seen = ink()).has_value(); })) << "nothing drawn in the folder box";
    EXPECT_FALSE(seen->gap) << "a second line begins in the box";
    EXPECT_GE(seen->top, 2) << "the line sits in the middle of the box";
    EXPECT_LE(seen->bottom, kBoxH - 3) << "a cut-off line at the bottom of the box";
    EXPECT_LE(seen->left, 3);
    EXPECT_GE(seen->right, kBoxW - 16) << "a long folder fills the box to its end";

    const int before = popups(d.get());
    auto origin = window_origin(*window);
    ASSERT_TRUE(origin);
    // A tooltip shows after the pointer has rested on the box for a while.
    ASSERT_TRUE(wait_until([&] {
        command_output({"xdotool", "mousemove", std::to_string(origin->first + 300), std::to_string(origin->second + 100)});
        command_output({"xdotool", "mousemove", std::to_string(origin->first + kBoxX + 60),
                        std::to_string(origin->second + kBoxY + 10)});
        return wait_until([&] { return popups(d.get()) > before; }, 3s, 100ms);
    })) << "no tooltip over the folder box";
    setup->kill_now();
}

TEST_F(SetupWindowsOnX11Display, OwnWindowOpensAt600By420WithThePageDrawn) {
    home_.env["TESSARIN_TEST_WEB_RUNTIME"] = "160.0.0.0";
    auto setup = ClientProcess::start(home_, {}, "setup-window", build_dir() / "setup" / "tessarin-setup");
    ASSERT_TRUE(setup.has_value()) << setup.error();
    std::optional<std::string> window;
    ASSERT_TRUE(wait_until([&] { return (window = setup_window("^岚音桥安装程序$")).has_value(); }))
        << setup->err();
    auto geometry = command_output({"xdotool", "getwindowgeometry", "--shell", *window});
    ASSERT_TRUE(geometry);
    EXPECT_NE(geometry->find("WIDTH=600\nHEIGHT=420"), std::string::npos) << *geometry;
    auto value = [&](const std::string& key) {
        auto at = geometry->find(key + "=");
        return std::stoi(geometry->substr(at + key.size() + 1));
    };
    const int x = value("X"), y = value("Y");

    // The card's cream shows once the page has drawn (behind the title,
    // between the icon and the window's buttons).
    std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_TRUE(d);
    auto drawn = [&] {
        std::unique_ptr<XImage, int (*)(XImage*)> shot(
            XGetImage(d.get(), DefaultRootWindow(d.get()), x + 250, y + 50, 40, 10, AllPlanes, ZPixmap), destroy_image);
        if (!shot) return false;
        int light = 0;
        for (int i = 0; i < 40; ++i)
            for (int j = 0; j < 10; ++j) {
                const unsigned long p = XGetPixel(shot.get(), i, j);
                if (((p >> 16) & 0xff) > 225 && ((p >> 8) & 0xff) > 225 && (p & 0xff) > 210) ++light;
            }
        return light > 300;
    };
    EXPECT_TRUE(wait_until(drawn, 20s));
    setup->kill_now();
}

// The installer asks the machine's WebKit for its version before any window
// exists; that library must stay loaded, or threads its dependencies started
// run unmapped code. Both transports, many starts, the real library.
TEST_F(SetupWindowsOnX11Display, StartsAgainAndAgainWithTheMachinesWebKit) {
    home_.env.erase("TESSARIN_TEST_WEB_RUNTIME");
    const fs::path info = home_.root() / "loopback.json";
    for (bool loopback : {true, false}) {
        if (loopback) home_.env["TESSARIN_LOOPBACK_INFO"] = info.string();
        else home_.env.erase("TESSARIN_LOOPBACK_INFO");
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE((loopback ? "loopback start " : "windowed start ") + std::to_string(round));
            fs::remove(info);
            auto setup = ClientProcess::start(home_, {}, "setup-start", build_dir() / "setup" / "tessarin-setup");
            ASSERT_TRUE(setup.has_value()) << setup.error();
            if (loopback) {
                auto listening = wait_loopback_info(info, 30s);
                ASSERT_TRUE(listening) << listening.error() << setup->err();
                auto page = LoopbackPage::connect(*listening, "main");
                ASSERT_TRUE(page) << page.error();
                auto reply = (*page)->reply((*page)->send("setup_info"));
                ASSERT_TRUE(reply && reply->contains("ok")) << setup->err();
            } else {
                ASSERT_TRUE(wait_until([&] { return setup_window("^岚音桥安装程序$").has_value() || !setup->running(); },
                                       30s));
                ASSERT_TRUE(setup->running()) << setup->err();
            }
            setup->kill_now();
            ASSERT_TRUE(wait_until([&] { return !setup_window("^岚音桥安装程序$").has_value(); }, 10s));
        }
    }
}

}  // namespace
}  // namespace tsr::testing
