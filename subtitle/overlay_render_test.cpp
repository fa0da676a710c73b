/*
 * Runs the real render loop against a fake display whose clock moves by hand, then checks the
 * window, the presents and the events it leaves behind. The Overlay fixture starts the loop on a
 * second thread, feeds it commands through a channel and gets events back through another. A test
 * step is thus: post or call, wait until the loop sleeps, then look, since the two threads share
 * the display. Canvas failures are injected through counters that the loop uses up. The last two
 * tests need no loop: they check the pointer geometry as plain functions.
 */
#include "common/result.hpp"
#include "subtitle/overlay_render.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/headless_render.hpp"
#include "subtitle/overlay_pointer.hpp"
#include "subtitle/skins/skin_motion.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using platform::FakeOverlayDisplay;
using platform::OverlayInput;
using platform::PixelPoint;
using platform::PixelRect;
using testing::sample_design;
using testing::sample_render_settings;
using K = OverlayInput::Kind;

// The render thread on the fake display, run on its own thread; the test
// plays the host: it posts commands, reads the events and moves the clock.
class Overlay {
  public:
    // Returns once the loop has reported its start-up result, so a test body starts with an open
    // window. A missing TSR_BUILD_DIR fails the test but falls back to the current directory,
    // because an EXPECT in a constructor does not stop it.
    explicit Overlay(RenderSettings settings = sample_render_settings()) {
        const char* build = std::getenv("TSR_BUILD_DIR");
        EXPECT_NE(build, nullptr);
        const std::filesystem::path fonts = std::filesystem::path(build ? build : ".") / "subtitle";
        auto [cmd_tx, cmd_rx] = make_channel<RenderRequest>(kRenderCommandCapacity);
        auto [ev_tx, ev_rx] = make_channel<WriterItem>(kWriterChannelCapacity);
        auto [up_tx, up_rx] = make_channel<SubtitleResult>(1);
        // The sender and the context below hold the same wakeup_. Posting therefore rouses the
        // very loop that sleeps on it; with two separate objects a command could lie in the queue
        // unnoticed.
        sender_ = {cmd_tx, wakeup_};
        events_ = std::move(ev_rx);
        // open_display copies the shared pointer, but make_canvas keeps `this` and runs on the
        // render thread. The fixture must therefore stay in place until that thread is joined.
        OverlayRenderThread::Options o{
            .open_display = [d = display]() -> OverlayRenderThread::DisplayResult { return d; },
            .make_canvas = [this](std::uint32_t w, std::uint32_t h,
                                  float dpi) -> tsr::Result<std::unique_ptr<platform::Canvas>> {
                {
                    // Noted before a refusal or a failure is decided, so each request leaves one
                    // entry, whatever comes of it. The rectangle is the window's at the time of
                    // asking, before the new canvas exists.
                    const PixelRect now = display->with([](auto& s) { return s.window.rect; });
                    std::lock_guard lock(canvas_mu_);
                    canvas_rects_.push_back(now);
                }
                // Refusals are used up ahead of failing draws: with both counters at 1, the first
                // request gets no canvas, the second gets one whose text fails, and the third gets
                // a working Cairo canvas.
                if (failing_canvases > 0) {
                    --failing_canvases;
                    return std::unexpected(std::string("显存不足 (0x8007000E)"));
                }
                if (failing_draws > 0) {
                    // A buffer whose first text fails, as a lost device does.
                    --failing_draws;
                    // The argument order differs between the two canvases: the recording one takes
                    // the DPI first, the Cairo one last.
                    auto c = std::make_unique<platform::RecordingCanvas>(dpi, w, h);
                    c->fail_next_draw = "设备已移除 (0x887A0005)";
                    return c;
                }
                return platform::make_cairo_canvas(w, h, dpi);
            },
            .font_dir = [fonts]() -> subtitle::FontDirResult { return fonts; },
            // No glyph is looked at here: the font files need not be unpacked.
            .fonts_by_family = true};
        // The receiving end of the commands moves into the context, so the loop is their one
        // reader. The event and start-up senders are handed over while their receiving ends stay
        // with the test.
        RenderThreadContext ctx{ev_tx, settings, std::move(cmd_rx), up_tx, stage_, visibility_, wakeup_};
        // The lambda is mutable because it moves the options and the context out of its own
        // captures. It writes result_ without a lock; that is sound because finish() reads it
        // after the join.
        thread_ = std::jthread([this, o = std::move(o), ctx = std::move(ctx)]() mutable {
            OverlayRenderThread render(std::move(o));
            result_ = render.run(std::move(ctx));
        });
        // Two checks in one: whether an answer came within 30 s, and whether that answer is a
        // success. The message tells the cases apart.
        auto started = up_rx.recv_for(30s);
        EXPECT_TRUE(started && *started) << (started ? started->error() : "no start-up result");
    }
    // Shutdown has no reply slot and its posting result is dropped, since the loop may already
    // have ended with an error. After finish() the thread is no longer joinable, so it is not
    // joined twice.
    ~Overlay() {
        (void)post_render_command(sender_, {command::Shutdown{}, {}});
        if (thread_.joinable()) thread_.join();
    }

