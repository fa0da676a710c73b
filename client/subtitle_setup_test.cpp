/*
 * Drives SubtitleSetup through whole setups with a real OverlayController, a scripted renderer
 * program and fake windows. SetupWorld wires these together, and each test begins a setup, acts as
 * the pages, the keyboard or the renderer, and ends it. Results are read from three places: the
 * fake windows, the events they recorded, and the names of the requests the renderer logged. The
 * renderer's reports and the setup's own jobs arrive on other threads, so tests wait for them,
 * while the order of requests within one finish can be compared directly.
 */
#include "client/subtitle_setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "client/app_state.hpp"
#include "client/settings/position.hpp"
#include "client/settings/store.hpp"
#include "client/testing/fake_overlay_windows.hpp"
#include "client/testing/sample_design.hpp"
#include "client/testing/fake_renderer_log.hpp"
#include "client/testing/test_folder.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeOverlayWindows;
using tsr::testing::wait_until;

// Without TSR_BUILD_DIR the path is relative, so the tests must then run from the folder that
// holds "build".
std::filesystem::path fake_renderer() {
    const char* dir = std::getenv("TSR_BUILD_DIR");
    return std::filesystem::path(dir ? dir : "build") / "client" / "fake_subtitle_renderer";
}

SubtitleDesign valid_design() { return testing_support::sample_subtitle_design(); }

// A setup on two 1920 × 1080 monitors side by side, with the overlay
// controller on the scriptable renderer whose caption sits at `bounds`.
class SetupWorld {
  public:
    // The bounds text is x, y, width, height and scale, in that order. The refuse text names a
    // request the renderer is to turn down. The clock is held by address and must outlive the
    // world.
    explicit SetupWorld(std::string bounds = "700,900,600,80,1", std::string refuse = "",
                        const platform::Clock& clock = platform::system_clock())
        : dir_(testing_support::fresh_test_folder("tsr-setup")) {
        ::setenv("TSR_FAKE_RENDERER", "answer", 1);
        ::setenv("TSR_FAKE_RENDERER_LOG", (dir_ / "requests.log").c_str(), 1);
        ::setenv("TSR_FAKE_RENDERER_BOUNDS", bounds.c_str(), 1);
        ::setenv("TSR_FAKE_RENDERER_REFUSE", refuse.c_str(), 1);
        // The second rectangle of the first screen is 1040 high, yet its mask is expected to be
        // 1080 high, so a mask sized from the wrong rectangle would show.
        windows.screens = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0},
                           {{1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 1.0}};
        platform::WindowConfig main;
        main.label = "main";
        (void)windows.create(main);
        (void)windows.show("main");
        store = std::make_unique<SettingsStore>(dir_ / "settings.json", default_settings(false), false);

        OverlayHost host;
        host.renderer_program = fake_renderer();
        host.settings = store.get();
        // These callbacks look up setup when they run. It is created at the end of this
        // constructor, because its own dependencies need the controller first.
        host.note_setup_geometry = [this](const SetupGeometry& g) { setup->note_geometry(g); };
        host.refresh_setup_state = [this] { setup->refresh_state(); };
        host.abandon_setup = [this] { setup->abandon(); };
        host.finish_setup = [this](bool save) { return setup->finish(save); };
        host.spawn_blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
        controller = std::make_shared<OverlayController>(std::move(host), default_settings(false));

