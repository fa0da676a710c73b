// The overlay through the loopback transport of the real client: the
// renderer starts on demand, reports its visibility, and its loss stops the
// translation with a coded error event.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/client_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/wait.hpp"

namespace tsr::testing {
namespace {

using namespace std::chrono_literals;

pid_t renderer_of(pid_t client) {
    auto out = command_output({"pgrep", "-P", std::to_string(client), "-x", "tessarin-subtit"});
    return out && !out->empty() ? static_cast<pid_t>(std::stol(*out)) : 0;
}

TEST(OverlayProgram, ShowSaveLoseTheRendererAndQuit) {
    ClientHome home;
    auto run = start_loopback_client(home);
    ASSERT_TRUE(run) << run.error();
    ClientProcess* p = &run->process;
    LoopbackPage& main = *run->main;
    for (const char* event : {"overlay-visibility-changed", "translation:event"}) ASSERT_TRUE(main.listen(event)) << event;

    auto r = main.reply(main.send("set_overlay_visible", {{"visible", true}}));
    ASSERT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply") << p->err();
    // The renderer reports itself visible (the event may come before the reply).
    EXPECT_TRUE(wait_until(
        [&] {
            r = main.reply(main.send("get_overlay_visible"));
            return r && (*r)["ok"] == true;
        },
        kPatience, 100ms));

    // A saved record reaches the running renderer.
    auto settings = main.reply(main.send("get_settings"));
    ASSERT_TRUE(settings && settings->contains("ok"));
    json record = json::parse((*settings)["ok"].dump());
    record["overlayWidth"] = 640;
    r = main.reply(main.send("save_settings", {{"settings", record}}));
    ASSERT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply");

    const pid_t renderer = renderer_of(p->pid());
    ASSERT_GT(renderer, 0);
    ASSERT_EQ(::kill(renderer, SIGKILL), 0);
    auto failure = main.event("translation:event");
    ASSERT_TRUE(failure);
    EXPECT_EQ((*failure)["kind"], "error");
    EXPECT_EQ((*failure)["source"], "system");
    EXPECT_EQ((*failure)["message"], "OVERLAY_WINDOW_FAILED: 字幕显示异常，本次翻译已停止，请重新开始。");

    // Showing again starts a new renderer, which the quit then ends. Until
    // the stop the failure caused is through, the command asks for patience.
    ASSERT_TRUE(wait_until(
        [&] {
            r = main.reply(main.send("set_overlay_visible", {{"visible", true}}));
            return !(r && r->value("err", "") == "正在停止翻译，请稍后重新开始。");
        },
        kPatience, 100ms));
    ASSERT_TRUE(r && r->contains("ok")) << (r ? r->dump() : "no reply");
    const pid_t second = renderer_of(p->pid());
    ASSERT_GT(second, 0);
    EXPECT_NE(second, renderer);
    main.send("quit_app");
    EXPECT_EQ(p->wait(20s), 0) << p->err();
    EXPECT_NE(::kill(second, 0), 0);
}

}  // namespace
}  // namespace tsr::testing