    // Posts a command with a reply slot and waits for the answer.
    SubtitleResult call(Command command) {
        // The reply channel has room for one answer. A command that cannot be posted gives its own
        // error at once, and silence for 5 s becomes "no answer". An answer speaks for the
        // command, not for the frame that follows, so tests that count presents also wait for
        // idle().
        auto [tx, rx] = make_channel<SubtitleResult>(1);
        if (auto posted = post_render_command(sender_, {std::move(command), std::move(tx)}); !posted) return posted;
        auto answer = rx.recv_for(5s);
        if (!answer) return std::unexpected(std::string("no answer"));
        return *answer;
    }
    // Does not wait for the command to be handled; idle() or events() must come before looking at
    // its effect. A failed ASSERT leaves this helper, not the calling test.
    void post(Command command) { ASSERT_TRUE(post_render_command(sender_, {std::move(command), {}})); }
    // False when the loop has not gone to sleep within 10 s, which is how a loop that keeps
    // spinning shows up.
    bool idle() { return display->wait_until_idle(10s); }

    // The events so far, without the history panels.
    std::vector<Event> events() {
        // Waiting first makes sure that the events of the commands posted so far are in the
        // channel. Reading removes them, so each call gives what happened since the last one; a
        // test calls it and drops the result to start from a clean slate.
        EXPECT_TRUE(idle());
        std::vector<Event> out;
        while (auto item = events_.try_recv())
            if (auto* e = std::get_if<Event>(&*item); e && !std::holds_alternative<event::History>(*e))
                out.push_back(*e);
        return out;
    }
    template <class E>
    std::vector<E> events_of() {
        // Empties the channel through events(), so events of other types are lost with it. A test
        // that needs two kinds from one step has to call events() once and search the list, as the
        // dragging test does.
        std::vector<E> out;
        for (auto& e : events())
            if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }
    PixelRect rect() { return display->with([](auto& s) { return s.window.rect; }); }
    // The window's place each time a canvas was asked for, refused or made.
    std::vector<PixelRect> canvas_rects() {
        std::lock_guard lock(canvas_mu_);
        return canvas_rects_;
    }
    std::size_t presents() { return display->with([](auto& s) { return s.presents.size(); }); }
    // Counts wakes of the loop, including those that present nothing, so it reveals timers that
    // presents() cannot.
    int turns() { return display->with([](auto& s) { return s.turns; }); }
    // The loop's turns a frame (16 ms) at a time until the clock reads `t`.
    void run_until(decltype(std::declval<FakeOverlayDisplay&>().now()) t) {
        // Steps in whole frames and may pass the goal by up to 15 ms: from 0, a goal of 2700 ms
        // stops at 2704 ms (169 × 16). Waiting after each step lets the loop handle every deadline
        // at its own time instead of seeing one big jump.
        while (display->now() < t) {
            display->advance(std::chrono::milliseconds(16));
            ASSERT_TRUE(idle());
        }
    }
    // Of the presents after the first `from`, those that drew something.
    std::size_t drawn_since(std::size_t from) {
        // A present without a list of changed parts counts as a whole frame; one with an empty
        // list drew nothing and is left out. `from` must be an earlier presents() count, as it is
        // used as an offset into the same list.
        return display->with([&](auto& s) {
            return static_cast<std::size_t>(
                std::count_if(s.presents.begin() + static_cast<std::ptrdiff_t>(from), s.presents.end(),
                              [](const auto& p) { return !p.changed || !p.changed->empty(); }));
        });
    }
    bool click_through() { return display->click_through(); }
    // Joins the thread and gives the loop's result.
    SubtitleResult finish() {
        // Waits without a limit, so it belongs in tests where the loop ends by itself, as after a
        // lost display. The join also makes result_ readable here.
        thread_.join();
        return result_;
    }

    // Shared with the loop through open_display: the test reads and changes the very window that
    // the loop draws to.
    std::shared_ptr<FakeOverlayDisplay> display = std::make_shared<FakeOverlayDisplay>();
    // Canvases still to refuse: counted, so that a frame drawn before the
    // test looks again does not meet a refusal meant for a command.
    std::atomic<int> failing_canvases{0};
    // Canvases still to be made with a failing first text. Atomic, as the test sets it while the
    // render thread counts it down.
    std::atomic<int> failing_draws{0};

  private:
    // Guards canvas_rects_, which the render thread appends to while the test may be copying it.
    std::mutex canvas_mu_;
    std::vector<PixelRect> canvas_rects_;
    std::shared_ptr<RenderStage> stage_ = std::make_shared<RenderStage>();
    std::shared_ptr<PublishedVisibility> visibility_ = std::make_shared<PublishedVisibility>();
    std::shared_ptr<RenderWakeup> wakeup_ = std::make_shared<RenderWakeup>();
    RenderCommandSender sender_;
    WriterReceiver events_;
    SubtitleResult result_;
    // Declared last, so it is destroyed first: even without the explicit join, the thread would
    // end before the channels and shared state above go away.
    std::jthread thread_;
};

// Carries no caption text; several tests post it ahead of their first line to report the
// translation as running.
SubtitleEvent running_status() {
    SubtitleEvent e;
    e.kind = "status";
    e.source = "system";
    e.running = true;
    return e;
}