        SubtitleSetup::Deps d;
        d.windows = &windows;
        // Holds the controller by shared pointer. The host's callbacks hold only the world, so the
        // two objects do not keep each other alive.
        d.controller = [c = controller] { return c; };
        d.load_position = [this] { return load_subtitle_position(*store); };
        d.restore_main_window = [this] { return windows.show("main"); };
        d.clock = &clock;
        d.close_delay = 300ms;
        d.escape_poll = 10ms;
        // The setup's threads use the fake windows, so they are joined
        // before the world goes.
        d.spawn = [this](std::function<void()> job) {
            // Jobs can be started from the test's thread and from others, such as the one that
            // reports a renderer failure.
            std::lock_guard lock(threads_mu_);
            threads_.emplace_back(std::move(job));
        };
        setup = std::make_shared<SubtitleSetup>(std::move(d));
    }
    // Abandoning first ends any running session, so that its Esc watcher leaves its loop and can
    // be joined. With a manual clock the test itself has to wake the sleepers, or the join would
    // wait forever.
    ~SetupWorld() {
        setup->abandon();
        // Repeats until a round finds no thread, as another may be started during the joins. The
        // list is swapped out under the lock and joined outside it, so such a start is not
        // blocked.
        for (;;) {
            std::vector<std::thread> running;
            {
                std::lock_guard lock(threads_mu_);
                running.swap(threads_);
            }
            if (running.empty()) break;
            for (auto& t : running) t.join();
        }
        // Comes after the joins, so the controller is still working for any job that needs it. The
        // variables cleared next belong to the whole process and would otherwise carry over into
        // the next world.
        controller->shutdown();
        ::unsetenv("TSR_FAKE_RENDERER_BOUNDS");
        ::unsetenv("TSR_FAKE_RENDERER_REFUSE");
        ::unsetenv("TSR_FAKE_RENDERER_SETUP_GEOMETRY");
    }

    // Does both steps of a begin, as a caller would. "busy" is this helper's own word for a slot
    // already taken.
    WindowResult begin(std::string language = "zh", bool running = false) {
        if (!setup->reserve()) return std::unexpected(std::string("busy"));
        return setup->begin_reserved(language, running, default_settings(false));
    }
    std::vector<std::string> requests() { return testing_support::fake_renderer_requests(dir_ / "requests.log"); }
    // Searches the whole log since the world was made, so it tells that a request was sent, not
    // how often or when.
    bool sent(const std::string& name) {
        auto all = requests();
        return std::ranges::find(all, name) != all.end();
    }
    // An event is one line of text made of window label, event name and payload, so a prefix can
    // select a window, an event or both.
    std::vector<std::string> events_to(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& e : windows.events())
            if (e.starts_with(prefix)) out.push_back(e);
        return out;
    }
    // The bounds are reported on the reader thread after the Setup reply.
    json wait_state_with_caption() {
        std::optional<ordered_json> st;
        wait_until([&] {
            st = setup->state();
            return st && !(*st)["caption"].is_null();
        });
        // Parsed again into plain json, whose objects compare without regard to key order. If the
        // wait runs out, the last state seen is returned, possibly with a null caption.
        return st ? json::parse(st->dump()) : json(nullptr);
    }

    std::filesystem::path dir_;
    // The order of these members matters: they are destroyed from the last to the first, so the
    // setup and the controller go before the store and windows they point to.
    FakeOverlayWindows windows;
    std::unique_ptr<SettingsStore> store;
    std::shared_ptr<OverlayController> controller;
    std::shared_ptr<SubtitleSetup> setup;

  private:
    std::mutex threads_mu_;
    std::vector<std::thread> threads_;
};

TEST(SubtitleSetup, TwoMonitorsRevealOnlyWhenBothMasksAreDrawn) {
    SetupWorld w;
    ASSERT_TRUE(w.begin());
    // Labels carry the number of the begin and the index of the monitor, both counted from 0.
    for (auto [label, left] : {std::pair{"subtitle-setup-0-0", 0}, {"subtitle-setup-0-1", 1920}}) {
        auto win = w.windows.window(label);
        ASSERT_TRUE(win) << label;
        EXPECT_EQ(win->rect, (platform::PixelRect{left, 0, left + 1920, 1080}));
        EXPECT_TRUE(win->visible);
        EXPECT_EQ(win->config.url, std::string("subtitle-setup.html?mask=") + label + "&lang=zh");
    }
    EXPECT_TRUE(w.setup->is_active());
    ASSERT_TRUE(w.setup->mask_ready("subtitle-setup-0-1"));
    EXPECT_FALSE(w.sent("RevealSetup"));
    EXPECT_TRUE(w.windows.window("main")->visible);
    // Counting reports instead of windows would reach two here and reveal while the first mask is
    // still undrawn.
    ASSERT_TRUE(w.setup->mask_ready("subtitle-setup-0-1"));  // again: nothing
    EXPECT_FALSE(w.sent("RevealSetup"));
    ASSERT_TRUE(w.setup->mask_ready("subtitle-setup-0-0"));
    EXPECT_TRUE(w.sent("RevealSetup"));
    EXPECT_FALSE(w.windows.window("main")->visible);

    ASSERT_TRUE(w.setup->finish(false));
    EXPECT_TRUE(w.windows.window("main")->visible);
    // Starts right after the finish, when the old masks may still be waiting to close. The new
    // labels start with 1, so they do not collide.
    ASSERT_TRUE(w.begin("en"));
    EXPECT_EQ(w.windows.window("subtitle-setup-1-0")->config.url, "subtitle-setup.html?mask=subtitle-setup-1-0&lang=en");
}

