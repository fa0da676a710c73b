// The built renderer on the test display, driven over its pipes, and its
// window as other programs see it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/overlay_window.hpp"
#include "platform/testing/x11_probe.hpp"
#include "subtitle/overlay_probe_support.hpp"
#include "subtitle/program_test_support.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using platform::PixelRect;
using platform::testing::SeenWindow;
using platform::testing::X11Probe;
using program_testing::initialize;
using program_testing::ok_reply;
using program_testing::Renderer;
using testing::sample_final_subtitle;
using testing::sample_render_settings;
using namespace overlay_testing;

TEST(SubtitleOverlayOnX11Display, WindowPlaceLockAndPixels) {
    // Each test opens its own probe connection, a second X client that looks at the window from
    // outside the renderer process.
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    // A leftover Xft.dpi would scale the layout: at 144 the 600 px caption would be 900 px wide
    // and the fixed pixel numbers below would not hold.
    probe.clear_resources();
    Session s;
    // The predicate accepts whatever state the window is in, so this waits for the window to exist
    // and nothing more.
    auto seen = seen_when(probe, [](auto&) { return true; });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->title, platform::kOverlayWindowTitle);
    EXPECT_EQ(seen->wm_name, platform::kOverlayWindowTitle);
    EXPECT_TRUE(seen->override_redirect);
    EXPECT_EQ(seen->depth, 32);
    EXPECT_FALSE(seen->takes_focus);
    EXPECT_FALSE(seen->viewable) << "hidden until shown";
    EXPECT_EQ(seen->input_rects, 0) << "click-through";
    // 600 × 160 centred 80 px above the bottom of Xvfb's 1920 × 1080 screen.
    EXPECT_EQ(seen->rect, (PixelRect{660, 840, 1260, 1000}));
    EXPECT_EQ(s.renderer.last_state(), false);

    // `call` waits for the reply to its request, so the shown state can be read straight
    // afterwards. The pixels come later, with the next presented frame, and are polled for.
    s.call(command::Show{true});
    EXPECT_EQ(s.renderer.last_state(), true);
    // The point (300, 4) lies halfway along the 600 px top edge, clear of the rounded corners and
    // above the text. An opacity of 0.8 gives 0.8 × 255 = 204 there.
    seen = seen_when(probe, [&](auto& w) { return w.viewable && alpha(probe, w, 300, 4) == 204; });
    ASSERT_TRUE(seen && seen->viewable);
    EXPECT_EQ(alpha(probe, *seen, 300, 4), 204u) << "the plain panel at opacity 0.8";
    EXPECT_EQ(alpha(probe, *seen, 0, 0), 0u) << "its rounded corner";
    EXPECT_TRUE(s.renderer.wait_report([](const Event& e) {
        auto* b = std::get_if<event::Bounds>(&e);
        return b && b->bounds == OverlayBounds{660, 840, 600, 160, 1.0};
    }));

    // A teammate's line is drawn as text over the panel.
    s.renderer.send({0, command::Translation{sample_final_subtitle()}});
    // Translation commands leave their reply slot unanswered in the render thread, so the test
    // sends them with id 0 and polls the window for their effect.
    EXPECT_TRUE(seen_when(probe, [&](auto& w) { return inked(probe, w); })) << "no text pixels";

    // The lock shortcut is set: a translation starts unlocked, taking the
    // pointer; locking makes it click-through again; setup mode takes it.
    s.call(command::BeginTranslation{});
    // One input rectangle means that the window takes the pointer; none means that clicks pass to
    // what lies below.
    EXPECT_EQ(seen_when(probe, [](auto& w) { return w.input_rects == 1; })->input_rects, 1);
    s.renderer.send({0, command::ToggleLock{}});
    EXPECT_EQ(seen_when(probe, [](auto& w) { return w.input_rects == 0; })->input_rects, 0);
    // The lock is still on here. Setup mode overrides it, because click-through is asked for only
    // when there is no setup mode and the lock is not open.
    s.call(command::Setup{SetupMode{false}});
    EXPECT_EQ(seen_when(probe, [](auto& w) { return w.input_rects == 1; })->input_rects, 1);
    // A Setup without a mode leaves setup. The lock state underneath was kept, so the window goes
    // back to click-through.
    s.call(command::Setup{});
    EXPECT_EQ(seen_when(probe, [](auto& w) { return w.input_rects == 0; })->input_rects, 0);
}

