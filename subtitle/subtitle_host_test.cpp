/*
 * Runs the subtitle host in memory, without a child process: requests are encoded into one byte
 * string, run_subtitle_host reads it to the end, and the bytes it wrote are decoded back into
 * events. The render side is either the headless renderer, whose final state can be inspected, or
 * a small scripted one that refuses, fails or stalls on demand. The reader, writer and render loop
 * work at the same time, so the tests compare exact event lists where the order is fixed and
 * accept a range where it depends on timing. Results are read only after the host has returned or
 * its thread has been joined.
 */
#include "common/result.hpp"
#include "subtitle/subtitle_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <thread>

#include "common/testing/subtitle_samples.hpp"
#include "subtitle/headless_render.hpp"

namespace tsr {
namespace subtitle_host_test {

using namespace std::chrono_literals;
using testing::sample_design;
using testing::sample_final_subtitle;
using testing::sample_render_settings;

// Encodes the requests back to back, exactly as the client would send them. The result is a plain
// string, so tests can cut it with substr or append raw bytes to get a damaged stream.
std::string frames(const std::vector<Request>& requests) {
    MemoryWriter out;
    for (const auto& r : requests) EXPECT_TRUE(write_subtitle_command(out, r));
    return out.data;
}

// Protocol 11 with version "3.7.0" is the pair the host accepts here; the bad start cases change
// one of the two at a time.
Request initialize(std::uint64_t id = 1) { return {id, command::Initialize{11, "3.7.0", sample_render_settings()}}; }

// Decodes until the reader yields an empty optional, which marks the end of the bytes. A damaged
// frame fails the test and ends the loop with the events read so far, so a bad stream cannot loop
// for ever.
std::vector<Event> events_in(const std::string& bytes) {
    std::vector<Event> events;
    MemoryReader in(bytes);
    while (true) {
        auto e = read_subtitle_frame(in);
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // good result.
        EXPECT_TRUE(e) << e.error();
        if (!e || !*e) return events;
        events.push_back(std::move(**e));
    }
}

Event ok_reply(std::uint64_t id) { return event::Reply{id, {}}; }
// The text must match what the host sends character for character, since events are compared as
// whole values.
Event err_reply(std::uint64_t id, std::string text) { return event::Reply{id, std::unexpected(std::move(text))}; }
Event fault(std::string text) { return event::Fault{std::move(text)}; }

struct HostRun {
    SubtitleResult result;
    std::vector<Event> events;  // without the history panels
    // The render thread sends these beside the replies, so their place
    // among the replies is not fixed.
    std::vector<HistoryOverlay> histories;
};

// Runs one host from the first byte to its end on the calling thread and sorts what it wrote.
// History panels go to their own list, so the remaining events can be compared as one ordered
// sequence.
HostRun run_host(std::string input, RenderThread& render, SubtitleHostOptions options = {}) {
    auto out = std::make_shared<MemoryWriter>();
    // Without a callback a failed write would end the whole test process with exit code 1; this
    // turns it into an ordinary test failure. A callback set by the test is kept.
    if (!options.on_write_failure) options.on_write_failure = [] { ADD_FAILURE() << "a frame could not be written"; };
    auto result = run_subtitle_host(std::make_shared<MemoryReader>(std::move(input)), out, render, options);
    HostRun run{result, {}, {}};
    // The bytes can be read without a lock because the host returns only after the writer has put
    // out its last event.
    for (auto& e : events_in(out->data)) {
        if (auto* h = std::get_if<event::History>(&e))
            run.histories.push_back(std::move(h->overlay));
        else
            run.events.push_back(std::move(e));
    }
    return run;
}

// A render thread that does what the test tells it.
class ScriptedRender final : public RenderThread {
  public:
    // Three cases: a success starts the loop, an error is reported and ends run, and an empty
    // optional stays silent but still serves commands.
    std::optional<SubtitleResult> startup = SubtitleResult{};  // none: never reports
    // Commands whose label is not in the map are answered with success.
    std::map<std::string, std::string> refusals;               // label -> error answered
    std::optional<std::string> fail_after_translation;         // ends the loop with this
    std::chrono::milliseconds per_command{0};                  // a busy render thread
    // Counts the commands taken from the channel, including a translation that then ends the loop,
    // but not Shutdown.
    std::atomic<int> handled{0};
    bool ran = false;