TEST(SubtitleSetup, LanguageIsEnglishOnlyForExactlyEn) {
    // Near misses, an empty string and another language all fall back to zh.
    for (const char* lang : {"EN", "en-US", "", "fr"}) {
        SetupWorld w;
        ASSERT_TRUE(w.begin(lang));
        EXPECT_TRUE(w.windows.window("subtitle-setup-0-0")->config.url.ends_with("&lang=zh")) << lang;
    }
}

TEST(SubtitleSetup, TheToolbarGoesWhereTheCaptionIs) {
    struct Case {
        const char* bounds;
        const char* toolbar;
        json caption;
    };
    // The middle of the caption's top edge picks the window. 2300 + 300 = 2600 is on the second
    // monitor, and left becomes 2300 - 1920 = 380. 700 + 300 = 1000 is on the first. 5000 + 300 =
    // 5300 at y -300 is on neither, so the first window gets the toolbar and left stays 5000.
    const Case cases[] = {
        {"2300,900,600,80,1.5", "subtitle-setup-0-1", {{"height", 80}, {"left", 380}, {"scale", 1.5}, {"top", 900}, {"width", 600}}},
        {"700,900,600,80,1", "subtitle-setup-0-0", {{"height", 80}, {"left", 700}, {"scale", 1.0}, {"top", 900}, {"width", 600}}},
        {"5000,-300,600,80,1", "subtitle-setup-0-0", {{"height", 80}, {"left", 5000}, {"scale", 1.0}, {"top", -300}, {"width", 600}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bounds);
        SetupWorld w(c.bounds);
        ASSERT_TRUE(w.begin());
        json st = w.wait_state_with_caption();
        EXPECT_EQ(st["toolbar"], c.toolbar);
        EXPECT_EQ(st["caption"], c.caption);
        EXPECT_EQ(st["resizable"], false);  // no design
        // With no design there is no starting size, so width is null rather than 0.
        EXPECT_TRUE(st["width"].is_null());
    }
}

TEST(SubtitleSetup, OverlappingBeginsAndFailedBeginsLeaveNoMasks) {
    SetupWorld w;
    // Taking the slot is enough to block others; no window has to exist yet.
    ASSERT_TRUE(w.setup->reserve());
    // A second begin while the first is under way is answered null.
    EXPECT_FALSE(w.setup->reserve());
    ASSERT_TRUE(w.setup->begin_reserved("zh", false, default_settings(false)));
    EXPECT_FALSE(w.setup->reserve());
    ASSERT_TRUE(w.setup->finish(false));

    // The second monitor's window cannot be made: the first is destroyed,
    // setup mode is left and the slot is free again.
    w.windows.refuse_create.insert("subtitle-setup-1-1");
    // The refused label starts with 1 because this is the second begin to open windows; the
    // refused reserves above used up no number.
    auto r = w.begin();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot create subtitle-setup-1-1");
    EXPECT_FALSE(w.windows.window("subtitle-setup-1-0"));
    EXPECT_FALSE(w.setup->is_active());
    auto req = w.requests();
    // Hiding the overlay is also logged as Show. It comes last because the clean-up leaves setup
    // mode first.
    EXPECT_EQ(req.back(), "Show");
    w.windows.monitors_fail = true;
    // Each failed begin here must give the slot back, or the next one would stop at "busy" instead
    // of its own error.
    EXPECT_FALSE(w.begin());
    w.windows.monitors_fail = false;
    // An empty monitor list is not an error of the query itself, so it has its own message.
    w.windows.screens.clear();
    r = w.begin();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoSetupMonitor);
    w.windows.screens = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0}};
    EXPECT_TRUE(w.begin());
}