// The turn id and the sequence number come from the same `seq`, so 7 gives "turn-7" and 7. A new
// number makes a new line, while posting again with the same number, as the fade test does,
// updates the line already shown.
SubtitleEvent final_line(std::string source, std::string zh, std::string en, std::uint64_t seq) {
    SubtitleEvent e = testing::sample_final_subtitle();
    e.source = std::move(source);
    e.zh = std::move(zh);
    e.en = std::move(en);
    e.turn_id = "turn-" + std::to_string(seq);
    e.client_turn_seq = seq;
    e.speech.reset();
    return e;
}

// Rows of the last presented picture holding opaque pixels of `ink`
// (0xRRGGBB); empty when none.
struct InkRows {
    std::uint32_t pixels = 0;
    std::uint32_t first = 0, last = 0;
};
// Reads the kept pixels of the last present, so callers switch keep_frames on before the loop
// draws. Without pixels the count stays 0.
InkRows ink_rows(Overlay& o, std::uint32_t ink) {
    return o.display->with([&](auto& seen) {
        InkRows r;
        if (seen.presents.empty()) return r;
        const std::uint32_t w = seen.presents.back().width;
        for (std::size_t i = 0; i < seen.last_frame.size(); ++i) {
            const std::uint32_t p = seen.last_frame[i];
            // Half-transparent pixels, such as the soft edges of glyphs, are blended and would not
            // match the ink reliably.
            if ((p >> 24) != 0xFF) continue;
            // Subtracts the smaller from the larger, since unsigned values would wrap around below
            // zero. Six steps of tolerance per channel: an ink red of 0xFF accepts 0xF9 to 0xFF.
            auto near = [](std::uint32_t a, std::uint32_t b) { return (a > b ? a - b : b - a) <= 6; };
            if (!near((p >> 16) & 0xFF, (ink >> 16) & 0xFF) || !near((p >> 8) & 0xFF, (ink >> 8) & 0xFF) ||
                !near(p & 0xFF, ink & 0xFF))
                continue;
            // Pixels lie row after row, so with a width of 600 index 1300 is in row 2. As the scan
            // runs downwards, the first match sets the top row and each later one moves the bottom
            // row.
            const auto y = static_cast<std::uint32_t>(i / w);
            if (r.pixels == 0) r.first = y;
            r.last = y;
            ++r.pixels;
        }
        return r;
    });
}

TEST(OverlayRender, StartsHiddenAtTheDefaultPlaceThenShows) {
    Overlay o;
    ASSERT_TRUE(o.idle());
    EXPECT_FALSE(o.display->with([](auto& s) { return s.window.visible; }));
    EXPECT_TRUE(o.click_through());
    // 600 × 160 DIP, centred 80 DIP above the work area's bottom.
    EXPECT_EQ(o.rect(), (PixelRect{660, 800, 1260, 960}));
    EXPECT_EQ(o.events_of<event::State>(), std::vector<event::State>{{false}});
    ASSERT_TRUE(o.call(command::Show{true}));
    EXPECT_TRUE(o.display->with([](auto& s) { return s.window.visible && s.window.raises > 0; }));
    EXPECT_EQ(o.events_of<event::State>(), std::vector<event::State>{{true}});
    EXPECT_GE(o.presents(), 2u);
    ASSERT_TRUE(o.call(command::Show{false}));
    EXPECT_EQ(o.events_of<event::State>(), std::vector<event::State>{{false}});
}

// Widths are held to 350 to 900. With one lane the height is three quarters: 120 gives 90, while
// 60 would give 45 and is raised to 70. Widths must match exactly, but heights are lower bounds,
// since the window may be taller than asked.
TEST(OverlayRender, StartUpSizes) {
    const struct {
        const char* what;
        std::uint32_t width, height;
        std::optional<std::uint32_t> fixed;
        bool me, cable, streamer;
        std::int32_t want_w, want_h;
    } cases[] = {
        {"narrow", 200, 160, {}, true, true, false, 350, 160},
        {"wide", 1200, 160, {}, true, true, false, 900, 160},
        {"fixed height", 600, 160, 512, true, true, false, 600, 512},
        {"one lane, three quarters", 600, 120, {}, false, true, false, 600, 90},
        {"one lane, at least 70", 600, 60, {}, true, false, false, 600, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RenderSettings s = sample_render_settings();
        s.overlay_width = c.width;
        s.overlay_height = c.height;
        s.overlay_fixed_height = c.fixed;
        s.me_enabled = c.me;
        s.cable_enabled = c.cable;
        s.streamer_mode = c.streamer;
        Overlay o(s);
        ASSERT_TRUE(o.idle());
        EXPECT_EQ(o.rect().width(), c.want_w);
        EXPECT_GE(o.rect().height(), c.want_h);
        // A fixed-height canvas also pins the DPI to 96, so its pixel size does not follow the
        // monitor.
        if (c.fixed) {
            EXPECT_EQ(o.display->with([](auto& x) { return x.fixed_dpi; }), 96u);
        }
    }
}

TEST(OverlayRender, AnUnchangedOverlayNeverWakesAndHiddenKeepsNoTimer) {
    Overlay o;
    ASSERT_TRUE(o.call(command::Show{true}));
    ASSERT_TRUE(o.idle());
    // Turns are compared as well as presents: a timer that woke the loop without drawing would
    // leave the presents unchanged and still cost a wake.
    const int turns = o.turns();
    const auto presents = o.presents();
    for (int i = 0; i < 100; ++i) {
        o.display->advance(100ms);
        ASSERT_TRUE(o.idle());
    }
    EXPECT_EQ(o.turns(), turns) << "ten seconds of an unchanged caption";
    EXPECT_EQ(o.presents(), presents);
    // A lost picture is put back from the frame cache, once.
    o.display->push({K::Exposed, {}});
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.presents(), presents + 1);
}

