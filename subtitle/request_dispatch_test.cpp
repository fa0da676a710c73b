/*
 * Runs dispatch_request against a real command channel whose receiving end the test holds in place
 * of a render thread. Depending on the case that end answers from a helper thread, stays idle,
 * drops the request, is full or is closed, and the test then compares the error text and what is
 * left in the channel. Long limits such as 60s stand where the call should return early, short
 * ones such as 10ms where it should run out of time. Helper threads borrow the receiver, so they
 * are joined before it goes.
 */
#include "subtitle/request_dispatch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/subtitle_samples.hpp"

namespace tsr {
namespace {

using namespace std::chrono_literals;
using testing::sample_design;
using testing::sample_render_settings;

// Holds both ends, so the channel stays open until a test resets the receiver or the struct goes.
struct RenderEnd {
    RenderCommandSender sender;
    ChannelReceiver<RenderRequest> receiver;
};

// Capacity 1 lets a single command fill the channel. Without a published wake-up, posting queues
// the request and then fails.
RenderEnd make_render_end(std::size_t capacity = kRenderCommandCapacity, bool publish_wakeup = true) {
    auto [tx, rx] = make_channel<RenderRequest>(capacity);
    auto wakeup = std::make_shared<RenderWakeup>();
    if (publish_wakeup) wakeup->publish([] { return SubtitleResult{}; });
    return {{std::move(tx), wakeup}, std::move(rx)};
}

// Answers every command that has a slot with `result` until a Shutdown.
class Responder {
  public:
    // The thread keeps a reference to the receiver and the address of this object: the receiver
    // must outlive it, and the object must not move, which is why the tests build it in place.
    Responder(ChannelReceiver<RenderRequest>& rx, SubtitleResult result)
        : thread_([&rx, result, this] {
              while (auto c = rx.recv()) {
                  if (std::holds_alternative<command::Shutdown>(c->command)) return;
                  // Counted before the answer goes out, and for commands without a slot as well;
                  // answer does nothing harmful on an empty one.
                  ++handled_;
                  answer(c->reply, result);
              }
          }) {}
    // Stops it and tells how many commands it handled.
    int finish(const RenderCommandSender& sender) {
        (void)post_render_command(sender, {command::Shutdown{}, {}});
        // The counter is a plain int written by the thread; the join is what makes reading it here
        // free of a race.
        thread_.join();
        return handled_;
    }
    // Joins without posting a Shutdown, so finish has to come before any ASSERT that could leave
    // the scope; otherwise the thread may still sit in recv and the join never returns.
    ~Responder() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    // Declared before the thread because members are initialized in this order: the thread may
    // count as soon as it starts, and a later initialization would race with it.
    int handled_ = 0;
    std::thread thread_;
};

TEST(DispatchRequest, ChecksDataBeforeAnythingIsPosted) {
    SubtitleDesign bad_design = sample_design();
    bad_design.theme = "sparkle";
    RenderSettings bad_settings = sample_render_settings();
    bad_settings.overlay_width = 10;
    // The geometry rows stand on both sides of each limit: widths 350 and 900 pass while 349 and
    // 901 fail, scales 85 and 130 pass while 84 and 131 fail.
    struct Case {
        const char* what;
        Command command;
        const char* error;  // nullptr: posted and answered
    } cases[] = {
        {"second Initialize", command::Initialize{11, "3.7.0", sample_render_settings()}, "字幕组件已初始化。"},
        {"design null is not checked", command::Design{}, nullptr},
        {"unknown theme", command::Design{bad_design}, "字幕样式参数无效。"},
        {"settings", command::Settings{bad_settings}, "字幕设置无效。"},
        {"fixed check: settings first", command::ValidateFixed{bad_settings, bad_design}, "字幕设置无效。"},
        {"fixed check: then the design", command::ValidateFixed{sample_render_settings(), bad_design},
         "字幕样式参数无效。"},
        {"fixed check without design", command::ValidateFixed{sample_render_settings(), std::nullopt}, nullptr},
        {"geometry 350/85", command::SetupGeometry{{350, 85}}, nullptr},
        {"geometry 900/130", command::SetupGeometry{{900, 130}}, nullptr},
        {"width 349", command::SetupGeometry{{349, 100}}, "字幕尺寸无效。"},
        {"width 901", command::SetupGeometry{{901, 100}}, "字幕尺寸无效。"},
        {"scale 84", command::SetupGeometry{{600, 84}}, "字幕尺寸无效。"},
        {"scale 131", command::SetupGeometry{{600, 131}}, "字幕尺寸无效。"},
    };
    for (auto& c : cases) {
        auto end = make_render_end();
        // Declared after the channel ends, so it is destroyed, and its thread joined, before the
        // receiver that the thread reads from.
        std::optional<Responder> responder;
        // A refused case gets no responder: were it posted by mistake, the request would still lie
        // in the channel for try_recv to find.
        if (!c.error) responder.emplace(end.receiver, SubtitleResult{});
        auto r = dispatch_request(c.command, end.sender, 2s);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
            EXPECT_FALSE(end.receiver.try_recv().has_value()) << c.what << ": posted anyway";
        } else {
            EXPECT_TRUE(r) << c.what << " -> " << r.error();
            // Exactly one: the Shutdown that finish posts is not counted.
            EXPECT_EQ(responder->finish(end.sender), 1) << c.what;
        }
    }
}

TEST(DispatchRequest, CommandsWithoutSlotSucceedOnceQueued) {
    // Nobody handles the channel: these must not wait for an answer.
    const Command commands[] = {command::Translation{testing::sample_final_subtitle()}, command::ToggleLock{},
                                command::Hover{true}, command::Shutdown{}};
    auto end = make_render_end();
    // A wait for an answer would show as a failure, since nobody gives one and the timeout error
    // would come back after 10s.
    for (const auto& c : commands) EXPECT_TRUE(dispatch_request(c, end.sender, 10s)) << command_name(c);
    for (const auto& c : commands) {
        auto posted = end.receiver.try_recv();
        ASSERT_TRUE(posted) << command_name(c);
        EXPECT_EQ(posted->command, c) << command_name(c);
        EXPECT_FALSE(posted->reply) << command_name(c);
    }
}

TEST(DispatchRequest, ACaptionsTextsAreBoundedBeforeTheRenderThreadGetsThem) {
    std::string marks;
    // U+0301 takes two bytes in UTF-8, so the 40 marks are 80 bytes.
    for (int i = 0; i < 40; ++i) marks += "\u0301";
    SubtitleEvent e = testing::sample_final_subtitle();
    e.zh = "字a" + marks;
    // The letter after the marks shows that only the surplus marks go and the text behind them
    // stays.
    e.en = "a" + marks + "b";
    e.display_en = "e" + marks;
    e.message = "m" + marks;
    e.source = "cable" + marks;  // never drawn: passed on as it came
    auto end = make_render_end();
    ASSERT_TRUE(dispatch_request(command::Translation{e}, end.sender));
    auto posted = end.receiver.try_recv();
    ASSERT_TRUE(posted);
    const SubtitleEvent& got = std::get<command::Translation>(posted->command).event;
    // 30 marks of two bytes each, the first 60 of the 80 bytes; the last ten marks are cut.
    const std::string thirty = marks.substr(0, 30 * 2);
    EXPECT_EQ(got.zh, "字a" + thirty);
    EXPECT_EQ(got.en, "a" + thirty + "b");
    EXPECT_EQ(got.display_en, "e" + thirty);
    EXPECT_EQ(got.message, "m" + thirty);
    EXPECT_EQ(got.source, e.source);
}

TEST(DispatchRequest, PassesOnTheRenderThreadsAnswer) {
    auto end = make_render_end();
    {
        Responder responder(end.receiver, std::unexpected(std::string("当前不能调整字幕窗口。")));
        auto r = dispatch_request(command::LiveEdit{LiveEditScale{110}}, end.sender, 2s);
        // Finished before the ASSERT below, which could otherwise leave the block with the thread
        // still running.
        EXPECT_EQ(responder.finish(end.sender), 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "当前不能调整字幕窗口。");
    }
}

TEST(DispatchRequest, GivesUpWhenNoAnswerComes) {
    {
        // Queued but never handled: every command the render thread answers
        // is waited for, and goes as it came, with a slot.
        const Command commands[] = {command::Design{sample_design()},
                                    command::Settings{sample_render_settings()},
                                    command::ValidateFixed{sample_render_settings(), std::nullopt},
                                    command::Show{true},
                                    command::BeginTranslation{},
                                    command::LiveEdit{LiveEditScale{110}},
                                    command::Setup{SetupMode{true}},
                                    command::RevealSetup{},
                                    command::SetupGeometry{{600, 100}},
                                    command::ResetPosition{},
                                    command::RestorePosition{{100, 500}}};
        auto end = make_render_end();
        for (const auto& c : commands) {
            // Each command uses up its full 10ms, as the channel has room and only the answer is
            // missing.
            auto r = dispatch_request(c, end.sender, 10ms);
            ASSERT_FALSE(r) << command_name(c);
            EXPECT_EQ(r.error(), "字幕渲染操作超时。");
            // Taken out on each round, so that the next round finds its own command first.
            auto posted = end.receiver.try_recv();  // still takes effect later
            ASSERT_TRUE(posted) << command_name(c);
            EXPECT_EQ(posted->command, c) << command_name(c);
            // The slot still counts as present although the dispatcher has dropped its receiving
            // end; a late answer through it is simply lost.
            EXPECT_TRUE(posted->reply) << command_name(c);
        }
    }
    {
        // Handled but dropped without an answer: no need to wait the full time.
        auto end = make_render_end();
        // The received request is a temporary: it dies at once, and its slot closes with it.
        std::thread dropper([&] { (void)end.receiver.recv(); });
        auto started = std::chrono::steady_clock::now();
        auto r = dispatch_request(command::ResetPosition{}, end.sender, 60s);
        dropper.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "字幕渲染操作超时。");
        // The error text is the same as for a real timeout, so only the clock tells them apart:
        // well under the 60s limit means the closed slot ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
}

TEST(DispatchRequest, ABusyRenderThreadIsWaitedForWithinTheReplyLimit) {
    {
        // Room made while the reader waits: posted, and answered in time.
        auto end = make_render_end(1);
        // Takes the only place, so the Show sent below has to wait for room.
        ASSERT_TRUE(post_render_command(end.sender, {command::ToggleLock{}, {}}));
        std::thread busy([&] {
            // Gives the dispatcher time to meet the full channel; should it come later, the test
            // still passes, only without that wait.
            std::this_thread::sleep_for(50ms);
            auto first = end.receiver.recv();
            EXPECT_TRUE(first && std::holds_alternative<command::ToggleLock>(first->command));
            auto second = end.receiver.recv();
            ASSERT_TRUE(second);
            answer(second->reply, {});
        });
        EXPECT_TRUE(dispatch_request(command::Show{true}, end.sender, 60s));
        busy.join();
    }
    {
        // Still full when the limit is over: the render thread did not answer
        // in time, and nothing is left behind in the channel.
        auto end = make_render_end(1);
        ASSERT_TRUE(post_render_command(end.sender, {command::ToggleLock{}, {}}));
        // Hover has no reply slot, so the timeout can only come from the wait for room.
        auto r = dispatch_request(command::Hover{false}, end.sender, 50ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "字幕渲染操作超时。");
        // This is the ToggleLock that filled the channel; the empty read after it shows that the
        // Hover was dropped.
        EXPECT_TRUE(end.receiver.try_recv());
        EXPECT_FALSE(end.receiver.try_recv());
    }
}

TEST(DispatchRequest, RefusesWhenTheRenderThreadIsGone) {
    {
        auto end = make_render_end();
        // Closes the channel, so sending reports Closed and the dispatcher never starts to wait
        // for an answer.
        end.receiver.reset();
        auto r = dispatch_request(command::Show{false}, end.sender);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "字幕渲染已停止。");
    }
    {
        // Queued, but the render thread cannot be woken: no wait, and the
        // command stays queued.
        auto end = make_render_end(kRenderCommandCapacity, false);
        auto r = dispatch_request(command::Show{true}, end.sender, 60s);
        ASSERT_FALSE(r);
        // Only the prefix is compared, because the rest is the text that the wake-up itself
        // returned.
        EXPECT_TRUE(r.error().starts_with("唤醒字幕窗口失败：")) << r.error();
        EXPECT_TRUE(end.receiver.try_recv().has_value());
    }
}

}  // namespace
}  // namespace tsr
