#pragma once
// The built renderer on the test display as the overlay tests see it: a
// started session with its request ids, and the window's pictures.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/subtitle_samples.hpp"
#include "platform/overlay_window.hpp"
#include "platform/testing/x11_probe.hpp"
#include "subtitle/program_test_support.hpp"
#include "tests/support/wait.hpp"

namespace tsr::overlay_testing {

using namespace std::chrono_literals;
using platform::testing::SeenWindow;
using platform::testing::X11Probe;
using program_testing::initialize;
using program_testing::ok_reply;
using program_testing::Renderer;

// Polls what the probe sees until `want` holds.
template <class F>
inline std::optional<SeenWindow> seen_when(X11Probe& probe, F want, std::chrono::milliseconds limit = tsr::testing::kPatience) {
    std::optional<SeenWindow> seen;
    (void)tsr::testing::wait_until(
        [&] {
            seen = probe.find(platform::kOverlayWindowClass);
            return seen && want(*seen);
        },
        limit, 20ms);
    return seen;
}

// A started renderer with one request id counter.
struct Session {
    Renderer renderer;
    std::uint64_t id = 1;
    explicit Session(RenderSettings settings = testing::sample_render_settings(),
                     const std::filesystem::path& program = program_testing::program_path(),
                     std::map<std::string, std::optional<std::string>> env = {})
        : renderer(program, std::move(env)) {
        EXPECT_TRUE(renderer.started());
        renderer.send(initialize(id, 11, "3.7.0", std::move(settings)));
        EXPECT_EQ(renderer.next(), ok_reply(id));
        ++id;
    }
    void call(Command c) {
        renderer.send({id, std::move(c)});
        EXPECT_EQ(renderer.next(), ok_reply(id)) << "request " << id;
        ++id;
    }
    ~Session() {
        renderer.close_input();
        EXPECT_EQ(renderer.exit_code(), 0);
    }
};

inline std::uint32_t alpha(X11Probe& probe, const SeenWindow& w, int x, int y) {
    return probe.pixel(w.id, x, y).value_or(0) >> 24;
}

// Opaque text pixels where the first caption row's text begins.
inline bool inked(X11Probe& probe, const SeenWindow& w) {
    for (int y = 14; y < 40; y += 2)
        for (int x = 60; x < 240; x += 2)
            if (alpha(probe, w, x, y) > 230) return true;
    return false;
}

// The window's picture. A request that races a resize of the window fails,
// so it is asked again for a while.
inline std::optional<platform::testing::ProbeImage> image_now(X11Probe& probe, unsigned long window) {
    std::optional<platform::testing::ProbeImage> image;
    (void)tsr::testing::wait_until([&] { return (image = probe.image(window)).has_value(); }, 10s, 20ms);
    return image;
}

// The window's picture once it stops changing (moving themes never do:
// after 400 ms the last one is taken).
// A new design shows once the picture is no longer `before`; a busy machine
// may take a while to draw it.
inline std::optional<platform::testing::ProbeImage> settled_image(X11Probe& probe, unsigned long window,
                                                           const std::vector<std::uint32_t>* before = nullptr) {
    auto last = image_now(probe, window);
    if (before)
        (void)tsr::testing::wait_until(
            [&] {
                if (last && last->pixels == *before) last = image_now(probe, window);
                return !last || last->pixels != *before;
            },
            10s, 30ms);
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(50ms);
        auto next = image_now(probe, window);
        if (next && last && next->pixels == last->pixels && next->width == last->width) return next;
        last = std::move(next);
    }
    return last;
}

inline std::uint32_t at(const platform::testing::ProbeImage& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)];
}

}  // namespace tsr::overlay_testing
