// The built tessarin-subtitle over its pipes: the protocol, start-up and exit.
// It opens its window on the test display, so these take the display's lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <poll.h>
#include <signal.h>

#include "common/subtitle_protocol.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "platform/fd_stream.hpp"
#include "subtitle/subtitle_fixed.hpp"
#include "platform/process.hpp"
#include "subtitle/program_test_support.hpp"

namespace tsr {
namespace subtitle_program_test {

using namespace std::chrono_literals;
using testing::sample_design;
using testing::sample_final_subtitle;
using testing::sample_render_settings;

using program_testing::initialize;
using program_testing::ok_reply;
using program_testing::program_path;
using program_testing::Renderer;

TEST(SubtitleProgramOnX11Display, AnswersEveryCommandThatAsksAndEndsCleanlyAtEndOfInput) {
    Renderer renderer;
    ASSERT_TRUE(renderer.started());
    renderer.send(initialize(1));
    EXPECT_EQ(renderer.next(), ok_reply(1));

    RenderSettings fixed = sample_render_settings();
    fixed.overlay_fixed_height = 512;
    // Every command, numbered as the client numbers them: the ones that ask
    // for a reply get an id, the others go with 0.
    const Command commands[] = {
        command::Design{sample_design()},
        command::Settings{fixed},
        command::ValidateFixed{fixed, std::nullopt},
        command::Show{true},
        command::BeginTranslation{},
        command::Translation{sample_final_subtitle()},
        command::LiveEdit{LiveEditScale{120}},
        command::ToggleLock{},
        command::Hover{true},
        command::Setup{SetupMode{true}},
        command::RevealSetup{},
        command::SetupGeometry{{640, 110}},
        command::Setup{},
        command::ResetPosition{},
        command::RestorePosition{{120, 1000}},
        command::Design{},
    };
    std::uint64_t next_id = 2;
    for (const auto& c : commands) {
        const std::uint64_t id = command_asks_reply(c) ? next_id++ : 0;
        renderer.send({id, c});
        if (std::holds_alternative<command::LiveEdit>(c)) {
            // Unlocked by BeginTranslation, since a lock shortcut is set.
            auto saved = renderer.next();
            ASSERT_TRUE(saved && std::holds_alternative<event::LiveSaved>(*saved))
                << (saved ? encode_event(*saved) : std::string("nothing"));
            EXPECT_EQ(std::get<event::LiveSaved>(*saved).design.scale, 120u);
        }
        if (id != 0) {
            EXPECT_EQ(renderer.next(), ok_reply(id)) << command_name(c);
        }
        if (std::holds_alternative<command::Show>(c)) {
            EXPECT_EQ(renderer.last_state(), true);
        }
    }

    renderer.close_input();
    renderer.expect_no_more_output();
    EXPECT_EQ(renderer.exit_code(), 0);
}

TEST(SubtitleProgramOnX11Display, AWrongFirstRequestGivesExactlyOneFaultAndExitCode1) {
    struct Case {
        const char* what;
        Request first;
        const char* fault;
    } cases[] = {
        {"Show first", {7, command::Show{true}}, "字幕初始化参数无效。"},
        {"another version", initialize(1, 11, "3.7.1"), "字幕组件版本不一致，请重新安装客户端。"},
        {"another protocol", initialize(1, 10), "字幕组件版本不一致，请重新安装客户端。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Renderer renderer;
        ASSERT_TRUE(renderer.started());
        renderer.send(c.first);
        EXPECT_EQ(renderer.next(), Event(event::Fault{c.fault}));
        renderer.expect_no_more_output();
        EXPECT_EQ(renderer.exit_code(), 1);
    }
}

TEST(SubtitleProgramOnX11Display, ACopyWithoutItsFontsFailsToStartWithExitCode1) {
    const auto dir = std::filesystem::temp_directory_path() / ("tsr-nofonts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(program_path(), dir / "tessarin-subtitle",
                               std::filesystem::copy_options::overwrite_existing);
    {
        Renderer renderer(dir / "tessarin-subtitle");
        ASSERT_TRUE(renderer.started());
        renderer.send(initialize(1));
        // The host's Fault always arrives. The reader's failed reply and its
        // Fault come only if they reach the writer before its stop marker,
        // and may come before or after the host's Fault.
        const std::string error = "字体资源读取失败，请重新安装客户端。";
        const Event host_fault = event::Fault{"字幕渲染失败（初始化字体和显卡）：" + error};
        std::vector<Event> events;
        while (auto e = renderer.next()) events.push_back(*e);
        EXPECT_EQ(std::count(events.begin(), events.end(), host_fault), 1);
        for (const auto& e : events)
            EXPECT_TRUE(e == host_fault || e == Event(event::Fault{error}) ||
                        e == Event(event::Reply{1, std::unexpected(error)}))
                << event_name(e);
        EXPECT_TRUE(renderer.histories.empty());
        renderer.close_input();
        EXPECT_EQ(renderer.exit_code(), 1);
    }
    std::filesystem::remove_all(dir);
}

TEST(SubtitleProgramOnX11Display, NoReadableFirstFrameEndsSilentlyWithExitCode1) {
    {
        Renderer renderer;
        ASSERT_TRUE(renderer.started());
        renderer.close_input();
        renderer.expect_no_more_output();
        EXPECT_EQ(renderer.exit_code(), 1);
    }
    {
        Renderer renderer;
        ASSERT_TRUE(renderer.started());
        renderer.send_bytes(std::string("\x01\x00\x10\x00", 4));  // 1,048,577
        renderer.expect_no_more_output();
        EXPECT_EQ(renderer.exit_code(), 1);
    }
}

TEST(SubtitleProgramOnX11Display, ShutdownAndBadFramesEndWithExitCode0) {
    {
        Renderer renderer;
        ASSERT_TRUE(renderer.started());
        renderer.send(initialize(0));
        EXPECT_EQ(renderer.next(), ok_reply(0));
        renderer.send({0, command::Shutdown{}});
        renderer.expect_no_more_output();
        EXPECT_EQ(renderer.exit_code(), 0);
    }
    {
        Renderer renderer;
        ASSERT_TRUE(renderer.started());
        renderer.send(initialize(1));
        EXPECT_EQ(renderer.next(), ok_reply(1));
        renderer.send_bytes(std::string("\x05\0\0\0{\"id\"", 9));
        EXPECT_EQ(renderer.next(), Event(event::Fault{"字幕通信消息无效。"}));
        renderer.expect_no_more_output();
        EXPECT_EQ(renderer.exit_code(), 0);
    }
}

// Sends the events as a client does: a request that waits for its reply
// every 64 events keeps the renderer's command queue from filling up.
void send_paced(Renderer& renderer, const std::vector<SubtitleEvent>& events, std::uint64_t& next_id) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        renderer.send({0, command::Translation{events[i]}});
        if (i % 64 == 63) {
            const std::uint64_t id = next_id++;
            renderer.send({id, command::ResetPosition{}});
            ASSERT_EQ(renderer.next(), ok_reply(id));
        }
    }
}

SubtitleEvent subtitle_of(std::string kind, std::string source, std::string turn, std::uint64_t seq) {
    SubtitleEvent e;
    e.kind = std::move(kind);
    e.source = std::move(source);
    e.en = "hold";
    e.zh = "守住";
    e.turn_id = std::move(turn);
    e.client_turn_seq = seq;
    return e;
}

TEST(SubtitleProgramOnX11Display, RepeatedFinalsAndSupersededPartialsDoNotPileUp) {
    Renderer renderer;
    ASSERT_TRUE(renderer.started());
    renderer.send(initialize(1));
    EXPECT_EQ(renderer.next(), ok_reply(1));
    // The user's lane holds one entry at a time, so either would pass 256
    // waiting entries if kept.
    std::vector<SubtitleEvent> events;
    for (std::uint64_t i = 1; i <= 300; ++i) events.push_back(subtitle_of("subtitle", "me", "one-turn", i));
    for (std::uint64_t i = 1; i <= 300; ++i)
        events.push_back(subtitle_of("subtitle_partial", "me", "p" + std::to_string(i), 1000 + i));
    std::uint64_t next_id = 10;
    send_paced(renderer, events, next_id);
    renderer.send({2, command::Show{false}});
    EXPECT_EQ(renderer.next(), ok_reply(2));
    EXPECT_EQ(renderer.last_state(), false);
    renderer.close_input();
    renderer.expect_no_more_output();
    EXPECT_EQ(renderer.exit_code(), 0);
}

TEST(SubtitleProgramOnX11Display, OwnFinalsFasterThanTheyCanBeReadLetTheOldestWaitingOnesGo) {
    Renderer renderer;
    ASSERT_TRUE(renderer.started());
    renderer.send(initialize(1));
    EXPECT_EQ(renderer.next(), ok_reply(1));
    // Shown, each own final stays 1 s: past 256 waiting the oldest go, and
    // the overlay goes on.
    renderer.send({2, command::Show{true}});
    EXPECT_EQ(renderer.next(), ok_reply(2));
    std::vector<SubtitleEvent> finals;
    for (std::uint64_t i = 1; i <= 300; ++i) finals.push_back(subtitle_of("subtitle", "me", "m" + std::to_string(i), i));
    std::uint64_t next_id = 10;
    send_paced(renderer, finals, next_id);
    renderer.send({3, command::Show{false}});
    EXPECT_EQ(renderer.next(), ok_reply(3));
    renderer.close_input();
    renderer.expect_no_more_output();
    EXPECT_EQ(renderer.exit_code(), 0);
}

TEST(SubtitleProgramOnX11Display, AClientThatStoppedReadingMakesItExitWithCode1) {
    // Writing into a pipe nobody reads must end the program with code 1, not
    // kill it with a signal.
    Renderer renderer;
    ASSERT_TRUE(renderer.started());
    renderer.close_output();
    renderer.send(initialize(1));
    EXPECT_EQ(renderer.exit_code(), 1);
}

TEST(SubtitleProgramOnX11Display, SendsTheHistoryPanelAtStartAndWhenItChanges) {
    Renderer renderer;
    ASSERT_TRUE(renderer.started());
    renderer.send(initialize(1));
    EXPECT_EQ(renderer.next(), ok_reply(1));
    ASSERT_EQ(renderer.histories.size(), 1u);
    EXPECT_FALSE(renderer.histories[0].design);
    EXPECT_TRUE(renderer.histories[0].rows.empty());

    // Each reply below is sent after the panel that the command before it
    // caused, so the panels can be counted at each reply.
    std::uint64_t id = 2;
    auto settle = [&] {
        renderer.send({id, command::ResetPosition{}});
        EXPECT_EQ(renderer.next(), ok_reply(id++));
    };
    for (std::uint64_t i = 1; i <= 3; ++i) {
        SubtitleEvent e = subtitle_of("subtitle", "cable", "t" + std::to_string(i), i);
        e.zh = "第" + std::to_string(i) + "句";
        renderer.send({0, command::Translation{e}});
    }
    settle();
    // A panel still waiting to be written gives way to the next one, so the
    // three finals show as one to three panels; the newest is what counts.
    ASSERT_GE(renderer.histories.size(), 2u);
    ASSERT_LE(renderer.histories.size(), 4u);
    EXPECT_EQ(renderer.histories.back().rows,
              (std::vector<HistoryRow>{{"第1句", "hold", "队友"}, {"第2句", "hold", "队友"}}));

    RenderSettings clearer = sample_render_settings();
    clearer.overlay_opacity = 30;
    const std::size_t before_settings = renderer.histories.size();
    renderer.send({id, command::Settings{clearer}});
    EXPECT_EQ(renderer.next(), ok_reply(id++));
    settle();
    ASSERT_EQ(renderer.histories.size(), before_settings + 1);
    EXPECT_EQ(renderer.histories.back().background, "rgba(15,17,22,0.7)");

    renderer.send({id, command::Design{sample_design()}});
    EXPECT_EQ(renderer.next(), ok_reply(id++));
    ASSERT_EQ(renderer.histories.size(), before_settings + 2);
    EXPECT_EQ(renderer.histories.back().design, sample_design());
    EXPECT_EQ(renderer.histories.back().font_id, "notosanssc");
    EXPECT_EQ(renderer.histories.back().rows.size(), 2u);

    renderer.close_input();
    renderer.expect_no_more_output();
    EXPECT_EQ(renderer.exit_code(), 0);
}

TEST(SubtitleProgramOnX11Display, ValidatesAFixedCanvasAgainstTheDesign) {
    Renderer renderer;
    ASSERT_TRUE(renderer.started());
    renderer.send(initialize(1));
    EXPECT_EQ(renderer.next(), ok_reply(1));
    RenderSettings fixed = sample_render_settings();  // both lanes shown
    SubtitleDesign large = sample_design();
    large.scale = 130;
    fixed.overlay_fixed_height = 1000;
    renderer.send({2, command::ValidateFixed{fixed, large}});
    EXPECT_EQ(renderer.next(), ok_reply(2));
    // A refused check is only answered: the canvas being tried out is not
    // the overlay's, so the renderer reads on and answers the next command.
    RenderSettings too_small = fixed;
    too_small.overlay_fixed_height = 160;
    renderer.send({3, command::ValidateFixed{too_small, large}});
    const std::string refused(kFixedCanvasTooSmallMessage);
    EXPECT_EQ(renderer.next(), Event(event::Reply{3, std::unexpected(refused)}));
    renderer.send({4, command::ValidateFixed{fixed, large}});
    EXPECT_EQ(renderer.next(), ok_reply(4)) << "no Fault in between";
    renderer.close_input();
    renderer.expect_no_more_output();
    EXPECT_EQ(renderer.exit_code(), 0);
}

}  // namespace
}  // namespace tsr