SubtitleDesign design_in(const char* theme) {
    SubtitleDesign d = sample_design();
    d.theme = theme;
    return d;
}

// A short final shown in `d`, whose reveal ends within a second and a half.
void show_final(Overlay& o, const SubtitleDesign& d) {
    // An ASSERT in a helper returns from the helper alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The clock does not move in here, so the reveal starts at the
    // caller's present time.
    ASSERT_TRUE(o.call(command::Design{d}));
    ASSERT_TRUE(o.call(command::Show{true}));
    o.post(command::Translation{running_status()});
    o.post(command::Translation{final_line("cable", "收到", "Copy.", 1)});
}

TEST(OverlayRender, StickerpopSleepsWhileItsBadgeRestsAndDrawsEachFrameOfItsHop) {
    Overlay o;
    // The skin clock starts with the render thread; the badge hops from
    // 2.8 s to 4 s of each 4 s turn.
    const auto origin = o.display->now();
    ASSERT_NO_FATAL_FAILURE(show_final(o, design_in("stickerpop")));
    // The caption's reveal ends well within this.
    o.run_until(origin + 1600ms);
    const int turns = o.turns();
    // Ends at 2704 ms, still short of the hop at 2800 ms, so the whole stretch lies in the badge's
    // rest.
    o.run_until(origin + 2700ms);
    EXPECT_LE(o.turns() - turns, 2) << "a resting badge wakes the loop once, when it moves";
    const auto presents = o.presents();
    o.run_until(origin + 4000ms);
    // About 75 frames of 16 ms in the hop; each shows the badge moved.
    EXPECT_GE(o.drawn_since(presents), 60u);
}

TEST(OverlayRender, AuroraWakesOnlyWhenItsBreathTakesAStepAndDrawsEachStep) {
    Overlay o;
    const auto origin = o.display->now();
    const SubtitleDesign d = design_in("aurora");
    ASSERT_NO_FATAL_FAILURE(show_final(o, d));
    // The caption's reveal ends well within this. Then the slow bottom of the
    // breath (steps far apart) and its steep middle (a step every frame or two).
    o.run_until(origin + 1600ms);
    // Both stretches start and end on multiples of 16 ms (1600, 2400, 3200), so run_until() stops
    // exactly at their ends and the loop sees the same 50 moments that the sum below samples.
    for (const auto& [from, to] : {std::pair{1600ms, 2400ms}, std::pair{2400ms, 3200ms}}) {
        SCOPED_TRACE(from.count());
        // The expected count comes from the skin's own step function: a step is due wherever two
        // moments 16 ms apart give different values.
        std::size_t steps = 0;
        for (auto t = from + 16ms; t <= to; t += 16ms)
            steps += aurora_pulse_step(std::chrono::duration<float>(t).count(), d.effect_strength, true) !=
                     aurora_pulse_step(std::chrono::duration<float>(t - 16ms).count(), d.effect_strength, true);
        const int turns = o.turns();
        const auto presents = o.presents();
        o.run_until(origin + to);
        const std::size_t drawn = o.drawn_since(presents);
        // The two bounds work together: the first catches wakes that draw nothing, the second
        // steps that were missed. Each leaves room for two frames at the ends, and the last check
        // keeps a stretch without steps from passing unnoticed.
        EXPECT_LE(static_cast<std::size_t>(o.turns() - turns), drawn + 2) << "every wake draws a new step";
        EXPECT_GE(drawn + 2, steps) << "and every step is drawn";
        EXPECT_GT(steps, 5u);
    }
}

TEST(OverlayRender, ABusyPresentIsRetriedSixteenMillisecondsLater) {
    Overlay o;
    o.display->with([](auto& s) { s.busy_presents = 1; });
    const auto presents = o.presents();
    ASSERT_TRUE(o.call(command::Show{true}));
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.presents(), presents) << "still drawing";
    // 15 ms and then 1 ms pin the retry down from both sides: not yet at 15, done at 16.
    o.display->advance(15ms);
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.presents(), presents);
    o.display->advance(1ms);
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.presents(), presents + 1);
}

TEST(OverlayRender, AFailedDrawIsRetriedOnceOnANewBuffer) {
    Overlay o;
    ASSERT_TRUE(o.call(command::Show{true}));
    ASSERT_TRUE(o.idle());
    // The failure is built into a new canvas, so something must make the loop ask for one; a
    // changed width does. The counter is set after the loop sleeps, so no earlier frame uses it
    // up.
    RenderSettings wider = sample_render_settings();
    wider.overlay_width = 700;
    o.failing_draws = 1;
    ASSERT_TRUE(o.call(command::Settings{wider}));
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.rect().width(), 700) << "drawn and shown on the second buffer";

    // Failing twice ends the loop with both errors.
    wider.overlay_width = 800;
    // Now the replacement buffer fails as well. What counts is the loop's own result, which names
    // the first error and then the retry's, so the command's answer is ignored.
    o.failing_draws = 2;
    (void)o.call(command::Settings{wider});
    EXPECT_EQ(o.finish(), SubtitleResult(std::unexpected(std::string(
                              "字幕渲染失败（绘制字幕）：绘制显卡字幕失败：设备已移除 (0x887A0005)；重试失败：设备已移除 (0x887A0005)"))));
}