    SubtitleResult run(RenderThreadContext ctx) override {
        ran = true;
        if (startup) {
            if (!*startup) {
                // The error goes out twice: through the startup channel to whoever waits for the
                // start, and as the result of run, which decides the result of the host.
                ctx.startup.try_send(*startup);
                return *startup;
            }
            // The wakeup is published before success is reported, so it is already there when the
            // start is seen. It has nothing to do, because this loop blocks in recv and needs no
            // waking.
            ctx.wakeup->publish([] { return SubtitleResult{}; });
            ctx.startup.try_send(*startup);
        }
        // The loop ends with success in two ways: on Shutdown, or when recv returns nothing more.
        while (auto c = ctx.commands.recv()) {
            std::this_thread::sleep_for(per_command);
            if (std::holds_alternative<command::Shutdown>(c->command)) return {};
            ++handled;
            // Leaves before answer is called, so the failure shows up as the result of the loop
            // and not as a refused request.
            if (std::holds_alternative<command::Translation>(c->command) && fail_after_translation)
                return std::unexpected(*fail_after_translation);
            auto it = refusals.find(std::string(render_command_label(c->command)));
            answer(c->reply, it == refusals.end() ? SubtitleResult{} : std::unexpected(it->second));
        }
        return {};
    }
};

TEST(SubtitleHost, RefusesABadStartWithTheRightFault) {
    RenderSettings bad_settings = sample_render_settings();
    // 100 lies below the lower bound of 160 named in the expected message.
    bad_settings.overlay_fixed_height = 100;
    // The body without its length prefix, so that the cases below can put a false length in front
    // of a valid request.
    const std::string init_body = encode_request(initialize());
    struct Case {
        const char* what;
        // A frame starts with a 4-byte little-endian length. The bytes 01 00 10 00 read as
        // 0x00100001 = 1048577, one more than 1 MiB. The strings are built with an explicit size
        // because a literal with zero bytes would otherwise end at the first one.
        std::string input;
        const char* error;
        // Input that gives no readable first request ends the host without any event. A request
        // that was read but is refused also sends its error as a Fault.
        bool fault_sent;
    } cases[] = {
        {"empty input", "", "字幕初始化参数缺失。", false},
        {"length 0", std::string("\0\0\0\0", 4) + init_body, "无法读取字幕初始化参数。", false},
        {"length over 1 MiB", std::string("\x01\x00\x10\x00", 4) + init_body, "无法读取字幕初始化参数。", false},
        {"input ends inside the frame", frames({initialize()}).substr(0, 20), "无法读取字幕初始化参数。", false},
        {"not JSON", std::string("\x03\0\0\0abc", 7), "无法读取字幕初始化参数。", false},
        {"first request is Show", frames({{7, command::Show{true}}}), "字幕初始化参数无效。", true},
        {"first request is Shutdown", frames({{0, command::Shutdown{}}}), "字幕初始化参数无效。", true},
        {"another version", frames({{1, command::Initialize{11, "3.7.1", sample_render_settings()}}}),
         "字幕组件版本不一致，请重新安装客户端。", true},
        {"version with a blank", frames({{1, command::Initialize{11, "3.7.0 ", sample_render_settings()}}}),
         "字幕组件版本不一致，请重新安装客户端。", true},
        {"protocol 10", frames({{1, command::Initialize{10, "3.7.0", sample_render_settings()}}}),
         "字幕组件版本不一致，请重新安装客户端。", true},
        {"settings refused", frames({{1, command::Initialize{11, "3.7.0", bad_settings}}}),
         "固定字幕高度须在 160–2160 像素之间。", true},
    };
    for (const auto& c : cases) {
        // A new one per case, because ran is never set back to false.
        ScriptedRender render;
        auto run = run_host(c.input, render);
        ASSERT_FALSE(run.result) << c.what;
        EXPECT_EQ(run.result.error(), c.error) << c.what;
        // The handshake is checked before the render thread is started, so a refused start must
        // not reach run.
        EXPECT_FALSE(render.ran) << c.what;
        if (c.fault_sent)
            EXPECT_EQ(run.events, std::vector<Event>{fault(c.error)}) << c.what;
        else
            EXPECT_TRUE(run.events.empty()) << c.what;
    }
}

TEST(SubtitleHost, AnswersEveryRequestThatCarriesAnId) {
    HeadlessRenderThread render;
    RenderSettings narrower = sample_render_settings();
    // Differs from the sample, so the final state shows that the Settings request was applied.
    narrower.overlay_width = 500;
    // Id 0 on a later request means that no answer is wanted, as with the first Translation and
    // ToggleLock. Initialize is answered even with id 0.
    auto run = run_host(frames({
                            initialize(0),
                            {1, command::Design{sample_design()}},
                            {2, command::Settings{narrower}},
                            {3, command::ValidateFixed{narrower, sample_design()}},
                            {4, command::Show{true}},
                            {5, command::BeginTranslation{}},
                            {0, command::Translation{sample_final_subtitle()}},
                            {6, command::Translation{sample_final_subtitle()}},
                            {7, command::Hover{true}},
                            {0, command::ToggleLock{}},
                            {8, command::Setup{SetupMode{true}}},
                            {9, command::RevealSetup{}},
                            {10, command::SetupGeometry{{700, 120}}},
                            {11, command::Setup{}},
                            {12, command::RestorePosition{{-40, 1040}}},
                            {13, command::Show{false}},
                            {14, command::ResetPosition{}},
                            {15, command::RestorePosition{{20, 900}}},
                        }),
                        render);
    ASSERT_TRUE(run.result) << run.result.error();
    // A state still waiting to be written gives way to the next one, so the
    // shown state may never be written when the writer falls behind.
    std::vector<Event> states;
    // State events are taken out of the list first, because their number depends on how fast the
    // writer is while the replies have a fixed order.
    std::erase_if(run.events, [&](const Event& e) {
        if (!std::holds_alternative<event::State>(e)) return false;
        states.push_back(e);
        return true;
    });
    // Ids 0 to 15 appear once and in order of sending. The single reply with id 0 belongs to
    // Initialize.
    const std::vector<Event> expected = {
        ok_reply(0), ok_reply(1), ok_reply(2),  ok_reply(3),  ok_reply(4),  ok_reply(5),  ok_reply(6),  ok_reply(7),
        ok_reply(8), ok_reply(9), ok_reply(10), ok_reply(11), ok_reply(12), ok_reply(13), ok_reply(14), ok_reply(15),
    };
    EXPECT_EQ(run.events, expected);
    // The last state, hidden, must arrive in both cases; only the earlier shown state may be
    // missing.
    EXPECT_TRUE(states == (std::vector<Event>{event::State{true}, event::State{false}}) ||
                states == (std::vector<Event>{event::State{false}}));
    // At the start, after the design, the settings and the teammate's
    // final, and after the new caption size. A panel still waiting to be
    // written gives way to the next, so a slow writer sends fewer; the
    // newest always arrives.
    ASSERT_GE(run.histories.size(), 1u);
    ASSERT_LE(run.histories.size(), 5u);
    ASSERT_TRUE(run.histories.back().design);
    // The width comes from SetupGeometry {700, 120}, the last request that changed the caption
    // size.
    EXPECT_EQ(run.histories.back().design->width, 700u);
    // Only when all five panels arrived does an index tell which change a panel belongs to.
    if (run.histories.size() == 5u) {
        // The first panel is sent at the start, before the Design request has been handled.
        EXPECT_FALSE(run.histories[0].design);
        EXPECT_EQ(run.histories[1].design, sample_design());
        EXPECT_EQ(run.histories[2].background, "rgba(241,249,253,0.85)");
    }

    // The commands reached the render thread in order.
    const auto& s = render.state();
    EXPECT_EQ(s.settings, narrower);
    ASSERT_TRUE(s.design);
    EXPECT_EQ(s.design->width, 700u);
    EXPECT_EQ(s.design->scale, 120u);
    EXPECT_FALSE(s.visible);
    EXPECT_EQ(s.lock, LockState::Inactive);  // hiding ends the translation lock
    EXPECT_FALSE(s.setup_mode);
    // One translation came with id 0 and one with id 6; both count, answered or not.
    EXPECT_EQ(s.translations, 2u);
    // The last RestorePosition wins over the earlier {-40, 1040} and over the reset between them.
    EXPECT_EQ(s.position, (OverlayPosition{20, 900}));
}

TEST(SubtitleHost, ShutdownStopsReadingAtOnce) {
    HeadlessRenderThread render;
    // The Show behind Shutdown is in the input but must have no effect: no reply with id 5, and
    // the caption stays hidden.
    auto run = run_host(frames({initialize(), {0, command::Shutdown{}}, {5, command::Show{true}}}), render);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.events, std::vector<Event>{ok_reply(1)});
    EXPECT_FALSE(render.state().visible);