TEST(SubtitleOverlayOnX11Display, PressesReachTheUnlockedCaptionOnly) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    Session s;
    s.call(command::Show{true});
    s.call(command::BeginTranslation{});
    // Waits for both conditions: a click sent before the window is mapped and takes the pointer
    // would land on whatever is below it.
    auto seen = seen_when(probe, [](auto& w) { return w.viewable && w.input_rects == 1; });
    ASSERT_TRUE(seen && seen->input_rects == 1);
    // The middle of the 600 × 160 caption, in screen coordinates. The press is reported in the
    // same coordinates, so x and y can be compared as they are.
    const int x = seen->rect.left + 300, y = seen->rect.top + 80;
    const std::string click = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    auto pressed = s.renderer.wait_report([](const Event& e) { return std::holds_alternative<event::CaptionPressed>(e); });
    ASSERT_TRUE(pressed);
    EXPECT_EQ(std::get<event::CaptionPressed>(*pressed), (event::CaptionPressed{x, y, 1.0}));

    // From here the same click is sent again at the same place; the lock is the one thing that has
    // changed.
    s.renderer.send({0, command::ToggleLock{}});
    ASSERT_EQ(seen_when(probe, [](auto& w) { return w.input_rects == 0; })->input_rects, 0);
    // Drops the first press, which would otherwise be counted as one that came through the lock.
    s.renderer.reports.clear();
    ASSERT_EQ(std::system(click.c_str()), 0);
    // That no event comes can only be shown by waiting, so the reports are gathered for half a
    // second before they are counted.
    ASSERT_TRUE(s.renderer.read_for(500ms));
    EXPECT_EQ(std::ranges::count_if(s.renderer.reports,
                                    [](const Event& e) { return std::holds_alternative<event::CaptionPressed>(e); }),
              0)
        << "the locked caption lets the click through";
}

TEST(SubtitleOverlayOnX11Display, RestoreAndResetPosition) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    Session s;
    // Left 120 and bottom 700 with a 600 × 160 caption give right 120 + 600 = 720 and top 700 −
    // 160 = 540.
    s.call(command::RestorePosition{{120, 700}});
    auto seen = seen_when(probe, [](auto& w) { return w.rect.left == 120; });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->rect, (PixelRect{120, 540, 720, 700})) << "the caption's bottom-left corner is the position";
    // Clears the earlier reports, so that the PositionChanged found below belongs to the reset.
    // Its value is again the left and bottom edge: 660 and 1000.
    s.renderer.reports.clear();
    s.call(command::ResetPosition{});
    EXPECT_TRUE(s.renderer.wait_report([](const Event& e) {
        auto* p = std::get_if<event::PositionChanged>(&e);
        return p && p->position == OverlayPosition{660, 1000};
    }));
    // The report and the window's real place are checked apart, as the event alone would not show
    // that the window moved.
    EXPECT_EQ(seen_when(probe, [](auto& w) { return w.rect.left == 660; })->rect, (PixelRect{660, 840, 1260, 1000}));
}

TEST(SubtitleOverlayOnX11Display, XftDpiOf144LaysOutAtOneAndAHalf) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    {
        // The first session has a scope of its own, so that the second renderer starts afresh with
        // the resource already set.
        Session s;
        s.call(command::Show{true});
        ASSERT_EQ(seen_when(probe, [](auto& w) { return w.rect.width() == 600; })->rect.width(), 600);
        // A new Xft.dpi while running lays the caption out again.
        probe.set_xft_dpi(144);
        // 144 / 96 = 1.5, so 600 × 160 becomes 900 × 240 pixels. The reported bounds are in pixels
        // too and carry the 1.5 as their scale.
        auto seen = seen_when(probe, [](auto& w) { return w.rect.width() == 900; });
        EXPECT_EQ(seen->rect.width(), 900);
        EXPECT_EQ(seen->rect.height(), 240);
        EXPECT_TRUE(s.renderer.wait_report([](const Event& e) {
            auto* b = std::get_if<event::Bounds>(&e);
            return b && b->bounds.width == 900 && b->bounds.scale == 1.5;
        }));
    }
    {
        // And one that starts under it.
        Session s;
        // No Show is needed here: the window gets its size and place during start-up, while it is
        // still hidden.
        auto seen = seen_when(probe, [](auto& w) { return w.rect.width() == 900; });
        EXPECT_EQ(seen->rect.width(), 900);
    }
    // The resource lives on the display and outlasts this test, so it is taken away for the tests
    // that follow.
    probe.clear_resources();
}