TEST(OverlayRender, HiddenInSetupModeADueLaneDoesNotSpin) {
    Overlay o;
    ASSERT_TRUE(o.call(command::Show{true}));
    // One own line shown, the next one waiting for its turn.
    SubtitleEvent first = testing::sample_final_subtitle(), second = first;
    // Both lines share one source and therefore one lane; the new turn id and number make the
    // second a line of its own that has to wait.
    first.source = second.source = "me";
    second.turn_id = "turn-next";
    second.client_turn_seq = 43;
    second.zh = "下一句";
    o.post(command::Translation{first});
    o.post(command::Translation{second});
    ASSERT_TRUE(o.idle());
    ASSERT_TRUE(o.call(command::Setup{SetupMode{false}}));
    ASSERT_TRUE(o.call(command::Show{false}));
    ASSERT_TRUE(o.idle());
    // The waiting line is due by now, but a hidden lane does not move on, so
    // the loop must still go to sleep.
    o.display->advance(30s);
    // Were the deadline already passed taken as the next wake, the loop would turn again at once,
    // over and over, and this wait would run out.
    EXPECT_TRUE(o.idle());
}

TEST(OverlayRender, LockAndSetupSwitchClickThroughAndTheLiveTools) {
    Overlay o;
    ASSERT_TRUE(o.call(command::Show{true}));
    (void)o.events();
    ASSERT_TRUE(o.call(command::BeginTranslation{}));
    EXPECT_FALSE(o.click_through()) << "a lock shortcut starts unlocked";
    auto tools = o.events_of<event::LiveTools>();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_TRUE(tools[0].design) << "the live tools show while unlocked";

    o.post(command::ToggleLock{});
    ASSERT_TRUE(o.idle());
    EXPECT_TRUE(o.click_through());
    // Reading the events above emptied the channel, so this is the toggle's own event; an empty
    // design tells the host to take the live tools away.
    EXPECT_EQ(o.events_of<event::LiveTools>(), std::vector<event::LiveTools>{{std::nullopt}});
    EXPECT_EQ(o.call(command::LiveEdit{LiveEditScale{110}}),
              SubtitleResult(std::unexpected(std::string(kLiveEditRefusedMessage))));

    // Setup mode always takes the pointer; without a design it sends no size.
    ASSERT_TRUE(o.call(command::Setup{SetupMode{true}}));
    EXPECT_FALSE(o.click_through());
    EXPECT_TRUE(o.events_of<event::SetupGeometry>().empty());
    const int raises = o.display->with([](auto& s) { return s.window.raises; });
    ASSERT_TRUE(o.call(command::Setup{SetupMode{true}}));
    EXPECT_EQ(o.display->with([](auto& s) { return s.window.raises; }), raises + 1) << "the same mode only raises";
    ASSERT_TRUE(o.call(command::Setup{std::nullopt}));
    EXPECT_TRUE(o.click_through()) << "locked again outside setup mode";
    EXPECT_EQ(o.events_of<event::PositionChanged>().size(), 1u) << "leaving reports the position";

    // Without a lock shortcut there is nothing to toggle.
    RenderSettings s = sample_render_settings();
    // The overlay is locked now. An empty shortcut makes the toggle do nothing, so it must stay
    // click-through instead of becoming unlocked.
    s.overlay_lock_shortcut.clear();
    ASSERT_TRUE(o.call(command::Settings{s}));
    o.post(command::ToggleLock{});
    ASSERT_TRUE(o.idle());
    EXPECT_TRUE(o.click_through());
}

