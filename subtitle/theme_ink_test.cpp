// The ink each caption theme comes with (the pages' table) reads on the card
// the renderer draws for it: the contrast between the drawn text and the card
// under it, measured in the pixels of a real image surface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "subtitle/frame_drawing.hpp"
#include "subtitle/lane_test_support.hpp"
#include "subtitle/skin_metrics.hpp"

namespace tsr {
namespace {

struct Rgb {
    double r, g, b;
};

double channel(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double luminance(Rgb c) { return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b); }
double contrast(Rgb a, Rgb b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// A premultiplied ARGB pixel over an opaque background (the game behind the
// caption).
Rgb over(std::uint32_t p, Rgb back) {
    const double a = ((p >> 24) & 0xff) / 255.0;
    return {((p >> 16) & 0xff) / 255.0 + back.r * (1 - a), ((p >> 8) & 0xff) / 255.0 + back.g * (1 - a),
            (p & 0xff) / 255.0 + back.b * (1 - a)};
}

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

// Draws a teammate's line and the player's own line in the design, as the
// overlay does, on an image surface of the caption's size.
class CaptionPainter {
  public:
    CaptionPainter() {
        const char* build = std::getenv("TSR_BUILD_DIR");
        if (!build) return;
        env_ = {.resource_dir = [dir = std::filesystem::path(build) / "subtitle"]() -> subtitle::FontDirResult {
                    return dir;
                },
                .clear_layout_cache = [] {}};  // fonts load before anything is laid out
        ready_ = subtitle::load_startup_fonts(fonts_, env_).has_value() &&
                 subtitle::load_font(fonts_, "notosanssc", env_).has_value();
    }
    bool ready() const { return ready_; }

    tsr::Result<Picture> draw(const SubtitleDesign& d) {
        const float width = static_cast<float>(d.width + 64);
        auto probe = platform::make_cairo_canvas(static_cast<std::uint32_t>(width), 400, 96);
        if (!probe) return std::unexpected(probe.error());
        RendererState state;
        RenderSettings s = testing::sample_render_settings();
        s.me_enabled = s.cable_enabled = true;
        s.streamer_dual_subtitle_enabled = false;
        s.overlay_fixed_height.reset();
        state.lanes = create_lane_state(s, lane_testing::T0);
        state.lanes.design = d;
        lane_testing::show_both_lanes(state.lanes, "转点 B，他们在包点架了狙", "Rotate to B", "收到，我去补位",
                                      "Copy, I will cover");

        TextContext tc{**probe, fonts_, cache_};
        auto measurer = make_cached_text_measurer(tc);
        auto skin = make_skin_metrics(tc);
        CaptionTools tools{*measurer, *skin};
        auto laid = skin->layout_subtitle_card(state.lanes, d, width);
        if (!laid) return std::unexpected(laid.error());
        const std::uint32_t w = static_cast<std::uint32_t>(width), h = laid->content_height;
        auto canvas = platform::make_cairo_canvas(w, h, 96);
        if (!canvas) return std::unexpected(canvas.error());
        TextContext drawing{**canvas, fonts_, cache_};
        FrameCanvas fc{canvas->get(), drawing, &tools};
        fc.drawn_design = d;
        fc.animations = false;  // the moving themes hold still
        FrameStore store;
        // The glass card blurs what lies behind the window: a plain colour here.
        store.blur_region = [](std::span<const platform::PixelRect>) -> tsr::Result<void> { return {}; };
        auto drawn = draw_frame(fc, store, state, {}, w, h, *laid, lane_testing::T0 + std::chrono::seconds(5));
        if (!drawn) return std::unexpected(drawn.error());
        Picture p{w, h, {}};
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) p.pixels.push_back((*canvas)->pixel(x, y));
        return p;
    }

  private:
    subtitle::FontEnvironment env_;
    subtitle::FontSlots fonts_;
    TextLayoutCache cache_;
    bool ready_ = false;
};

struct LaneContrast {
    double value = 0;
    std::size_t text_pixels = 0;
};

// The pixels that change between two probe inks are the lane's text; the
// glyphs' cores (where the probes differ most) show the ink itself. The card
// is what the same frame shows around the text, inside the text's box.
LaneContrast lane_contrast(const Picture& probe_a, const Picture& probe_b, const Picture& real, Rgb back) {
    std::vector<std::uint32_t> diff(real.pixels.size());
    std::uint32_t most = 0;
    for (std::size_t i = 0; i < diff.size(); ++i) {
        const auto a = probe_a.pixels[i], b = probe_b.pixels[i];
        std::uint32_t d = 0;
        for (int shift : {0, 8, 16}) d += static_cast<std::uint32_t>(std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
        diff[i] = d;
        most = std::max(most, d);
    }
    LaneContrast out;
    if (most == 0) return out;
    std::uint32_t x0 = real.width, y0 = real.height, x1 = 0, y1 = 0;
    double r = 0, g = 0, bl = 0;
    for (std::uint32_t y = 0; y < real.height; ++y) {
        for (std::uint32_t x = 0; x < real.width; ++x) {
            const auto d = diff[y * real.width + x];
            if (d == 0) continue;
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            if (d * 10 < most * 9) continue;
            const Rgb c = over(real.at(x, y), back);
            r += c.r, g += c.g, bl += c.b;
            ++out.text_pixels;
        }
    }
    const double n = static_cast<double>(out.text_pixels);
    const Rgb ink{r / n, g / n, bl / n};
    // The card's colour: the median luminance of the untouched pixels in the
    // text's box.
    std::vector<std::pair<double, Rgb>> card;
    for (std::uint32_t y = y0; y <= y1; ++y)
        for (std::uint32_t x = x0; x <= x1; ++x)
            if (diff[y * real.width + x] == 0) {
                const Rgb c = over(real.at(x, y), back);
                card.emplace_back(luminance(c), c);
            }
    if (card.empty()) return out;
    std::nth_element(card.begin(), card.begin() + static_cast<std::ptrdiff_t>(card.size() / 2), card.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.value = contrast(ink, card[card.size() / 2].second);
    return out;
}

struct Ink {
    std::string ink, me_ink;
};

std::vector<std::pair<std::string, Ink>> page_inks() {
    std::ifstream in(std::filesystem::path(TSR_PAGES_DIR) / "src" / "caption-themes.json");
    const auto table = nlohmann::json::parse(in);
    std::vector<std::pair<std::string, Ink>> out;
    for (const auto& [theme, look] : table.items())
        out.push_back({theme, {look.at("ink").get<std::string>(), look.at("meInk").get<std::string>()}});
    return out;
}

// The design the pages make for a theme on a fresh client.
SubtitleDesign page_design(std::string theme, Ink ink) {
    return SubtitleDesign{std::move(theme), 420, 100, 76,    std::move(ink.ink), std::move(ink.me_ink), true, true,
                          true,             true, "plain", "notosanssc", 0.75f};
}

struct Verdict {
    double team = 0, me = 0;
    std::size_t team_pixels = 0, me_pixels = 0;
};

// The lower contrast over a black and a white game behind the caption.
tsr::Result<Verdict> measure(CaptionPainter& painter, const SubtitleDesign& d) {
    auto with = [&](std::string ink, std::string me_ink) {
        SubtitleDesign p = d;
        p.ink = std::move(ink);
        p.me_ink = std::move(me_ink);
        return painter.draw(p);
    };
    auto real = painter.draw(d);
    auto team_a = with("#ff00ff", d.me_ink), team_b = with("#00ff00", d.me_ink);
    auto me_a = with(d.ink, "#ff00ff"), me_b = with(d.ink, "#00ff00");
    for (auto* p : {&real, &team_a, &team_b, &me_a, &me_b})
        if (!*p) return std::unexpected(p->error());
    Verdict v{1e9, 1e9, 0, 0};
    for (Rgb back : {Rgb{0, 0, 0}, Rgb{1, 1, 1}}) {
        const auto t = lane_contrast(*team_a, *team_b, *real, back);
        const auto m = lane_contrast(*me_a, *me_b, *real, back);
        v.team = std::min(v.team, t.value), v.me = std::min(v.me, m.value);
        v.team_pixels = t.text_pixels, v.me_pixels = m.text_pixels;
    }
    return v;
}

TEST(ThemeInk, EveryThemeDrawsItsOwnInkReadablyOnItsCard) {
    CaptionPainter painter;
    ASSERT_TRUE(painter.ready()) << "the shipped fonts beside the built renderer";
    const auto inks = page_inks();
    ASSERT_EQ(inks.size(), 20u);
    for (const auto& [theme, ink] : inks) {
        auto v = measure(painter, page_design(theme, ink));
        ASSERT_TRUE(v) << theme << ": " << v.error();
        EXPECT_GT(v->team_pixels, 20u) << theme << ": no teammate text found";
        EXPECT_GT(v->me_pixels, 20u) << theme << ": no own text found";
        EXPECT_GE(v->team, 4.5) << theme << ": the teammate ink " << ink.ink;
        EXPECT_GE(v->me, 4.5) << theme << ": the own ink " << ink.me_ink;
    }
}

// The measure itself: the one light ink on the light cards is what made their
// text disappear, and it must not pass.
TEST(ThemeInk, LightInkOnALightCardFails) {
    CaptionPainter painter;
    ASSERT_TRUE(painter.ready());
    for (const char* theme : {"paper", "glass", "stickerpop"}) {
        auto v = measure(painter, page_design(theme, {"#fbfcfd", "#9be7ff"}));
        ASSERT_TRUE(v) << theme << ": " << v.error();
        EXPECT_GT(v->team_pixels, 20u) << theme;
        EXPECT_LT(v->team, 3.0) << theme;
        EXPECT_LT(v->me, 3.0) << theme;
    }
}

}  // namespace
}  // namespace tsr