// Whether the pixel is the colour within `slack` per channel.
::testing::AssertionResult near_colour(std::uint32_t pixel, std::uint32_t want, int slack) {
    // Goes through the four bytes from the lowest up, alpha included, and stops at the first one
    // too far off. With a slack of 3, 0x0e against 0x11 passes and 0x0e against 0x12 fails.
    for (int shift = 0; shift < 32; shift += 8) {
        // The channels are made signed before they are subtracted; as unsigned values a smaller
        // minus a larger one would wrap round.
        const int a = static_cast<int>((pixel >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
        if (std::abs(a - b) > slack) {
            char text[64];
            std::snprintf(text, sizeof text, "pixel %08x, wanted %08x", pixel, want);
            return ::testing::AssertionFailure() << text;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(SubtitleOverlayOnX11Display, EveryThemeInEveryBrandStyleAndTheirContactSheet) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    Session s;
    s.call(command::Show{true});
    // Sent once before the loop: the text stays through the design changes, so the cards are
    // photographed with a caption on them.
    s.renderer.send({0, command::Translation{sample_final_subtitle()}});
    ASSERT_TRUE(seen_when(probe, [](auto& w) { return w.viewable; }));

    std::vector<platform::testing::ProbeImage> shots;
    std::map<std::string, platform::testing::ProbeImage> plain_style;
    for (std::string_view theme : kSubtitleThemeIds) {
        for (std::string_view style : kBrandStyles) {
            SCOPED_TRACE(std::string(theme) + " / " + std::string(style));
            SubtitleDesign d = testing::sample_design();
            d.theme = theme;
            d.brand_style = style;
            // Full opacity keeps the background of the screen from mixing into the colours that
            // are compared further down.
            d.opacity = 100;
            s.call(command::Design{d});  // a Fault would come instead of the reply
            // The drawn card is 640 wide with a 32 px margin on both sides, 704 in all. After the
            // first design this holds at once, so the width does not tell one look from the next.
            auto seen = seen_when(probe, [](auto& w) { return w.rect.width() == 704; });
            ASSERT_TRUE(seen);
            // The previous picture is handed over because the size is the same for each design:
            // without it the last look could be taken for the new one.
            auto shot = settled_image(probe, seen->id, shots.empty() ? nullptr : &shots.back().pixels);
            ASSERT_TRUE(shot);
            // The copy has to come before the move in the next statement, which empties `shot`.
            if (style == "plain") plain_style[std::string(theme)] = *shot;
            shots.push_back(std::move(*shot));
        }
    }
    // Twenty rows of three brand styles.
    int cell_w = 0, cell_h = 0;
    // Card heights may differ between designs, so a cell is as large as the widest and the tallest
    // shot, and smaller ones leave the sheet's background showing.
    for (const auto& shot : shots) cell_w = std::max(cell_w, shot.width), cell_h = std::max(cell_h, shot.height);
    const int columns = static_cast<int>(kBrandStyles.size());
    // The division leaves no remainder: the loops above push one shot for each pair of theme and
    // style, and a failed shot ends the test.
    const int rows = static_cast<int>(shots.size()) / columns;
    platform::testing::ProbeImage sheet{cell_w * columns, cell_h * rows, {}};
    sheet.pixels.assign(static_cast<std::size_t>(sheet.width) * static_cast<std::size_t>(sheet.height), 0xff202020u);
    for (std::size_t i = 0; i < shots.size(); ++i) {
        // With three columns, shot 4 goes to column 4 % 3 = 1 and row 4 / 3 = 1, the middle of the
        // second row.
        const int ox = static_cast<int>(i) % columns * cell_w, oy = static_cast<int>(i) / columns * cell_h;
        for (int y = 0; y < shots[i].height; ++y)
            for (int x = 0; x < shots[i].width; ++x)
                sheet.pixels[static_cast<std::size_t>(oy + y) * static_cast<std::size_t>(sheet.width) +
                             static_cast<std::size_t>(ox + x)] = at(shots[i], x, y);
    }
    // The sheet is written below the build directory, so the test needs this variable in its
    // environment and fails without it.
    const char* build = std::getenv("TSR_BUILD_DIR");
    ASSERT_TRUE(build);
    const std::string path = std::string(build) + "/subtitle/theme-contact-sheet.png";
    EXPECT_TRUE(platform::testing::write_png(path, sheet)) << path;

    // Card faces read back from the screen, away from text and edges.
    const auto& neon = plain_style.at("neon");
    // Flat faces are compared with a small slack and gradients with a larger one, since a
    // gradient's value shifts with the exact point.
    EXPECT_TRUE(near_colour(at(neon, 40, 52), 0xff0e242cu, 3)) << "the neon face";
    // Alpha is the top byte of the pixel, so the shift leaves alpha alone. The point (10, 10) is
    // inside the 32 px margin round the card.
    EXPECT_EQ(at(neon, 10, 10) >> 24, 0u) << "the margin is clear where nothing glows";
    const auto& typecard = plain_style.at("typecard");
    EXPECT_TRUE(near_colour(at(typecard, 40, 70), 0xffe4f579u, 1)) << "the teammate's lime card";
    EXPECT_TRUE(near_colour(at(typecard, 34, 70), 0xff1b2029u, 1)) << "its accent bar";
    EXPECT_TRUE(near_colour(at(typecard, 35, 47), 0xfff3f0e6u, 1)) << "the slogan tag";
    const auto& radio = plain_style.at("radio");
    EXPECT_TRUE(near_colour(at(radio, 40, 100), 0xff16242au, 5)) << "the radio's gradient face";
    EXPECT_TRUE(near_colour(at(radio, 200, 63), 0xff485b49u, 6)) << "the rule under the wordmark";

    // A still theme stays still.
    SubtitleDesign still_design = testing::sample_design();
    still_design.theme = "neon";
    const unsigned long window = seen_when(probe, [](auto&) { return true; })->id;
    // The picture before the switch is kept, so that `settled_image` can tell the neon card from
    // the one still on the screen.
    const auto shown = image_now(probe, window);
    s.call(command::Design{still_design});
    const auto still = settled_image(probe, window, shown ? &shown->pixels : nullptr);
    // A moving theme is due a frame about every 16 ms, so 200 ms leaves room for about twelve of
    // them to show a change.
    std::this_thread::sleep_for(200ms);
    const auto later = image_now(probe, window);
    ASSERT_TRUE(still && later);
    EXPECT_EQ(still->pixels, later->pixels);
}

TEST(SubtitleOverlayOnX11Display, GlassAsksTheCompositorToBlurBehindItsCard) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    Session s;
    s.call(command::Show{true});
    SubtitleDesign d = testing::sample_design();
    d.theme = "neon";
    s.call(command::Design{d});
    auto seen = seen_when(probe, [](auto& w) { return w.rect.width() == 704; });
    ASSERT_TRUE(seen);
    // A theme without a backdrop must leave the region empty. This also makes sure that what is
    // found later was put there by glass.
    EXPECT_TRUE(seen->blur_behind.empty()) << "no backdrop before glass";

    d.theme = "glass";
    s.call(command::Design{d});
    // The window keeps its width of 704 from neon to glass, so the wait is on the blur region
    // itself.
    seen = seen_when(probe, [](auto& w) { return !w.blur_behind.empty(); });
    ASSERT_TRUE(seen && !seen->blur_behind.empty());
    // The region is a flat list with four numbers to a rectangle: x, y, width, height.
    const auto& b = seen->blur_behind;
    ASSERT_EQ(b.size() % 4, 0u);
    // The rounded card 32 px inside the window: the middle band spans it.
    const std::size_t middle = b.size() / 8 * 4;
    // Dividing by 8 and multiplying by 4 finds the start of the middle rectangle: 44 numbers are
    // 11 rectangles, and 44 / 8 * 4 = 20 is where the sixth begins. It starts at y 44, the 32 px
    // margin and 12 px of rounded corner, and so is 2 × 44 = 88 shorter than the window.
    EXPECT_EQ(b[middle], 32);
    EXPECT_EQ(b[middle + 1], 44);
    EXPECT_EQ(b[middle + 2], 640);
    EXPECT_EQ(b[middle + 3], seen->rect.height() - 88);
    EXPECT_EQ(b[1], 32) << "the first row at the card's top";

    d.theme = "radio";
    s.call(command::Design{d});
    // The region must be taken back when the theme changes, or the compositor would go on blurring
    // behind a card that does not ask for it.
    seen = seen_when(probe, [](auto& w) { return w.blur_behind.empty(); });
    EXPECT_TRUE(seen && seen->blur_behind.empty()) << "removed for another theme";
}

TEST(SubtitleOverlayOnX11Display, MovingThemesMoveAndStillOnesStayStill) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    Session s;
    s.call(command::Show{true});
    ASSERT_TRUE(seen_when(probe, [](auto& w) { return w.viewable; }));
    const struct {
        const char* theme;
        bool moving;
    } cases[] = {{"comet", true}, {"prism", true},  {"sweep", true}, {"glitch", true}, {"signal", true},
                 {"jelly", true}, {"aurora", true}, {"neon", false}, {"paper", false}, {"glass", false}};
    // Empty for the first theme, so a picture of any content differs from it; later it holds the
    // last picture of the theme before.
    std::vector<std::uint32_t> previous;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.theme);
        SubtitleDesign d = testing::sample_design();
        d.theme = c.theme;
        s.call(command::Design{d});
        auto seen = seen_when(probe, [](auto& w) { return w.rect.width() == 704; });
        ASSERT_TRUE(seen);
        // Drawn at least once at the design's size: a card face, and not the
        // last theme's picture.
        ASSERT_TRUE(tsr::testing::wait_until(
            [&] {
                // An alpha above 0xC0, 192 of 255, counts as card face. A frame that is still
                // clear therefore does not pass for the new theme's picture.
                auto shot = image_now(probe, seen->id);
                return shot && shot->pixels != previous &&
                       std::ranges::count_if(shot->pixels, [](std::uint32_t p) { return (p >> 24) > 0xC0; }) != 0;
            },
            tsr::testing::kPatience, 50ms));
        // Three pictures, so that a turning point of a motion cannot hide it.
        // A still theme may be caught once while the switch still settles on
        // a loaded machine; it must come to rest within a few tries.
        std::vector<std::vector<std::uint32_t>> shots;
        bool changed = true;
        // A moving theme gets one try and has to differ within it. A still one gets up to ten, and
        // the loop ends with the first try whose three pictures agree.
        for (int attempt = 0; changed && attempt < (c.moving ? 1 : 10); ++attempt) {
            shots.clear();
            // The pictures are taken at about 0, 350 and 850 ms. A motion that repeats after 350
            // ms looks the same in the second one, but the third falls 150 ms into a later round
            // and differs.
            for (const auto pause : {0ms, 350ms, 500ms}) {
                std::this_thread::sleep_for(pause);
                auto shot = image_now(probe, seen->id);
                ASSERT_TRUE(shot);
                shots.push_back(std::move(shot->pixels));
            }
            ASSERT_NE(std::ranges::count_if(shots[0], [](std::uint32_t p) { return (p >> 24) > 0xC0; }), 0)
                << "a card face drawn";
            changed = shots[0] != shots[1] || shots[1] != shots[2];
        }
        EXPECT_EQ(changed, c.moving);
        previous = shots[2];
    }
}