    // Shutdown with an id is answered at once, but the render loop may end
    // and the host stop the writer before that answer is written.
    HeadlessRenderThread answered;
    run = run_host(frames({initialize(), {3, command::Shutdown{}}}), answered);
    ASSERT_TRUE(run.result);
    // Only the Initialize reply is certain. If a second event arrived, it must be the answer to
    // Shutdown and nothing else.
    ASSERT_GE(run.events.size(), 1u);
    EXPECT_EQ(run.events[0], ok_reply(1));
    if (run.events.size() > 1) {
        EXPECT_EQ(run.events, (std::vector<Event>{ok_reply(1), ok_reply(3)}));
    }
}

// Once the start has succeeded, bad input is reported to the client as a Fault, and the render
// loop is then ended in the normal way.
TEST(SubtitleHost, ReaderFailuresEndInOneFaultAndAnOrderlyExit) {
    struct Case {
        const char* what;
        // The bytes 02 00 00 00 announce a body of two bytes, "{]", so the frame is complete but
        // its content cannot be parsed. Cutting a Show frame to 10 bytes leaves the length and 6
        // bytes of the body.
        std::string input;
        // A second Initialize gets both an error reply for its id and a Fault, and the request
        // with id 4 behind it gets no answer.
        std::vector<Event> expected;
    } cases[] = {
        {"a later frame is not JSON", frames({initialize()}) + std::string("\x02\0\0\0{]", 6),
         {ok_reply(1), fault("字幕通信消息无效。")}},
        {"a later frame is cut short",
         frames({initialize()}) + frames({{2, command::Show{true}}}).substr(0, 10),
         {ok_reply(1), fault("字幕通信消息无效。")}},
        {"a second Initialize", frames({initialize(), initialize(9), {4, command::ResetPosition{}}}),
         {ok_reply(1), err_reply(9, "字幕组件已初始化。"), fault("字幕组件已初始化。")}},
    };
    for (const auto& c : cases) {
        HeadlessRenderThread render;
        auto run = run_host(c.input, render);
        // The host still succeeds: the Fault tells the client what happened, while the result
        // follows the render loop, which ended without an error.
        EXPECT_TRUE(run.result) << c.what;
        EXPECT_EQ(run.events, c.expected) << c.what;
    }
}

// Refused data and the refusals that leave the renderer as it was are only
// answered: the reader goes on with the next request.
TEST(SubtitleHost, RefusalsThatChangeNothingAreOnlyAnswered) {
    SubtitleDesign bad = sample_design();
    // Too small to pass validation. The expected text is taken from validate_subtitle_design
    // itself, so this test does not depend on its wording.
    bad.width = 10;
    struct Case {
        const char* what;
        std::vector<Request> requests;
        // Lists only what follows the Initialize reply; that reply is put in front when the lists
        // are compared.
        std::vector<Event> expected;
    } cases[] = {
        {"refused sizes", {{4, command::SetupGeometry{{100, 100}}}, {5, command::ResetPosition{}}},
         {err_reply(4, "字幕尺寸无效。"), ok_reply(5)}},
        {"refused sizes without id", {{0, command::SetupGeometry{{100, 100}}}, {5, command::ResetPosition{}}},
         {ok_reply(5)}},
        {"a refused design", {{2, command::Design{bad}}, {3, command::ResetPosition{}}},
         {err_reply(2, std::string(validate_subtitle_design(bad).error())), ok_reply(3)}},
        {"a refused live edit", {{2, command::LiveEdit{LiveEditScale{100}}}, {3, command::ResetPosition{}}},
         {err_reply(2, "当前不能调整字幕窗口。"), ok_reply(3)}},
    };
    for (const auto& c : cases) {
        HeadlessRenderThread render;
        std::vector<Request> all{initialize()};
        all.insert(all.end(), c.requests.begin(), c.requests.end());
        auto run = run_host(frames(all), render);
        EXPECT_TRUE(run.result) << c.what;
        std::vector<Event> expected{ok_reply(1)};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(run.events, expected) << c.what;
    }
    // The render thread's own refusals, command by command.
    const struct {
        const char* label;
        Command command;
        // True when the reader carries on after the refusal. For Show and ResetPosition the
        // refusal is followed by a Fault and reading stops.
        bool goes_on;
    } refused[] = {
        {"应用字幕样式", command::Design{sample_design()}, true},
        {"校验固定字幕高度", command::ValidateFixed{sample_render_settings(), std::nullopt}, true},
        {"应用字幕设置", command::Settings{sample_render_settings()}, true},
        {"切换字幕调整模式", command::Setup{SetupMode{false}}, true},
        {"显示或隐藏字幕", command::Show{true}, false},
        {"重置字幕位置", command::ResetPosition{}, false},
    };
    for (const auto& r : refused) {
        ScriptedRender render;
        render.refusals[r.label] = "拒绝。";
        // The RestorePosition behind the refused command is the probe: its reply with id 3 appears
        // only if the reader went on.
        auto run = run_host(frames({initialize(), {2, r.command}, {3, command::RestorePosition{{0, 0}}}}), render);
        ASSERT_TRUE(run.result) << r.label;
        const std::vector<Event> expected =
            r.goes_on ? std::vector<Event>{ok_reply(1), err_reply(2, "拒绝。"), ok_reply(3)}
                      : std::vector<Event>{ok_reply(1), err_reply(2, "拒绝。"), fault("拒绝。")};
        EXPECT_EQ(run.events, expected) << r.label;
    }
}

// Id 0 suppresses the error reply but not its effect: the refused Show still leads to a Fault, and
// the ResetPosition with id 5 is not answered.
TEST(SubtitleHost, ARenderAnswerRefusedWithoutIdStillStopsTheReader) {
    ScriptedRender render;
    render.refusals["显示或隐藏字幕"] = "显示失败。";
    auto run = run_host(frames({initialize(), {0, command::Show{true}}, {5, command::ResetPosition{}}}), render);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.events, (std::vector<Event>{ok_reply(1), fault("显示失败。")}));
}

