// Quitting the real client on the loopback transport whatever it is doing:
// quits back to back, a key capture waiting for a key, the runtime repair
// window open. Each time the process is gone within 2 s with exit code 0. A
// launch made while a copy is on its way out waits for it to be gone and then
// starts, never beside it.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/client_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/wait.hpp"

namespace tsr::testing::quit_program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How soon a quit must have ended the process.
constexpr auto kQuitLimit = 2s;

bool have_display_tools() {
    const char* d = std::getenv("DISPLAY");
    return d && *d && command_output({"sh", "-c", "command -v xdotool"}).has_value();
}

pid_t renderer_of(pid_t client) {
    auto out = command_output({"pgrep", "-P", std::to_string(client), "-x", "tessarin-subtit"});
    return out && !out->empty() ? static_cast<pid_t>(std::stol(*out)) : 0;
}

// Sends quit_app and gives the exit code if the process ended in time.
std::optional<int> quit(LoopbackClient& client, int times = 1) {
    for (int i = 0; i < times; ++i) client.main->send("quit_app");
    return client.process.wait(kQuitLimit);
}

TEST(QuitProgram, QuitsBackToBackEndTheProcessWithZero) {
    // Twice, as a double click on the quit button; then more at once, each
    // later quit racing the first one's end, in fresh clients.
    for (int quits : {2, 5, 5}) {
        ClientHome home;
        auto client = start_loopback_client(home);
        ASSERT_TRUE(client) << client.error();
        // The page's start-up has run: the quits meet a fully started client.
        auto boot = client->main->reply(client->main->send("bootstrap"));
        ASSERT_TRUE(boot && boot->contains("ok"));
        EXPECT_EQ(quit(*client, quits), 0) << quits << " quits\n" << client->process.err();
    }
}

TEST(QuitProgram, AKeyCaptureWaitingForAKeyDoesNotHoldTheQuit) {
    if (!have_display_tools()) GTEST_SKIP() << "no display to read keys from";
    ClientHome home;
    auto client = start_loopback_client(home);
    ASSERT_TRUE(client) << client.error();
    LoopbackPage& main = *client->main;
    // Two captures of 30 s: whichever comes second is refused, and then the
    // other one runs.
    const std::uint64_t ids[] = {main.send("capture_ptt_key", {{"timeoutMs", 30000}}),
                                 main.send("capture_ptt_key", {{"timeoutMs", 30000}})};
    std::optional<ordered_json> refused;
    while (!refused) {
        auto text = main.next();
        ASSERT_TRUE(text) << "no capture was refused\n" << client->process.err();
        auto m = ordered_json::parse(*text);
        if (m.contains("id") && (m["id"] == ids[0] || m["id"] == ids[1])) refused = m;
    }
    ASSERT_EQ(refused->value("err", ""), "正在录制按键，请先完成当前录制。") << refused->dump();
    EXPECT_EQ(quit(*client), 0) << client->process.err();
}

TEST(QuitProgram, TheOpenRepairWindowDoesNotHoldTheQuit) {
    if (!have_display_tools()) GTEST_SKIP() << "no display for the repair window";
    ClientHome home;
    fs::create_directories(home.root() / "tmp");
    home.env["TESSARIN_TEMP"] = (home.root() / "tmp").string();
    auto client = start_loopback_client(home);
    ASSERT_TRUE(client) << client.error();
    auto window = [] {
        auto out = command_output({"xdotool", "search", "--onlyvisible", "--name", "^岚音桥 · 运行环境$"});
        return out && !out->empty() ? std::optional(out->substr(0, out->find('\n'))) : std::nullopt;
    };
    ASSERT_FALSE(window()) << "a repair window of another test is open";
    client->main->send("repair_webview_runtime");
    std::optional<std::string> shown;
    ASSERT_TRUE(wait_until([&] { return (shown = window()).has_value(); })) << client->process.err();
    auto window_pid = command_output({"xdotool", "getwindowpid", *shown});

    EXPECT_EQ(quit(*client), 0) << client->process.err();
    // The window is the user's to close; the test closes it itself.
    if (window_pid && !window_pid->empty()) ::kill(static_cast<pid_t>(std::stol(*window_pid)), SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !window().has_value(); }));
}

TEST(QuitProgram, ALaunchDuringTheQuitStartsOnlyOnceTheQuittingCopyIsGone) {
    ClientHome home;
    auto client = start_loopback_client(home);
    ASSERT_TRUE(client) << client.error();
    LoopbackPage& main = *client->main;
    // A renderer that does not answer keeps the quit waiting for it (3 s).
    auto shown = main.reply(main.send("set_overlay_visible", {{"visible", true}}));
    ASSERT_TRUE(shown && shown->contains("ok")) << (shown ? shown->dump() : "no reply") << client->process.err();
    pid_t renderer = 0;
    ASSERT_TRUE(wait_until([&] { return (renderer = renderer_of(client->process.pid())) > 0; }));
    ASSERT_EQ(::kill(renderer, SIGSTOP), 0);
    main.send("quit_app");

    // Later launches in the same runtime folder with folders of their own.
    // One that arrives before the quit began hands over and ends; the next
    // one is tried then.
    std::optional<ClientProcess> later;
    std::optional<LoopbackInfo> later_info;
    for (int attempt = 0; attempt < 20 && !later_info; ++attempt) {
        const fs::path info = home.root() / ("later-" + std::to_string(attempt) + ".json");
        home.env["TESSARIN_LOOPBACK_INFO"] = info.string();
        home.env["TESSARIN_LOCALAPPDATA"] = (home.root() / ("later-local-" + std::to_string(attempt))).string();
        auto p = ClientProcess::start(home, {}, "later-" + std::to_string(attempt));
        ASSERT_TRUE(p) << p.error();
        auto got = wait_loopback_info(info, kPatience);
        ASSERT_TRUE(got) << got.error() << p->err();
        if (p->wait(1s) == 0 && client->process.running()) continue;  // it handed over
        later.emplace(std::move(*p));
        later_info = std::move(*got);
    }
    ASSERT_TRUE(later_info) << "every later launch handed over to the quitting copy";
    ASSERT_TRUE(later->running()) << later->err();

    // Its page is answered once its application runs: by then the first
    // copy must be gone.
    auto page = LoopbackPage::connect(*later_info, "main");
    ASSERT_TRUE(page) << page.error();
    auto answered = (*page)->reply((*page)->send("get_settings"));
    const bool first_running = client->process.running();
    ASSERT_TRUE(answered && answered->contains("ok")) << later->err();
    EXPECT_FALSE(first_running) << "two copies ran at once";
    EXPECT_EQ(client->process.wait(kPatience), 0) << client->process.err();
    // The stopped renderer ends with its client; should it not have, it ends here.
    if (read_text(fs::path("/proc") / std::to_string(renderer) / "comm").starts_with("tessarin-subtit"))
        ::kill(renderer, SIGKILL);

    (*page)->send("quit_app");
    EXPECT_EQ(later->wait(kPatience), 0) << later->err();
}

}  // namespace
}  // namespace tsr::testing::quit_program