// Polls the root's stacking order until `want` holds.
template <class F>
bool stacking_when(X11Probe& probe, F want, std::chrono::milliseconds limit = 10s) {
    // The order is read from the server again on each try, since restacking happens some time
    // after the request that led to it.
    return tsr::testing::wait_until([&] { return want(probe.stacking()); }, limit, 20ms);
}

TEST(SubtitleOverlayOnX11Display, StaysAboveWindowsMappedOrRaisedAfterIt) {
    X11Probe probe;
    ASSERT_TRUE(probe.connected());
    probe.clear_resources();
    Session s;
    s.call(command::Show{true});
    auto seen = seen_when(probe, [](auto& w) { return w.viewable; });
    ASSERT_TRUE(seen && seen->viewable);
    // The list runs from the bottom window to the top one, so the last entry is the one in front.
    auto overlay_on_top = [&](const std::vector<unsigned long>& order) {
        return !order.empty() && order.back() == seen->id;
    };
    // A game window appears over the caption, then is raised again.
    const unsigned long game = probe.map_window(seen->rect);
    ASSERT_NE(game, 0u);
    EXPECT_TRUE(stacking_when(probe, overlay_on_top)) << "the later window stays below";
    probe.raise_window(game);
    EXPECT_TRUE(stacking_when(probe, overlay_on_top)) << "a raised window goes below again";
    // The caption still draws, over the game window.
    s.renderer.send({0, command::Translation{sample_final_subtitle()}});
    EXPECT_TRUE(seen_when(probe, [&](auto& w) { return inked(probe, w); }));
    probe.destroy_window(game);

    // A panel kept above the others, over the caption's top edge only, stays
    // over it, as the history panel does; one that covers the whole caption
    // (a setup mask) goes below it.
    const PixelRect r = seen->rect;
    // The panel runs from 40 px above the caption's top to 20 px below it: it overlaps a strip and
    // leaves the rest of the caption in view.
    const unsigned long panel = probe.map_window({r.left, r.top - 40, r.right, r.top + 20}, true);
    ASSERT_NE(panel, 0u);
    s.call(command::Show{true});  // answered once the overlay went through its events
    EXPECT_EQ(probe.stacking().back(), panel) << "the panel is left above";
    // Ten pixels larger on all four sides, so nothing of the caption is left in view and the
    // overlay has to come forward.
    const unsigned long mask = probe.map_window({r.left - 10, r.top - 10, r.right + 10, r.bottom + 10}, true);
    ASSERT_NE(mask, 0u);
    EXPECT_TRUE(stacking_when(probe, overlay_on_top)) << "a covering window goes below";
    probe.destroy_window(mask);
    probe.destroy_window(panel);
}