TEST(OverlayRender, DraggingTheUnlockedCornerResizesByOneFactorAndMovingReportsThePlace) {
    Overlay o;
    SubtitleDesign d = sample_design();
    d.width = 600;
    d.scale = 100;
    ASSERT_TRUE(o.call(command::Design{d}));
    ASSERT_TRUE(o.call(command::Show{true}));
    ASSERT_TRUE(o.call(command::BeginTranslation{}));
    ASSERT_TRUE(o.idle());
    (void)o.events();
    // The caption frame is inset by the 32 DIP effect margin: its
    // bottom-right corner is 32 px in from the window's.
    const PixelRect r = o.rect();
    const PixelPoint corner{r.right - 32, r.bottom - 32};
    o.display->push({K::ButtonDown, corner});
    // 300 px on a width of 600 asks for a factor of 1.5, but the scale stops at 130, so the factor
    // becomes 1.3 and the width 780. Width and scale keep their proportion even at the limit.
    o.display->push({K::Motion, {corner.x + 300, corner.y}});
    o.display->push({K::ButtonUp, {corner.x + 300, corner.y}});
    ASSERT_TRUE(o.idle());
    const auto saved = o.events_of<event::LiveSaved>();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back().design.width, 780u);
    EXPECT_EQ(saved.back().design.scale, 130u);
    EXPECT_FALSE(o.display->with([](auto& s) { return s.grabbed; }));
    // The window is wider than the design by the effect margin on both sides: 780 + 2 × 32 = 844.
    EXPECT_EQ(o.rect().width(), 780 + 64);
    EXPECT_EQ(o.rect().left, r.left) << "the left edge stays";

    // Inside the frame: the window's own move, reported at the release.
    const PixelRect before = o.rect();
    const PixelPoint inside{(before.left + before.right) / 2, (before.top + before.bottom) / 2};
    o.display->push({K::ButtonDown, inside});
    o.display->push({K::Motion, {inside.x - 50, inside.y - 20}});
    o.display->push({K::ButtonUp, {inside.x - 50, inside.y - 20}});
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.rect().left, before.left - 50);
    EXPECT_EQ(o.rect().top, before.top - 20);
    // Taken in one go, since both the press and the new position are looked for. The corner's
    // press is not among them: reading the saved design already removed it.
    const auto events = o.events();
    const auto pressed = std::ranges::count_if(events, [](auto& e) { return std::holds_alternative<event::CaptionPressed>(e); });
    EXPECT_EQ(pressed, 1);
    const auto moved = std::ranges::find_if(events, [](auto& e) { return std::holds_alternative<event::PositionChanged>(e); });
    ASSERT_NE(moved, events.end());
    // The position is the caption frame's left and bottom, not the window's: 32 is added on the
    // left and taken off at the bottom, on top of the move by 50 and 20.
    EXPECT_EQ(std::get<event::PositionChanged>(*moved).position,
              (OverlayPosition{before.left - 50 + 32, before.bottom - 20 - 32}));
}

TEST(OverlayRender, AFailedResizeIsAnsweredAndTheDesignStaysForTheNextFrame) {
    Overlay o;
    ASSERT_TRUE(o.call(command::Show{true}));
    ASSERT_TRUE(o.idle());
    const PixelRect plain = o.rect();
    (void)o.events();
    // The number of requests so far is also the index that the next one, the refused one, will
    // have in the list. The loop sleeps here, so no pending frame can slip in between.
    const std::size_t refused = o.canvas_rects().size();
    o.failing_canvases = 1;
    auto answer = o.call(command::Design{sample_design()});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("显存不足"), std::string::npos);
    EXPECT_EQ(o.failing_canvases, 0);
    // The design is kept: the next frame sizes the buffer for it.
    o.post(command::Hover{true});
    ASSERT_TRUE(o.idle());
    // The sample design is 640 wide, plus the 32 px margin on each side.
    EXPECT_EQ(o.rect().width(), 640 + 64);
    // A frame may follow the refusal at once, so the window is looked at
    // when the canvases were asked for, not when the test gets the answer.
    const auto rects = o.canvas_rects();
    // At least two more requests are needed: the refused one and the one that made the new buffer.
    // The plain rectangle at both shows that the window did not grow before it had a picture to
    // show.
    ASSERT_GT(rects.size(), refused + 1);
    EXPECT_EQ(rects[refused], plain);
    EXPECT_EQ(rects[refused + 1], plain) << "nothing presented at the new size before the next canvas";
    EXPECT_TRUE(o.call(command::Design{sample_design()})) << "the same design again changes nothing";
}

TEST(OverlayRender, WindowMessagesBecomeEvents) {
    Overlay o;
    ASSERT_TRUE(o.call(command::Show{true}));
    (void)o.events();
    o.display->push({K::CloseAsked, {}});
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.events_of<event::Action>(), std::vector<event::Action>{{RendererAction::StopTranslation}});
    ASSERT_TRUE(o.call(command::RestorePosition{{100, 500}}));
    const auto bounds = o.events_of<event::Bounds>();
    ASSERT_FALSE(bounds.empty());
    // A position holds the left and the bottom, while bounds hold the top: 500 − 160 = 340.
    EXPECT_EQ(bounds.back().bounds, (OverlayBounds{100, 340, 600, 160, 1.0}));
    // A locked (click-through) caption takes no press.
    o.display->push({K::ButtonDown, {150, 400}});
    ASSERT_TRUE(o.idle());
    // The point (150, 400) lies inside the window, which spans 100 to 700 and 340 to 500, so the
    // lock is what keeps the press out.
    EXPECT_TRUE(o.events_of<event::CaptionPressed>().empty());
}

TEST(OverlayRender, ALostDisplayEndsTheLoopWithItsError) {
    Overlay o;
    // The failure waits for the next reading of input; the message pushed afterwards wakes the
    // loop so that it meets it. The loop's result adds the stage to the display's own text.
    o.display->with([](auto& s) { s.fail_next_input = "与 X 显示的连接已断开。"; });
    o.display->push({K::Exposed, {}});
    EXPECT_EQ(o.finish(), SubtitleResult(std::unexpected(std::string("字幕渲染失败（处理窗口消息）：与 X 显示的连接已断开。"))));
}