TEST(SubtitleHost, RenderStartFailureIsReportedAndEndsWithAnError) {
    ScriptedRender render;
    // The outer SubtitleResult makes the optional hold an error. An empty optional would mean a
    // start that is never reported.
    render.startup = SubtitleResult(std::unexpected(std::string("字幕窗口创建失败。")));
    auto run = run_host(frames({initialize(4)}), render);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "字幕窗口创建失败。");
    // The host's Fault always arrives; the reader's Reply and Fault only when
    // they were queued before the host stopped the writer.
    ASSERT_FALSE(run.events.empty());
    // The same text can arrive twice, once from the host and once from the reader, so only a lower
    // bound is checked.
    EXPECT_GE(std::count(run.events.begin(), run.events.end(), fault("字幕窗口创建失败。")), 1);
    for (const auto& e : run.events)
        EXPECT_TRUE(e == fault("字幕窗口创建失败。") || e == err_reply(4, "字幕窗口创建失败。")) << event_name(e);
}

TEST(SubtitleHost, NoStartupResultInTimeEndsTheLoopInOrder) {
    ScriptedRender render;
    // An empty optional is not an error: run goes straight to its loop and neither reports a start
    // nor publishes a wakeup.
    render.startup.reset();  // reports nothing, but handles commands
    SubtitleHostOptions options;
    // Replaces the default of 8000 ms, so the test does not have to sit through it.
    options.startup_wait = 50ms;
    auto run = run_host(frames({initialize(), {2, command::Show{true}}}), render, options);
    EXPECT_TRUE(run.result);
    // Neither request is answered, not even Initialize; the one Fault is all the client gets. The
    // result is still a success because the render loop ended without an error.
    EXPECT_EQ(run.events, std::vector<Event>{fault("字幕初始化超时。")});
}