TEST(SubtitleOverlayOnX11Display, ADamagedDesignFontIsRefusedAndThePreviousLookStays) {
    // A copy of the program whose design font file was cut short.
    const auto dir = std::filesystem::temp_directory_path() / ("tsr-cutfont-" + std::to_string(::getpid()));
    // The name holds the process id, and ids are used again: an earlier run that broke off may
    // have left a directory of this name.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto built = program_testing::program_path();
    // The program runs from the copied directory with resources of its own, so the built tree
    // keeps its font intact for other tests.
    std::filesystem::copy_file(built, dir / "tessarin-subtitle");
    std::filesystem::copy(built.parent_path() / "resources", dir / "resources",
                          std::filesystem::copy_options::recursive);
    const auto font = dir / "resources/fonts/subtitle-fonts/mashanzheng/MaShanZheng-Regular.woff2";
    // `resize_file` also lengthens files, so the check makes sure that setting 4000 bytes really
    // cuts the font short.
    ASSERT_GT(std::filesystem::file_size(font), 4000u);
    std::filesystem::resize_file(font, 4000);
    {
        // The inner scope ends the renderer before its directory is removed.
        X11Probe probe;
        ASSERT_TRUE(probe.connected());
        probe.clear_resources();
        Session s(sample_render_settings(), dir / "tessarin-subtitle");
        s.call(command::Show{true});
        ASSERT_TRUE(seen_when(probe, [&](auto& w) { return w.viewable && alpha(probe, w, 300, 4) == 204; }));

        SubtitleDesign cut = testing::sample_design();
        cut.font_id = "mashanzheng";
        // Sent by hand and not through `call`, because here the expected reply carries an error.
        // The font is loaded before the new design is stored, so a refusal at that step leaves the
        // old look in place.
        s.renderer.send({s.id, command::Design{cut}});
        auto answer = s.renderer.next();
        ASSERT_TRUE(answer);
        auto* reply = std::get_if<event::Reply>(&*answer);
        ASSERT_TRUE(reply) << event_name(*answer);
        EXPECT_EQ(reply->id, s.id);
        // The reply must hold a failure, and its text must name the unpacking of the font as the
        // step that failed.
        ASSERT_FALSE(reply->result);
        EXPECT_TRUE(reply->result.error().starts_with("载入字幕字体失败（解压字体）：")) << reply->result.error();
        // This request bypassed `call`, so its id is used up by hand and the next request gets a
        // new one.
        ++s.id;

        // Still running, still plain: the panel at its opacity, text drawn.
        s.call(command::Hover{false});
        s.renderer.send({0, command::Translation{sample_final_subtitle()}});
        // A width of 600 shows that no design is in force, since the drawn card would be 704 wide;
        // the alpha of 204 is the plain panel's.
        EXPECT_TRUE(seen_when(probe, [&](auto& w) {
            return w.rect.width() == 600 && alpha(probe, w, 300, 4) == 204 && inked(probe, w);
        }));
        // A sound design still goes in afterwards.
        s.call(command::Design{testing::sample_design()});
        EXPECT_TRUE(seen_when(probe, [](auto& w) { return w.rect.width() == 704; }));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tsr
