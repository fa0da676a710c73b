// The subtitle setup through the loopback transport of the real client and
// its real renderer: a begin opens a mask per monitor, the mask's report and
// commands are answered, the end hands the main page its result, and a
// second setup after the first works the same; the program quits cleanly.
#include <gtest/gtest.h>

#include "tests/support/client_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/run.hpp"

namespace tsr::testing {
namespace {

using namespace std::chrono_literals;

std::string shown(const std::optional<ordered_json>& r) { return r ? r->dump() : "no reply"; }

TEST(SubtitleSetupProgram, SetupsBeginAndEndOverTheRealShell) {
    ClientHome home;
    auto run = start_loopback_client(home);
    ASSERT_TRUE(run) << run.error();
    ClientProcess* p = &run->process;
    LoopbackPage& main = *run->main;
    ASSERT_TRUE(main.listen("subtitle-setup:finished"));

    // A cancelled setup, then a saved one.
    const bool saves[] = {false, true};
    for (std::size_t n = 0; n < std::size(saves); ++n) {
        SCOPED_TRACE(saves[n] ? "save" : "cancel");
        auto r = main.reply(main.send("begin_subtitle_setup", {{"language", "zh"}}));
        ASSERT_TRUE(r && r->contains("ok")) << shown(r) << p->err();
        EXPECT_TRUE((*r)["ok"].is_null());

        const std::string label = "subtitle-setup-" + std::to_string(n) + "-0";
        auto opened = LoopbackPage::connect(run->info, label);
        ASSERT_TRUE(opened) << opened.error() << p->err();
        LoopbackPage& mask = **opened;
        ASSERT_TRUE(mask.listen("subtitle-setup:closing"));
        r = mask.reply(mask.send("subtitle_setup_mask_ready"));
        ASSERT_TRUE(r && r->contains("ok")) << shown(r) << p->err();
        r = mask.reply(mask.send("get_subtitle_setup_state"));
        ASSERT_TRUE(r && r->contains("ok")) << shown(r);
        EXPECT_EQ((*r)["ok"]["toolbar"], label);
        EXPECT_EQ((*r)["ok"]["resizable"], false);
        r = mask.reply(mask.send("raise_subtitle_setup_caption"));
        ASSERT_TRUE(r && r->contains("ok")) << shown(r);

        // A second begin while this one runs is answered null and opens nothing.
        r = main.reply(main.send("begin_subtitle_setup", {{"language", "zh"}}));
        ASSERT_TRUE(r && r->contains("ok")) << shown(r);
        EXPECT_TRUE((*r)["ok"].is_null());

        // The masks are told they close, and go 300 ms later whatever the
        // end still has to do; on a busy machine the reply can come after
        // that and goes nowhere, as to any closed page.
        r = mask.reply(mask.send("end_subtitle_setup", {{"save", saves[n]}}));
        EXPECT_TRUE(mask.event("subtitle-setup:closing", 5s)) << "the mask was not told it closes";
        if (r) {
            EXPECT_TRUE(r->contains("ok")) << shown(r) << p->err();
        }
        auto finished = main.event("subtitle-setup:finished");
        ASSERT_TRUE(finished) << p->err();
        // Not resizable without a design: nothing to hand back, but a save
        // still says it is one.
        if (saves[n])
            EXPECT_EQ(*finished, json::parse(R"({"geometry":null,"design":null})"));
        else
            EXPECT_TRUE(finished->is_null());
        r = main.reply(main.send("get_subtitle_setup_state"));
        ASSERT_TRUE(r && r->contains("ok")) << shown(r);
        EXPECT_TRUE((*r)["ok"].is_null());
    }
    EXPECT_TRUE(p->running()) << p->err();
    main.send("quit_app");
    EXPECT_EQ(p->wait(20s), 0) << p->err();
}

}  // namespace
}  // namespace tsr::testing