TEST(SubtitleHost, ABurstWaitsForTheBusyRenderThreadInsteadOfEndingIt) {
    // Three channels' worth of captions, then a question: every one reaches
    // the render thread, and the reader goes on.
    ScriptedRender render;
    // Makes the render thread slower than a reader that takes its input from memory, so the
    // command channel fills up.
    render.per_command = 1ms;
    std::vector<Request> requests{initialize()};
    for (int i = 0; i < 3 * static_cast<int>(kRenderCommandCapacity); ++i)
        requests.push_back({0, command::Translation{sample_final_subtitle()}});
    // Has an id, so its reply shows that the reader was still working after the burst.
    requests.push_back({2, command::Show{true}});
    auto run = run_host(frames(requests), render);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.events, (std::vector<Event>{ok_reply(1), ok_reply(2)}));
    // The extra one is Show. Initialize is dealt with by the handshake and does not count as a
    // command here.
    EXPECT_EQ(render.handled, 3 * static_cast<int>(kRenderCommandCapacity) + 1);
}

// An error that ends the render loop is both the result of the host and the last event the client
// receives.
TEST(SubtitleHost, RenderLoopFailureIsTheLastFault) {
    ScriptedRender render;
    render.fail_after_translation = "字幕显示积压超过限制，请重新开始翻译。";
    auto run = run_host(frames({initialize(), {0, command::Translation{sample_final_subtitle()}}}), render);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "字幕显示积压超过限制，请重新开始翻译。");
    EXPECT_EQ(run.events, (std::vector<Event>{ok_reply(1), fault("字幕显示积压超过限制，请重新开始翻译。")}));
}