TEST(OverlayRender, TheStreamerCaptionSlidesToItsPlaceInsideTheCard) {
    RenderSettings s = sample_render_settings();
    s.streamer_dual_subtitle_enabled = true;
    s.cable_enabled = false;
    const std::optional<SubtitleDesign> looks[] = {std::nullopt, sample_design()};
    for (const auto& look : looks) {
        SCOPED_TRACE(look ? "design" : "plain");
        Overlay o(s);
        // Has to be on before the caption is drawn, as ink_rows() needs the pixels of the last
        // picture.
        o.display->with([](auto& seen) { seen.keep_frames = true; });
        if (look) {
            ASSERT_TRUE(o.call(command::Design{look}));
        }
        ASSERT_TRUE(o.call(command::Show{true}));
        o.post(command::Translation{running_status()});
        o.post(command::Translation{final_line("me", "第一句话，我们去 A 点。", "First line, we go A.", 1)});
        ASSERT_TRUE(o.idle());
        // The slide moves on with the clock alone, frame by frame, and stops.
        for (int i = 0; i < 40; ++i) {
            o.display->advance(16ms);
            ASSERT_TRUE(o.idle());
        }
        // The 40 frames above cover 640 ms. If the slide were still running, the further 2 s would
        // bring more presents.
        const auto presents = o.presents();
        o.display->advance(2s);
        ASSERT_TRUE(o.idle());
        EXPECT_EQ(o.presents(), presents) << "still drawing after the slide";

        const InkRows rows = ink_rows(o, 0xFFD36E);
        EXPECT_GT(rows.pixels, 200u) << "the caption is not in the picture";
        // Between the card's top inset and the brand label's room below.
        const std::uint32_t h = static_cast<std::uint32_t>(o.rect().height());
        // With a design the card is inset by the effect margin; a plain overlay fills the window.
        // So with a design the ink must lie from row 40 down to above h − 81, without one from row
        // 8 down to above h − 49.
        const std::uint32_t margin = look ? 32 : 0;
        EXPECT_GE(rows.first, margin + 8);
        EXPECT_LT(rows.last, h - margin - 49);
    }
}

// While a caption fades in, each frame draws and sends only the fading
// text; the window's picture must stay the whole frame's.
TEST(OverlayRender, AFadeSentByPartsLeavesTheWholeFrameOnScreen) {
    Overlay o;
    o.display->with([](auto& seen) { seen.keep_frames = true; });
    SubtitleDesign d = sample_design();
    d.theme = "neon";
    ASSERT_TRUE(o.call(command::Design{d}));
    ASSERT_TRUE(o.call(command::Show{true}));
    o.post(command::Translation{running_status()});
    SubtitleEvent partial = final_line("cable", "转 B，他们在包点", "Rotate to B, they", 1);
    partial.kind = "subtitle_partial";
    partial.state.reset();
    o.post(command::Translation{partial});
    ASSERT_TRUE(o.idle());
    const std::size_t before = o.presents();
    // The same turn with longer text: the caption already on screen grows, so just the added part
    // has to fade in.
    partial.zh += "架了狙。";
    partial.en += " are stacking site.";
    o.post(command::Translation{partial});
    ASSERT_TRUE(o.idle());
    for (int i = 0; i < 8; ++i) {
        o.display->advance(16ms);
        ASSERT_TRUE(o.idle());
    }
    // Counts presents that sent parts: the list exists, is not empty, and each rectangle is
    // smaller than the window in at least one direction. The picture is copied now, in the middle
    // of the run, to be compared below.
    const auto [parts, on_screen] = o.display->with([&](auto& seen) {
        std::size_t n = 0;
        for (std::size_t i = before; i < seen.presents.size(); ++i)
            if (const auto& c = seen.presents[i].changed)
                n += !c->empty() && std::ranges::all_of(*c, [&](const platform::PixelRect& r) {
                    return r.width() < static_cast<std::int32_t>(seen.presents[i].width) ||
                           r.height() < static_cast<std::int32_t>(seen.presents[i].height);
                });
        return std::pair{n, seen.last_frame};
    });
    EXPECT_GE(parts, 3u) << "the fade's frames went by parts";
    // A new DPI draws and sends the whole frame again: the same picture.
    o.display->push({K::DpiChanged, {}});
    ASSERT_TRUE(o.idle());
    const auto whole = o.display->with([](auto& seen) {
        EXPECT_FALSE(seen.presents.back().changed);
        return seen.last_frame;
    });
    // The clock has not moved since the first picture was copied, so the fade stands at the same
    // point in both. A difference would mean that a part was sent too small or left out.
    EXPECT_TRUE(on_screen == whole);
}

