/*
 * Checks the reply reader, the record operations, the view's JSON and the request id, then the key
 * flow as a whole. `Flow` joins the real `HistoryWindow` and `ScreenshotTranslation` to fake
 * windows, a manual clock and one shared state. No request runs: `spawn_request` only collects
 * jobs, and a test plays the service by passing a result to `finish`. Tests steer the flow by
 * changing `Flow`'s fields between presses, since the callbacks read them when called.
 */
#include "client/screenshot_translation.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "client/testing/fake_overlay_windows.hpp"

namespace tsr {
namespace screenshot_translation_test {

using namespace std::chrono_literals;
using testing_support::FakeOverlayWindows;

// Repeats a whole UTF-8 unit, so `n` counts characters even where one takes several bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// The comma goes before each item except the first, so 0 gives an empty array and 100 a valid list
// at the limit.
std::string reply_with_items(std::size_t n) {
    std::string items;
    for (std::size_t i = 0; i < n; ++i) items += std::string(i ? "," : "") + R"({"translation":"ok"})";
    return R"({"request_id":"r1","items":[)" + items + "]}";
}

TEST(ScreenshotReply, AcceptsOnlyTheExactForm) {
    struct Case {
        const char* name;
        std::string body;
        bool valid;
    };
    // 4000 characters but 12,000 bytes, since this one takes three in UTF-8: the limit must count
    // characters, and one more `x` breaks it.
    const std::string chinese_4000 = repeat("中", 4000);
    // Both sides of the length limits are listed: 100 and 101 items, 4000 and 4001 characters of
    // translation, 200 and 201 of sender.
    const Case cases[] = {
        {"senders given, null and missing",
         R"({"items":[{"sender":"Ann","translation":"左边"},{"sender":null,"translation":"b"},{"translation":"c"}],"request_id":"r1"})",
         true},
        {"no items", R"({"request_id":"r1","items":[]})", true},
        {"100 items", reply_with_items(100), true},
        {"101 items", reply_with_items(101), false},
        {"4000 Chinese characters", R"({"request_id":"r1","items":[{"translation":")" + chinese_4000 + R"("}]})", true},
        {"4001 characters", R"({"request_id":"r1","items":[{"translation":")" + chinese_4000 + R"(x"}]})", false},
        {"blank translation", R"({"request_id":"r1","items":[{"translation":"  \t "}]})", false},
        {"ideographic space only", R"({"request_id":"r1","items":[{"translation":"\u3000"}]})", false},
        {"empty translation", R"({"request_id":"r1","items":[{"translation":""}]})", false},
        {"sender of 200", R"({"request_id":"r1","items":[{"sender":")" + repeat("名", 200) + R"(","translation":"a"}]})",
         true},
        {"sender of 201", R"({"request_id":"r1","items":[{"sender":")" + repeat("名", 201) + R"(","translation":"a"}]})",
         false},
        {"another request id", R"({"request_id":"r2","items":[]})", false},
        {"request id differing in case", R"({"request_id":"R1","items":[]})", false},
        {"extra top-level key", R"({"request_id":"r1","items":[],"model":"x"})", false},
        {"extra item key", R"({"request_id":"r1","items":[{"translation":"a","lang":"zh"}]})", false},
        {"repeated key", R"({"request_id":"r1","request_id":"r1","items":[]})", false},
        {"repeated item key", R"({"request_id":"r1","items":[{"translation":"a","translation":"b"}]})", false},
        {"missing items", R"({"request_id":"r1"})", false},
        {"missing translation", R"({"request_id":"r1","items":[{"sender":"a"}]})", false},
        {"number as translation", R"({"request_id":"r1","items":[{"translation":5}]})", false},
        {"items not an array", R"({"request_id":"r1","items":{}})", false},
        {"text after the object", R"({"request_id":"r1","items":[]} x)", false},
        {"not JSON", "<html>", false},
        {"empty body", "", false},
    };
    for (const auto& c : cases) {
        auto items = read_screenshot_reply(c.body, "r1");
        EXPECT_EQ(items.has_value(), c.valid) << c.name;
    }
    // A null sender and a missing one must both read as no sender, and `items` may come before
    // `request_id`.
    auto items = read_screenshot_reply(cases[0].body, "r1");
    ASSERT_TRUE(items);
    EXPECT_EQ(*items, (std::vector<ScreenshotItem>{{"Ann", "左边"}, {std::nullopt, "b"}, {std::nullopt, "c"}}));
}

TEST(ScreenshotRecordOps, GenerationsAndStores) {
    ScreenshotRecord r;
    reset_screenshot_state(r, 5);
    r.request_id = "a";
    r.pending = true;
    // Items of an earlier result, there to show that a failure leaves them in place.
    r.items = {{"x", "old"}};
    r.has_result = true;
    r.view = UpperOverlayView::Screenshot;

    // Another request's result is dropped; an error keeps the items.
    store_screenshot_result(r, "b", std::vector<ScreenshotItem>{{"y", "new"}});
    EXPECT_TRUE(r.pending);
    store_screenshot_result(r, "a", std::unexpected(std::string("失败")));
    EXPECT_FALSE(r.pending);
    EXPECT_EQ(r.message, "失败");
    EXPECT_EQ(r.items, (std::vector<ScreenshotItem>{{"x", "old"}}));
    EXPECT_TRUE(r.has_result);

    r.message = "earlier";
    // The zero time point still fills the optional, so the check below proves that a successful
    // store empties it.
    r.autohide_deadline = std::chrono::steady_clock::time_point{};
    store_screenshot_result(r, "a", std::vector<ScreenshotItem>{{std::nullopt, "new"}});
    EXPECT_EQ(r.items, (std::vector<ScreenshotItem>{{std::nullopt, "new"}}));
    EXPECT_TRUE(r.message.empty());
    EXPECT_FALSE(r.autohide_deadline);

    // The same login changes nothing; another empties it and leaves the panel.
    reset_screenshot_state(r, 5);
    EXPECT_EQ(r.request_id, "a");
    // A new generation drops what belonged to the old login, the pending flag included, or the
    // next press would wait for a request whose result is no longer accepted.
    reset_screenshot_state(r, 6);
    EXPECT_EQ(r.generation, 6u);
    EXPECT_TRUE(r.request_id.empty() && r.items.empty() && !r.has_result && !r.pending);
    EXPECT_EQ(r.view, UpperOverlayView::Hidden);
    // The history view is not the screenshot's to close.
    r.view = UpperOverlayView::History;
    reset_screenshot_state(r, 7);
    EXPECT_EQ(r.view, UpperOverlayView::History);
}

TEST(ScreenshotView, NullSenderAndNoCaptionYet) {
    ScreenshotView v;
    v.items = {{std::nullopt, "a"}};
    // The comparison is of text, so key order and `0.0` against `0` count. A missing sender is
    // written as null, not left out.
    EXPECT_EQ(serialize_screenshot_view(v).dump(),
              R"({"view":"hidden","width":0.0,"scale":0.0,"requestId":"","pending":false,"hasResult":false,)"
              R"("translateVkCode":0,"translateModifiers":0,"items":[{"sender":null,"translation":"a"}],"message":""})");
}

TEST(ScreenshotRequestId, VersionFourText) {
    // The third group starts with the version digit 4; the fourth starts with 8, 9, a or b, whose
    // top two bits are the variant 10.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string a = screenshot_request_id(), b = screenshot_request_id();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

// The flow on in-memory windows, a caption the test places and a clock it moves.
struct Flow {
    FakeOverlayWindows windows;
    ScreenshotState state;
    platform::ManualClock clock;
    // The second number is the caption's top: 900 leaves ample space above for the 120-pixel panel
    // at scale 1.0, while the blocked case uses 100.
    std::optional<OverlayBounds> bounds = OverlayBounds{700, 900, 600, 80, 1.0};
    std::vector<bool> spaces;
    bool overlay_ok = true;
    std::uint64_t generation = 3;
    std::vector<ScreenshotJob> jobs;
    std::shared_ptr<HistoryWindow> history;
    std::shared_ptr<ScreenshotTranslation> flow;
    // Shared with `gate`, so storing 0 here closes a gate that already exists and storing 1 opens
    // it again.
    std::shared_ptr<std::atomic<int>> readiness = std::make_shared<std::atomic<int>>(1);
    ScreenshotGate gate{readiness, true};

    // The lambdas capture `this`, so a `Flow` must not be copied or moved.
    Flow() {
        platform::WindowConfig config;
        config.label = "history";
        config.width = 600;
        config.height = 40;
        (void)windows.create(config);
        HistoryWindow::Deps h;
        h.windows = &windows;
        h.screenshot = &state;
        h.bounds = [this] { return bounds; };
        h.panel = [] {
            HistoryOverlay p;
            p.enabled = true;
            p.scale = 1.0f;
            p.inset_y = 8;
            return std::optional(p);
        };
        h.overlay_visible = [] { return true; };
        h.forward_screenshot_space = [this](bool blocked) { spaces.push_back(blocked); };
        h.current_generation = [this] { return generation; };
        // Background work is thrown away; tests call the hide check themselves after moving the
        // clock.
        h.spawn = [](std::function<void()>) {};
        h.clock = &clock;
        history = std::make_shared<HistoryWindow>(h);

        ScreenshotTranslation::Deps d;
        d.state = &state;
        d.history = history;
        d.show_overlay = [this]() -> WindowResult {
            if (overlay_ok) return {};
            return std::unexpected(std::string("no renderer"));
        };
        // Tokens are given at each load; raising `generation` is how a test changes the login.
        d.load_tokens = [this] { return LoadedTokens{generation, Tokens{"access", "refresh", "user", 0}}; };
        d.read_settings = [] {
            Settings s = default_settings(false);
            s.communication_language = "ko";
            return s;
        };
        // An empty job will do, without client or credentials, because nothing here runs it.
        d.new_job = [] { return ScreenshotJob{}; };
        d.spawn_request = [this](ScreenshotJob job) { jobs.push_back(std::move(job)); };
        flow = std::make_shared<ScreenshotTranslation>(d);
        // Forgets the window creation, so an empty log later proves that a press did nothing.
        windows.clear_log();
    }
    ScreenshotView view() { return history->build_screenshot_view(); }
    int changes() {
        int n = 0;
        for (const auto& e : windows.events()) n += e.starts_with("history screenshot:changed");
        return n;
    }
};

TEST(ScreenshotFlow, OnePressOneRequestUntilItEnds) {
    Flow f;
    f.flow->start(f.gate);
    ASSERT_EQ(f.jobs.size(), 1u);
    // A copy: later presses grow f.jobs and would leave a reference dangling.
    const ScreenshotJob job = f.jobs[0];
    EXPECT_EQ(job.language, "ko");
    EXPECT_EQ(job.generation, 3u);
    ASSERT_TRUE(job.tokens);
    ScreenshotView v = f.view();
    EXPECT_EQ(v.view, UpperOverlayView::Screenshot);
    EXPECT_TRUE(v.pending);
    EXPECT_EQ(v.request_id, job.request_id);
    EXPECT_EQ(v.request_id.size(), 36u);

    // A second press shows the panel again and starts nothing.
    f.flow->start(f.gate);
    // `pending` was still set, so the id is kept and no job is spawned.
    EXPECT_EQ(f.jobs.size(), 1u);
    EXPECT_EQ(f.view().request_id, job.request_id);

    f.flow->finish(job, std::vector<ScreenshotItem>{{"Ann", "集合"}});
    v = f.view();
    EXPECT_FALSE(v.pending);
    EXPECT_TRUE(v.has_result);
    EXPECT_EQ(v.items, (std::vector<ScreenshotItem>{{"Ann", "集合"}}));

    // The next press keeps the result until its own arrives.
    f.flow->start(f.gate);
    ASSERT_EQ(f.jobs.size(), 2u);
    EXPECT_NE(f.jobs[1].request_id, job.request_id);
    v = f.view();
    // `start` clears the message but not the items, so the panel can go on showing the old lines.
    EXPECT_TRUE(v.pending && v.has_result);
    f.flow->finish(f.jobs[1], std::unexpected(std::string(kShotTooFrequent)));
    v = f.view();
    EXPECT_EQ(v.message, kShotTooFrequent);
    // The one line from the first request outlives the second one's failure.
    EXPECT_EQ(v.items.size(), 1u);
}

TEST(ScreenshotFlow, ClosedGateNoRoomOrNoOverlay) {
    {
        Flow f;
        // Both keys return before touching the record or the windows. The later gate is closed by
        // its second field alone, although readiness is back at 1.
        f.readiness->store(0);
        f.flow->start(f.gate);
        f.flow->toggle(f.gate);
        f.readiness->store(1);
        f.flow->start(ScreenshotGate{f.readiness, false});
        EXPECT_TRUE(f.jobs.empty());
        EXPECT_TRUE(f.windows.events().empty());
    }
    {
        // The caption sits too high for a 120-pixel panel: its space is blocked.
        Flow f;
        f.bounds = OverlayBounds{700, 100, 600, 80, 1.0};
        f.flow->start(f.gate);
        EXPECT_TRUE(f.jobs.empty());
        EXPECT_EQ(f.spaces.back(), true);
        // Blocked leaves `start` before the record is written, so there is no pending request to
        // clean up.
        EXPECT_FALSE(f.view().pending);
    }
    {
        Flow f;
        // An overlay failure does not end the press at once: the record becomes pending, then
        // takes the window message, which also frees the next press to try again.
        f.overlay_ok = false;
        f.flow->start(f.gate);
        EXPECT_TRUE(f.jobs.empty());
        const ScreenshotView v = f.view();
        EXPECT_FALSE(v.pending);
        EXPECT_EQ(v.message, kShotWindowUnavailable);
        EXPECT_EQ(v.view, UpperOverlayView::Screenshot);
    }
}

TEST(ScreenshotFlow, ResultsOfAnotherLoginAreDropped) {
    Flow f;
    f.flow->start(f.gate);
    ASSERT_EQ(f.jobs.size(), 1u);
    // Logout clears at once; the late result finds another login.
    f.flow->clear();
    EXPECT_EQ(f.view().view, UpperOverlayView::Hidden);
    // The job carries generation 3 and the login is now 4, so `finish` resets the record and skips
    // the store.
    f.generation = 4;
    f.flow->finish(f.jobs[0], std::vector<ScreenshotItem>{{"Ann", "迟到"}});
    const ScreenshotView v = f.view();
    EXPECT_TRUE(v.items.empty());
    EXPECT_FALSE(v.has_result);
    EXPECT_TRUE(v.request_id.empty());
}

TEST(ScreenshotFlow, ViewKeyShowsAndHides) {
    Flow f;
    f.flow->toggle(f.gate);
    EXPECT_EQ(f.view().view, UpperOverlayView::Screenshot);
    EXPECT_TRUE(f.jobs.empty());
    f.flow->toggle(f.gate);
    EXPECT_EQ(f.view().view, UpperOverlayView::Hidden);
    EXPECT_FALSE(f.windows.window("history")->visible);
    // At least one announcement per press; the exact number is not fixed here.
    EXPECT_GE(f.changes(), 2);
}

TEST(ScreenshotAutoHide, TenSecondsAfterTheShownResultIsLaidOut) {
    Flow f;
    f.flow->start(f.gate);
    f.flow->finish(f.jobs[0], std::vector<ScreenshotItem>{{"Ann", "集合"}});
    // The page laid the shown result out.
    f.history->schedule_screenshot_autohide();
    f.state.with([](ScreenshotRecord& r) { EXPECT_TRUE(r.autohide_deadline); });

    // The limit is exact: at 9,999 ms the panel stays, at 10,000 ms it goes.
    f.clock.advance(9999ms);
    f.history->hide_screenshot_view_when_due();
    EXPECT_EQ(f.view().view, UpperOverlayView::Screenshot);
    f.clock.advance(1ms);
    f.history->hide_screenshot_view_when_due();
    EXPECT_EQ(f.view().view, UpperOverlayView::Hidden);

    // The view key in between cancels the wait; the next layout arms a new one.
    f.flow->toggle(f.gate);
    f.history->schedule_screenshot_autohide();
    f.clock.advance(5s);
    f.flow->toggle(f.gate);
    f.flow->toggle(f.gate);
    // 5 + 6 = 11 seconds have passed since the layout, more than the limit, but hiding and showing
    // the panel reset the deadline.
    f.clock.advance(6s);
    f.history->hide_screenshot_view_when_due();
    EXPECT_EQ(f.view().view, UpperOverlayView::Screenshot);
    f.history->schedule_screenshot_autohide();
    f.clock.advance(10s);
    f.history->hide_screenshot_view_when_due();
    EXPECT_EQ(f.view().view, UpperOverlayView::Hidden);

    // A pending request is never hidden.
    f.flow->start(f.gate);
    // Nothing has ended the request, so even 20 seconds, twice the limit, must leave the panel up.
    f.history->schedule_screenshot_autohide();
    f.clock.advance(20s);
    f.history->hide_screenshot_view_when_due();
    EXPECT_EQ(f.view().view, UpperOverlayView::Screenshot);
}

}  // namespace
}  // namespace tsr