TEST(SubtitleSetup, CancelPutsTheCaptionBackAndSaveHandsOverTheGeometry) {
    {
        SetupWorld w;
        // A saved position makes the cancel send RestorePosition; the second world saves none and
        // gets ResetPosition instead.
        ASSERT_TRUE(save_subtitle_position(*w.store, OverlayPosition{40, 700}));
        ASSERT_TRUE(w.begin());
        // Counting the requests so far lets the comparison cover just what finish sends, in order.
        const auto before = w.requests().size();
        ASSERT_TRUE(w.setup->finish(false));
        auto req = w.requests();
        EXPECT_EQ(std::vector<std::string>(req.begin() + before, req.end()),
                  (std::vector<std::string>{"Design", "RestorePosition", "Setup", "Show"}));
        EXPECT_EQ(w.events_to("main subtitle-setup:finished"), (std::vector<std::string>{"main subtitle-setup:finished null"}));
    }
    {
        SetupWorld w;
        ASSERT_TRUE(w.begin());
        const auto before = w.requests().size();
        ASSERT_TRUE(w.setup->finish(false));
        auto req = w.requests();
        EXPECT_EQ(std::vector<std::string>(req.begin() + before, req.end()),
                  (std::vector<std::string>{"Design", "ResetPosition", "Setup", "Show"}));
    }
    {
        SetupWorld w;
        ASSERT_TRUE(w.controller->apply_subtitle_design(valid_design()));
        ASSERT_TRUE(w.begin());
        ASSERT_TRUE(w.setup->set_scale(120));
        // set_scale only asks. The session has the new scale once the renderer's report arrives,
        // and finishing earlier could hand over the old one.
        ASSERT_TRUE(wait_until([&] { return w.wait_state_with_caption()["scale"] == 120; }));
        const auto before = w.requests().size();
        ASSERT_TRUE(w.setup->finish(true));
        auto req = w.requests();
        // Saved without a preview: no Design.
        EXPECT_EQ(std::vector<std::string>(req.begin() + before, req.end()), (std::vector<std::string>{"Setup", "Show"}));
        EXPECT_EQ(w.events_to("main subtitle-setup:finished"),
                  (std::vector<std::string>{
                      R"(main subtitle-setup:finished {"geometry":{"width":640,"scale":120},"design":null})"}));
        // The kept design has the new size: the next setup starts from it.
        auto kept = w.controller->current_subtitle_design();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->scale, 120u);
        EXPECT_EQ(kept->width, 640u);
    }
}

TEST(SubtitleSetup, ARenderersSizeOutsideTheDesignsRangesIsNotKept) {
    // The renderer reports 5000 DIP at 9 % after each Setup.
    ::setenv("TSR_FAKE_RENDERER_SETUP_GEOMETRY", "5000,9", 1);
    SetupWorld w;
    ASSERT_TRUE(w.controller->apply_subtitle_design(valid_design()));
    // The first round starts at the sample's 640 and 100 and saves 120. The second starts from
    // that saved size and cancels, so both rounds must end with 640 and 120 kept.
    for (int setup = 0; setup < 2; ++setup) {
        SCOPED_TRACE(setup);
        ASSERT_TRUE(w.begin());
        ASSERT_TRUE(w.setup->raise_caption());
        // Answered after the report of the Setup before it, so that report
        // has been heard.
        ASSERT_TRUE(w.setup->raise_caption());
        auto st = w.wait_state_with_caption();
        // Had the reported size been taken, these would read 5000 and 9.
        EXPECT_EQ(st["width"], 640);
        EXPECT_EQ(st["scale"], setup == 0 ? 100 : 120);
        if (setup == 0) {
            // A scale step goes out with the kept width, and the renderer takes it.
            ASSERT_TRUE(w.setup->set_scale(120));
            ASSERT_TRUE(wait_until([&] { return w.wait_state_with_caption()["scale"] == 120; }));
            ASSERT_TRUE(w.setup->finish(true));
            EXPECT_EQ(w.events_to("main subtitle-setup:finished"),
                      (std::vector<std::string>{
                          R"(main subtitle-setup:finished {"geometry":{"width":640,"scale":120},"design":null})"}));
        } else {
            // A cancel sends the kept design back, which the renderer draws.
            EXPECT_TRUE(w.setup->finish(false));
        }
        auto kept = w.controller->current_subtitle_design();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->width, 640u);
        EXPECT_EQ(kept->scale, 120u);
    }
}