TEST(OverlayRender, AFixedCanvasStaysPutAsTheCaptionGrows) {
    RenderSettings s = sample_render_settings();
    s.overlay_fixed_height = 400;
    Overlay o(s);
    ASSERT_TRUE(o.call(command::Show{true}));
    o.post(command::Translation{running_status()});
    ASSERT_TRUE(o.idle());
    const PixelRect before = o.rect();
    EXPECT_EQ(before.height(), 400);
    // A short line, then one long enough to wrap over several rows.
    std::string long_zh;
    for (int i = 0; i < 12; ++i) long_zh += "他们在包点架了狙，我们绕后。";
    o.post(command::Translation{final_line("cable", "转 B。", "Rotate B.", 1)});
    ASSERT_TRUE(o.idle());
    EXPECT_EQ(o.rect(), before);
    o.post(command::Translation{final_line("cable", long_zh, "They hold the site.", 2)});
    // Ten seconds in steps give the second line time to take its turn and unfold, while the loop
    // sizes its frames along the way.
    for (int i = 0; i < 10; ++i) {
        o.display->advance(1s);
        ASSERT_TRUE(o.idle());
    }
    EXPECT_EQ(o.rect(), before) << "the window moved as the caption grew";

    (void)o.events();
    ASSERT_TRUE(o.call(command::ResetPosition{}));
    const auto positions = o.events_of<event::PositionChanged>();
    ASSERT_FALSE(positions.empty());
    // No design is set, so there is no margin and the reported place equals the window's, unlike
    // after dragging a designed caption.
    EXPECT_EQ(positions.back().position.bottom, o.rect().bottom) << "the reported bottom is the card's";
    EXPECT_EQ(positions.back().position.x, o.rect().left);
}

TEST(OverlayRender, AHiddenOverlayTakesAThousandTeammateFinalsAndShowsTheNewest) {
    Overlay o;
    o.display->with([](auto& seen) { seen.keep_frames = true; });
    ASSERT_TRUE(o.call(command::Show{true}));
    o.post(command::Translation{running_status()});
    for (std::uint64_t i = 1; i <= 5; ++i) o.post(command::Translation{final_line("cable", "第一批", "first", i)});
    ASSERT_TRUE(o.idle());
    ASSERT_TRUE(o.call(command::Show{false}));
    // A thousand lines with numbers of their own, so none replaces an earlier one as an update
    // would.
    for (std::uint64_t i = 6; i <= 1005; ++i) {
        o.post(command::Translation{final_line("cable", "第" + std::to_string(i) + "句", "line", i)});
        // The channels do not wait: room is made by letting the loop drain
        // its commands and by reading its events (a history panel per line).
        if (i % 100 == 0) (void)o.events();
    }
    (void)o.events();
    ASSERT_TRUE(o.call(command::Show{true})) << "the overlay went on";
    ASSERT_TRUE(o.idle());
    EXPECT_GT(ink_rows(o, 0x9BE7FF).pixels, 0u) << "shown again with a caption";
}

// Corners win over sides, and a side counts from a few pixels outside the frame, such as x = 25
// for an edge at 32. Top and bottom alone just move, since dragging changes the width and not the
// height. Without the resize mode the corner moves the window too.
TEST(OverlayPointer, HitTestZones) {
    const DipRect frame{32, 32, 632, 132};
    const struct {
        const char* what;
        PixelPoint at;
        std::uint8_t mode;
        std::uint16_t zone;
    } cases[] = {
        {"inside", {300, 80}, kInteractResize, kZoneMove},
        {"8 above the top, away from the sides", {300, 24}, kInteractResize, kZoneMove},
        {"top-left", {30, 30}, kInteractResize, kZoneTopLeft},
        {"bottom-left", {30, 134}, kInteractResize, kZoneBottomLeft},
        {"top-right", {634, 30}, kInteractResize, kZoneTopRight},
        {"bottom-right", {634, 134}, kInteractResize, kZoneBottomRight},
        {"left side", {25, 80}, kInteractResize, kZoneLeft},
        {"right side", {640, 80}, kInteractResize, kZoneRight},
        {"bottom edge alone", {300, 134}, kInteractResize, kZoneMove},
        {"setup without resizing", {634, 134}, kInteractMove, kZoneMove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hit_test_setup_frame(c.at, c.mode, frame, 96), c.zone);
    }
    EXPECT_EQ(hit_test_setup_frame(std::nullopt, kInteractResize, frame, 96), kZoneUnknown);
    // 951 / 1.5 = 634 and 201 / 1.5 = 134, the same point as the bottom-right row of the table.
    EXPECT_EQ(hit_test_setup_frame(PixelPoint{951, 201}, kInteractResize, frame, 144), kZoneBottomRight)
        << "pixels are DIP × 1.5";
}

// A corner applies one factor to width and scale: −60 on 600 is 0.9, hence 540 and 90. At −300 the
// factor 0.5 is held at a scale of 85, which gives 510. A side leaves the scale alone and keeps
// the width within 350 to 900; on the left side the sign of the movement is turned round.
TEST(OverlayPointer, DragGeometry) {
    const struct {
        const char* what;
        std::uint32_t width, scale;
        float dx;
        bool left, corner;
        DragSize want;
    } cases[] = {
        {"corner +300 stops at the scale's limit", 600, 100, 300, false, true, {780, 130}},
        {"corner shrinks by one factor", 600, 100, -60, false, true, {540, 90}},
        {"corner stops at the smallest scale", 600, 100, -300, false, true, {510, 85}},
        {"side widens", 600, 100, 120, false, false, {720, 100}},
        {"left side moved left widens", 600, 100, -120, true, false, {720, 100}},
        {"side clamps", 600, 100, 900, false, false, {900, 100}},
        {"side clamps below", 600, 100, -400, false, false, {350, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(drag_setup_geometry(c.width, c.scale, c.dx, c.left, c.corner), c.want);
    }
}

}  // namespace
}  // namespace tsr
