#pragma once
// The package's wizard windows on the test display, seen from outside:
// xdotool finds them and presses keys, Xlib reads what they show. Include
// it last: Xlib defines macros that clash with other headers' names.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/package/testing/test_package.hpp"
#include "tests/support/wait.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tsr::package::testing {

using namespace std::chrono_literals;

inline std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return run_program("/usr/bin/xdotool", args, env).out;
}

inline std::vector<std::string> visible_windows(const std::string& title) {
    std::vector<std::string> ids;
    const std::string out = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (end > at) ids.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return ids;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

inline std::optional<Geometry> geometry(const std::string& window) {
    const std::string g = "\n" + xdotool({"getwindowgeometry", "--shell", window});
    auto value = [&](const std::string& key) {
        auto at = g.find("\n" + key + "=");
        return at == std::string::npos ? -1 : std::atoi(g.c_str() + at + key.size() + 2);
    };
    Geometry r{value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    return r;
}

inline int destroy_image(XImage* image) { return XDestroyImage(image); }

// A page once it has been drawn and stays as it is.
class Screen {
  public:
    Screen() : display_(XOpenDisplay(nullptr), XCloseDisplay) {}
    explicit operator bool() const { return display_ != nullptr; }

    std::vector<unsigned long> grab(const Geometry& g) {
        std::vector<unsigned long> px;
        std::unique_ptr<XImage, int (*)(XImage*)> shot(
            XGetImage(display_.get(), DefaultRootWindow(display_.get()), g.x, g.y, static_cast<unsigned>(g.width),
                      static_cast<unsigned>(g.height), AllPlanes, ZPixmap),
            destroy_image);
        if (!shot) return px;
        px.reserve(static_cast<std::size_t>(g.width * g.height));
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x) px.push_back(XGetPixel(shot.get(), x, y) & 0xffffff);
        return px;
    }

    // Waits until the window shows something other than `before` and it has
    // stayed the same for a moment.
    std::vector<unsigned long> settled(const std::string& window, const std::vector<unsigned long>& before,
                                       std::chrono::milliseconds still_for = 300ms) {
        std::vector<unsigned long> last;
        (void)tsr::testing::wait_until(
            [&] {
                auto g = geometry(window);
                if (!g) return false;
                auto now = grab(*g);
                const bool still = !now.empty() && now == last && now != before;
                last = std::move(now);
                return still;
            },
            tsr::testing::kPatience, still_for);
        return last;
    }

  private:
    std::unique_ptr<Display, int (*)(Display*)> display_;
};

}  // namespace tsr::package::testing