TEST(SubtitleSetup, DuringATranslationOnlyPlacementIsAllowed) {
    SetupWorld w;
    ASSERT_TRUE(w.controller->apply_subtitle_design(valid_design()));
    // A design exists here, so it is the running flag alone that makes the setup not resizable.
    ASSERT_TRUE(w.begin("zh", true));
    auto r = w.setup->preview_design(valid_design());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kStopBeforeDesign);
    r = w.setup->set_scale(110);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kSetupNotResizable);
    EXPECT_TRUE(w.setup->raise_caption());
    // Moving stays allowed: both calls check that a setup has begun, not that it is resizable.
    EXPECT_TRUE(w.setup->reset_position());
    const auto before = w.requests().size();
    ASSERT_TRUE(w.setup->finish(true));
    // Saved, with nothing to hand over: the moved caption's place is saved already.
    EXPECT_EQ(w.events_to("main subtitle-setup:finished"),
              (std::vector<std::string>{R"(main subtitle-setup:finished {"geometry":null,"design":null})"}));
    // The overlay stays up for the running translation.
    auto req = w.requests();
    // No Design, because nothing was edited, and no Show, because the overlay is not hidden while
    // running.
    EXPECT_EQ(std::vector<std::string>(req.begin() + before, req.end()), (std::vector<std::string>{"Setup"}));
    // Without a setup these are quiet.
    EXPECT_TRUE(w.setup->raise_caption());
    EXPECT_TRUE(w.setup->reset_position());
    // An end without a setup counts as success, so a second Esc or a late cancel does no harm.
    EXPECT_TRUE(w.setup->finish(false));
}