TEST(SubtitleHost, AFailedWriteStopsTheWriter) {
    // Fails from the first write on, so not even the Initialize reply gets through.
    class BrokenPipe final : public ByteWriter {
      public:
        tsr::Result<void> write_all(std::string_view) override {
            return std::unexpected(std::string("Broken pipe"));
        }
    };
    HeadlessRenderThread render;
    int failures = 0;
    SubtitleHostOptions options;
    options.on_write_failure = [&] { ++failures; };
    auto result = run_subtitle_host(std::make_shared<MemoryReader>(frames({initialize()})),
                                    std::make_shared<BrokenPipe>(), render, options);
    // A lost client does not turn the result into an error, since the render loop itself ended
    // well.
    EXPECT_TRUE(result);
    // Exactly one call, because the writer stops at the first failure instead of trying the next
    // frame.
    EXPECT_EQ(failures, 1);
}

// Holds every write until released, like a client that stopped reading.
class StalledClient final : public ByteWriter {
  public:
    tsr::Result<void> write_all(std::string_view bytes) override {
        std::unique_lock lock(mu_);
        writing_ = true;
        cv_.notify_all();
        // Waiting gives up the mutex, which lets the test thread in to set released_. Once it is
        // set, later writes pass without a pause.
        cv_.wait(lock, [&] { return released_; });
        data.append(bytes);
        return {};
    }
    void wait_until_writing() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return writing_; });
    }
    void release() {
        {
            // The lock ends before the notification, so a woken thread does not run straight into
            // a held mutex.
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Filled under the mutex but read without it, so the host thread must have been joined before
    // a test looks at it.
    std::string data;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool writing_ = false;
    bool released_ = false;
};

// Answers every command, but only once the writer is stuck on its first
// frame, and tells when its loop has ended.
class RenderBehindStalledClient final : public RenderThread {
  public:
    // Keeps a reference, so the client must outlive this object.
    explicit RenderBehindStalledClient(StalledClient& client) : client_(client) {}
    SubtitleResult run(RenderThreadContext ctx) override {
        ctx.wakeup->publish([] { return SubtitleResult{}; });
        ctx.startup.try_send(SubtitleResult{});
        // Must come after the start is reported. The frame the writer gets stuck on is the
        // Initialize reply, which waits for that report; the other way round, nothing would be
        // written until the startup wait ran out.
        client_.wait_until_writing();
        while (auto c = ctx.commands.recv()) {
            // Breaks instead of returning, so that ended_ is set on both ways out of the loop.
            if (std::holds_alternative<command::Shutdown>(c->command)) break;
            answer(c->reply, {});
        }
        {
            std::lock_guard lock(mu_);
            ended_ = true;
        }
        cv_.notify_all();
        return {};
    }
    bool wait_until_ended(std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        // Returns the value of ended_ when the time is up, so false means that the loop is still
        // running.
        return cv_.wait_for(lock, limit, [&] { return ended_; });
    }

  private:
    StalledClient& client_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
};

TEST(SubtitleHost, ABacklogTowardsTheClientStopsTheReader) {
    std::vector<Request> requests = {initialize()};
    // Ids run from 2 to 266 with a capacity of 256. The stuck writer holds reply 1, the channel
    // takes replies 2 to 257, and reply 258 finds no room, so some requests are left over on
    // purpose.
    for (std::uint64_t id = 2; id <= kWriterChannelCapacity + 10; ++id)
        requests.push_back({id, command::ResetPosition{}});
    auto client = std::make_shared<StalledClient>();
    RenderBehindStalledClient render(*client);
    SubtitleResult result;
    // The host needs its own thread because it cannot finish until this one releases the client.
    std::thread host(
        [&] { result = run_subtitle_host(std::make_shared<MemoryReader>(frames(requests)), client, render); });
    // The reader gives up once the writer channel is full, which ends the
    // render loop; only then does the client read again.
    const bool ended = render.wait_until_ended(30s);
    // Released and joined before the first ASSERT. An ASSERT returns from the test at once, and
    // destroying a thread that is still joinable would end the process.
    client->release();
    host.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(result);
    const auto events = events_in(client->data);
    // The Initialize reply the stalled writer held and the 256 queued behind
    // it; the reader's Fault found no room and was dropped.
    ASSERT_EQ(events.size(), 1 + kWriterChannelCapacity);
    EXPECT_EQ(events.front(), ok_reply(1));
    // Reply 257 is the last that fitted, which shows that the queued replies were kept in order
    // and none of them was pushed out.
    EXPECT_EQ(events.back(), ok_reply(1 + kWriterChannelCapacity));
}

TEST(SubtitleHost, LiveEditAppliesToTheCaptionOnlyWhileUnlocked) {
    HeadlessRenderThread render;
    SubtitleDesign restyled = sample_design();
    restyled.theme = "radio";
    restyled.ink = "#000000";
    restyled.width = 350;  // a style never changes the size
    auto run = run_host(frames({initialize(0),
                                {1, command::Design{sample_design()}},
                                {2, command::LiveEdit{LiveEditScale{120}}},  // hidden
                                {3, command::Show{true}},
                                {4, command::BeginTranslation{}},  // lock shortcut set: unlocked
                                {5, command::LiveEdit{LiveEditScale{120}}},
                                {6, command::LiveEdit{LiveEditStyle{restyled}}},
                                {7, command::LiveEdit{LiveEditScale{200}}}}),
                        render);
    ASSERT_TRUE(run.result);
    SubtitleDesign scaled = sample_design();
    scaled.scale = 120;
    // Starts from the scaled design, so the expected result keeps the scale of 120 and the old
    // width while theme and ink change.
    SubtitleDesign styled = scaled;
    styled.theme = "radio";
    styled.ink = "#000000";
    // State and LiveSaved come before the reply of the request that caused them. The last edit is
    // refused for its value of 200, not for the lock, and produces no LiveSaved.
    const std::vector<Event> expected = {
        ok_reply(0), ok_reply(1), err_reply(2, "当前不能调整字幕窗口。"), event::State{true}, ok_reply(3), ok_reply(4),
        event::LiveSaved{scaled}, ok_reply(5), event::LiveSaved{styled}, ok_reply(6),
        err_reply(7, "字幕样式参数无效。"),
    };
    EXPECT_EQ(run.events, expected);
    // The refused edit left the last accepted design in place.
    EXPECT_EQ(render.state().design, styled);
}

TEST(EffectiveOverlayHeight, FullWithTwoLanesElseThreeQuartersAtLeast70) {
    struct Case {
        std::uint32_t height;
        // me and streamer stand for the same lane and cable for the other, so me with streamer
        // still counts as one lane, and so does none at all.
        bool me, cable, streamer;
        // 98 gives 73.5 and expects 74, 94 gives 70.5 and expects 71, and 90 gives 67.5, which the
        // minimum lifts to 70. The largest height gives 3221225471.25 and expects 3221225472;
        // three times that height would not fit in 32 bits.
        std::uint32_t expected;
    } cases[] = {
        {160, true, true, false, 160},  {160, false, false, false, 120}, {160, false, true, true, 160},
        {160, true, false, true, 120},  {160, false, true, false, 120},  {90, true, false, false, 70},
        {98, false, false, false, 74},  {94, false, false, false, 71},   {0, false, false, false, 70},
        {4294967295u, false, false, false, 3221225472u},
    };
    for (const auto& c : cases) {
        RenderSettings s = sample_render_settings();
        s.overlay_height = c.height;
        s.me_enabled = c.me;
        s.cable_enabled = c.cable;
        s.streamer_mode = c.streamer;
        EXPECT_EQ(effective_overlay_height(s), c.expected)
            << c.height << " me=" << c.me << " cable=" << c.cable << " streamer=" << c.streamer;
    }
}

}  // namespace
}  // namespace tsr