TEST(SubtitleSetup, PreviewKeepsThePagesDesignButShowsTheSetupGeometry) {
    SetupWorld w;
    ASSERT_TRUE(w.controller->apply_subtitle_design(valid_design()));
    ASSERT_TRUE(w.begin());
    SubtitleDesign edited = valid_design();
    edited.theme = "neon";
    // Differs from the setup's own width of 640, so the state below shows whose number is kept.
    edited.width = 500;
    ASSERT_TRUE(w.setup->preview_design(edited));
    // Read without waiting: preview_design stores the edit before it returns.
    json st = json::parse(w.setup->state()->dump());
    EXPECT_EQ(st["design"]["theme"], "neon");
    EXPECT_EQ(st["design"]["width"], 500);
    SubtitleDesign bad = edited;
    bad.theme = "nope";
    // The controller refuses the unknown theme, and the earlier edit has to survive that. The save
    // below must therefore still carry neon.
    EXPECT_FALSE(w.setup->preview_design(bad));
    ASSERT_TRUE(w.setup->finish(true));
    auto finished = w.events_to("main subtitle-setup:finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_NE(finished[0].find(R"("theme":"neon")"), std::string::npos);
}

TEST(SubtitleSetup, EscEndsTheSetupOnlyOnAFreshPress) {
    SetupWorld w;
    // Waits until the poller has looked at the key twice more, so it has
    // seen its current state at least once.
    auto looked = [&] {
        const int from = w.windows.escape_reads.load();
        ASSERT_TRUE(wait_until([&] { return w.windows.escape_reads.load() >= from + 2; }));
    };
    // Set before the begin so that the watcher's first reading already finds the key down and
    // takes it as the baseline.
    w.windows.escape = true;  // held when the setup begins
    ASSERT_TRUE(w.begin());
    looked();
    // Posted jobs run only when the test asks for them. Without this call a wrongly posted cancel
    // would stay queued and the next check would pass for no reason.
    w.windows.run_posted();
    EXPECT_TRUE(w.setup->is_active());
    w.windows.escape = false;
    // The watcher has to see the key up before the next press, or it would take the two presses as
    // one long hold.
    looked();
    w.windows.escape = true;
    ASSERT_TRUE(wait_until([&] {
        // Called inside the wait because the watcher posts its cancel from its own thread, at a
        // moment the test cannot know.
        w.windows.run_posted();
        return !w.setup->is_active();
    }));
    EXPECT_EQ(w.events_to("main subtitle-setup:finished"), (std::vector<std::string>{"main subtitle-setup:finished null"}));
}

TEST(SubtitleSetup, MasksHearOfTheCloseAndGoAboutThreeHundredMsLater) {
    // Declared before the world, which keeps its address and whose threads sleep on it until they
    // are joined.
    platform::ManualClock clock;
    SetupWorld w("700,900,600,80,1", "", clock);
    ASSERT_TRUE(w.begin());
    ASSERT_TRUE(w.setup->finish(false));
    EXPECT_EQ(w.events_to("subtitle-setup-0-0 subtitle-setup:closing").size(), 1u);
    EXPECT_EQ(w.events_to("subtitle-setup-0-1 subtitle-setup:closing").size(), 1u);
    // The masks outlast finish itself; only the closing event has gone out so far.
    EXPECT_TRUE(w.windows.window("subtitle-setup-0-0"));
    // The closing wait sleeps beside the Esc watcher's poll.
    ASSERT_TRUE(wait_until([&] { return clock.sleepers() == 2; }));
    // One millisecond short of the 300 ms delay. It is far past the watcher's 10 ms poll, so the
    // watcher wakes, finds its session over and ends, which leaves a single sleeper.
    clock.advance(299ms);
    EXPECT_EQ(clock.sleepers(), 1u) << "the closing wait is still asleep";
    EXPECT_TRUE(w.windows.window("subtitle-setup-0-0"));
    EXPECT_TRUE(w.windows.window("subtitle-setup-0-1"));
    clock.advance(1ms);
    // The windows are destroyed on the closing thread after it wakes, hence the wait. The main
    // window must be the one left.
    EXPECT_TRUE(wait_until([&] { return w.windows.labels() == std::vector<std::string>{"main"}; }));
}

TEST(SubtitleSetup, ARendererFailureAbandonsTheSetup) {
    SetupWorld w;
    ASSERT_TRUE(w.begin());
    auto link = w.controller->current_link();
    ASSERT_TRUE(link);
    // Makes the controller report a renderer failure, which reaches the setup through the
    // abandon_setup callback.
    link->fail("字幕渲染失败。");
    // The slot empties before the windows hear of it: wait for the last word.
    ASSERT_TRUE(wait_until([&] { return !w.events_to("main subtitle-setup:finished").empty(); }));
    EXPECT_FALSE(w.setup->is_active());
    EXPECT_EQ(w.events_to("main subtitle-setup:finished"), (std::vector<std::string>{"main subtitle-setup:finished null"}));
    // A count of one also shows that the setup was not closed twice.
    EXPECT_EQ(w.events_to("subtitle-setup-0-0 subtitle-setup:closing").size(), 1u);
}

TEST(SubtitleSetup, AFailedRevealEndsTheSetup) {
    // The second argument makes the renderer turn down RevealSetup, while the requests of the
    // begin and of the cancel still work.
    SetupWorld w("700,900,600,80,1", "RevealSetup");
    ASSERT_TRUE(w.begin());
    // Succeeds because one mask is still to come, so nothing has been sent to be refused.
    ASSERT_TRUE(w.setup->mask_ready("subtitle-setup-0-0"));
    auto r = w.setup->mask_ready("subtitle-setup-0-1");
    ASSERT_FALSE(r);
    // The caller sees the refusal itself, not the outcome of the cancel that follows it.
    EXPECT_EQ(r.error(), "字幕命令被拒绝。");
    EXPECT_FALSE(w.setup->is_active());
    // The main window was hidden before the refused request, so it is the cancel that has shown it
    // again.
    EXPECT_TRUE(w.windows.window("main")->visible);
}

TEST(SubtitleSetup, MasksReadyBeforeTheBeginEndsAreRevealedByIt) {
    SetupWorld w;
    // Each page reports its mask as soon as its window shows, while the
    // begin is still opening windows and waiting for the renderer.
    w.windows.on_show = [&](const std::string& label) {
        // Runs inside show, on the thread of the begin, and takes the session lock. open_windows
        // must therefore not hold that lock while it shows a window, or this would deadlock.
        if (label.starts_with("subtitle-setup-")) (void)w.setup->mask_ready(label);
    };
    ASSERT_TRUE(w.begin());
    // Both reports came before the session had begun, so mask_ready did not reveal anything. The
    // request can only have come from the end of begin_reserved.
    EXPECT_TRUE(w.sent("RevealSetup"));
    EXPECT_FALSE(w.windows.window("main")->visible);
}

}  // namespace
}  // namespace tsr
